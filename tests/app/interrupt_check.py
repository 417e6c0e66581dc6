"""Interrupts module-host while a module renders into WORK, and checks how
it ends: its exit code, that the process the module started is gone, and
which files are left in WORK.

usage: interrupt_check.py WORK SIGNAL EXPECT_CODE LEAVES_TEMPORARY PROGRAM [ARGS...]
PROGRAM's module beats into WORK/beat while it runs (see hostile_module.cpp).
EXPECT_CODE is module-host's exit code, or -N for "ended by signal N".
LEAVES_TEMPORARY is 1 where nothing of the program runs on the signal
(Wine ends the process itself), so only the run's child is checked.
"""
import os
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


def main():
    work, signame, expect, leaves, *command = sys.argv[1:]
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
            check(program, work, beat, signame, expect, leaves, output)
        finally:
            if program.poll() is None:
                program.kill()


def check(program, work, beat, signame, expect, leaves, output):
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
    if left and leaves != "1":
        failures.append(f"files left in the folder: {left}")
    if failures:
        sys.exit("\n".join(failures) + "\n" + text)
    shutil.rmtree(work, ignore_errors=True)
    os.remove(output)
    print(f"{signame}: exit {program.returncode}, the module's process ended, left {left}")


main()
