#!/usr/bin/python3
"""The user guide's CPU figure, timed by module-host bench.

  guide_cpu_figure.py --host [EMULATOR] MODULE-HOST --module LIBRARY --built-as TEXT [--write GUIDE]

Times the module with `module-host bench` (the static and streaming cases
at blocks of 64, 20 rounds) and prints the block "CPU per instance" with the
processor named (/proc/cpuinfo's model name) and TEXT (how the module was
built and run, "the 32-bit DLL under Wine"). With --write, puts the block
into GUIDE in place of the old one. Run by hand on a quiet machine: no test
runs it, and release.guide_tables leaves this block alone.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

FIRST = "CPU per instance (module-host bench, 44.1 kHz, blocks of 64)"


def processor():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    sys.exit("no model name in /proc/cpuinfo")


def bench(host, module):
    with tempfile.TemporaryDirectory() as work:
        report = os.path.join(work, "bench.json")
        done = subprocess.run(host + ["bench", module, "--cases", "static,streaming", "--blocks", "64",
                                      "--rounds", "20", "--json", report],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.exit(f"module-host bench failed ({done.returncode}):\n{done.stderr}")
        with open(report) as f:
            return {row["case"]: row for row in json.load(f)}


def block(rows, built_as):
    def line(label, row):
        return (f"  {label:<20} {row['core_percent']:.3f} % of one core "
                f"({row['ns_per_sample']['median']:.1f} ns a sample)")
    return [FIRST,
            f"  on {processor()}, {built_as}",
            line("Cutoff or Q moving", rows["streaming"]),
            line("both steady", rows["static"]),
            "  asleep               nothing: the host does not call it"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True, nargs="+", help="module-host, after its emulator if any")
    parser.add_argument("--module", required=True)
    parser.add_argument("--built-as", required=True)
    parser.add_argument("--write", metavar="GUIDE")
    args = parser.parse_args()
    lines = block(bench(args.host, args.module), args.built_as)
    print("\n".join(lines))
    if not args.write:
        return 0
    with open(args.write, newline="") as f:
        text = f.read().split("\n")
    if FIRST not in text:
        sys.exit(f"{args.write} has no line '{FIRST}'")
    start = text.index(FIRST)
    end = start
    while end < len(text) and text[end].strip():
        end += 1
    text[start:end] = lines
    with open(args.write, "w", newline="") as f:
        f.write("\n".join(text))
    return 0


if __name__ == "__main__":
    sys.exit(main())
