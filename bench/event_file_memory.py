#!/usr/bin/python3
"""Peak memory of module-host render fed a large event file.

    bench/event_file_memory.py [--events N] [--limit-mib M] [MODULE_HOST [LIBRARY]]

Writes N event lines (10 million by default, one a sample, the list pin
Gain Comp stepping through its choices) to a temporary file, renders the
module over N samples with them, and prints the wall time and the peak
resident size of module-host and its child together. Exits 1 when the peak
passes the limit (1024 MiB).
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.join(here, "..", "build", "native", "bin")

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--events", type=int, default=10_000_000)
parser.add_argument("--limit-mib", type=float, default=1024)
parser.add_argument("module_host", nargs="?", default=os.path.join(build, "module-host"))
parser.add_argument("library", nargs="?", default=os.path.join(build, "Anal_LP_Coeff.so"))
args = parser.parse_args()

with tempfile.TemporaryDirectory() as folder:
    events = os.path.join(folder, "events.txt")
    with open(events, "w") as out:
        choices = ("Off", "2P", "4P")
        for start in range(0, args.events, 100_000):
            out.write("".join(f"{n} Gain Comp static {choices[n % 3]}\n"
                              for n in range(start, min(start + 100_000, args.events))))
    size = os.path.getsize(events)
    command = [args.module_host, "render", args.library, "--samples", str(args.events),
               "--block", "4096", "--events", events]
    began = time.monotonic()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - began

# Linux counts ru_maxrss in KiB: the largest of the children, module-host's
# own child included once it has been waited for.
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print(f"events: {args.events:,} lines, {size / 2**20:.0f} MiB")
print(f"render: exit {result.returncode}, {seconds:.1f} s")
print(f"peak resident size: {peak:.0f} MiB (limit {args.limit_mib:.0f} MiB)")
if result.returncode != 0:
    sys.stderr.write(result.stderr)
    sys.exit(1)
sys.exit(0 if peak <= args.limit_mib else 1)
