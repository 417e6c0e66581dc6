"""Interrupts module-host while a module runs and writes into WORK, and
checks how it ends: its exit code, that no process of the run is left (the
one the module started, or a child of module-host's, suspended or not), and
that nothing is left in WORK. Repeats that REPEATS times; every one must pass.

usage: interrupt_check.py WORK SIGNAL EXPECT_CODE REPEATS PROGRAM [ARGS...]
PROGRAM's module beats into WORK/beat while it runs (see hostile_module.cpp):
the signal comes once it has begun.
EXPECT_CODE is module-host's exit code, or -N for "ended by signal N".
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import time


def wait_for(test, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if test():
            return True
        time.sleep(0.05)
    return test()


def run_processes(beat):
    """The processes whose environment names this run's heartbeat: every
    process of the run has it, also one that never ran a line of its own."""
    marker = ("HOSTILE_HEARTBEAT=" + beat).encode()
    # Wine's own server and services, when this run happened to start them,
    # outlive it by design.
    wine_own = re.compile(rb"wineserver|\\(services|winedevice|plugplay|explorer|svchost|rpcss|conhost|wineboot)\.exe",
                          re.IGNORECASE)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if marker in environ.read().split(b"\0"):
                    with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                        words = cmdline.read().split(b"\0")
                    if not wine_own.search(b" ".join(words)):
                        found.append(entry + ": " + b" ".join(words).decode(errors="replace"))
        except OSError:
            pass
    return found


def main():
    work, signame, expect, repeats, *command = sys.argv[1:]
    for repeat in range(int(repeats)):
        once(work, signame, expect, command, repeat)


def once(work, signame, expect, command, repeat):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    beat = os.path.join(work, "beat")
    env = dict(os.environ, HOSTILE_HEARTBEAT=beat)
    command = [part.replace("WORK/", work + "/") for part in command]
    # Into a file, not a pipe: a process that outlives module-host and holds
    # its streams must not keep this script waiting.
    output = os.path.join(os.path.dirname(work), os.path.basename(work) + ".out")
    with open(output, "wb") as streams:
        program = subprocess.Popen(command, env=env, stdout=streams, stderr=streams)
        try:
            check(program, work, beat, signame, expect, output, repeat)
        finally:
            if program.poll() is None:
                program.kill()


def check(program, work, beat, signame, expect, output, repeat):
    if not wait_for(lambda: os.path.exists(beat), 60):
        sys.exit("the module never started")
    os.kill(program.pid, getattr(signal, "SIG" + signame))
    try:
        program.wait(timeout=20)
    except subprocess.TimeoutExpired:
        sys.exit(f"module-host did not end on {signame}")
    with open(output, "rb") as streams:
        text = streams.read().decode(errors="replace")
    failures = []
    if program.returncode != int(expect):
        failures.append(f"exit code {program.returncode}, expected {expect}")
    time.sleep(0.3)
    before = os.path.getsize(beat)
    time.sleep(0.6)
    after = os.path.getsize(beat)
    if before != after:
        failures.append(f"the module's process outlived module-host: its heartbeat grew from {before} to {after}")
    left = sorted(name for name in os.listdir(work) if name != "beat")
    if left:
        failures.append(f"files left in the folder: {left}")
    remaining = run_processes(beat)
    if remaining:
        failures.append(f"processes of the run left: {remaining}")
    if failures:
        sys.exit(f"repeat {repeat + 1}: " + "\n".join(failures) + "\n" + text)
    shutil.rmtree(work, ignore_errors=True)
    os.remove(output)
    print(f"{repeat + 1}. {signame}: exit {program.returncode}, no process of the run left, nothing left in the folder")


main()
