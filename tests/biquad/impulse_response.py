#!/usr/bin/python3
"""The filter against an independent computation.

Renders Anal_LP_Coeff at one Cutoff and Q and reads its steady a0..b2, then
renders the Biquad example with those values set and an impulse into In,
long enough that the last quarter of the impulse response lies below 1e-9
of its peak. The response's DTFT, taken at the frequencies of `module-host
response` for the same settings, must match response's gain: within
--db-tolerance dB where response is above -60 dB, and within 1e-4 of the
peak magnitude below that. Prints the largest difference; exit 1 when a
tolerance is broken.
"""
import argparse
import csv
import io
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import user_guide_tables  # noqa: E402  (the guide's range is the range tried here)

PINS = ("a0", "a1", "a2", "b1", "b2")


def run(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({done.returncode}):\n{done.stderr}")
    return done.stdout


def table(text):
    rows = list(csv.reader(io.StringIO(text)))
    return rows[0], rows[1:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True, nargs="+", help="module-host, after its emulator if any")
    parser.add_argument("--coefficients", required=True, help="the Anal_LP_Coeff library")
    parser.add_argument("--filter", required=True, help="the Biquad library")
    parser.add_argument("--cutoff", required=True,
                        help="lowest or highest (the user guide's usable range at 44.1 kHz), 1kHz, or a level")
    parser.add_argument("--q", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--db-tolerance", type=float, default=0.01)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    cutoff = args.cutoff
    if cutoff in ("lowest", "highest"):
        low, high = user_guide_tables.usable_range(44100, "1 Volt/Octave")
        cutoff = f"{low if cutoff == 'lowest' else high}V"
    elif cutoff == "1kHz":
        cutoff = f"{user_guide_tables.volts_for(1000.0, '1 Volt/Octave'):.6f}V"
    settings = ["--cutoff", cutoff, "--q", args.q]

    header, rows = table(run(args.host + ["render", args.coefficients, *settings, "--samples", "64",
                                          "--csv", "-"]))
    last = rows[-1]
    values = {pin: last[header.index(pin)] for pin in PINS}

    header, rows = table(run(args.host + ["response", args.coefficients, *settings, "--csv", "-"]))
    hz = np.array([float(r[0]) for r in rows])
    expected_db = np.array([float(r[1]) for r in rows])

    impulse = os.path.join(args.work, "impulse.txt")
    with open(impulse, "w") as f:
        f.write("1\n0\n")
    samples = 4096
    while True:
        command = args.host + ["render", args.filter, "--input", f"In={impulse}", "--samples", str(samples),
                               "--block", "1024", "--outputs", "Out", "--csv", "-"]
        for pin in PINS:
            command += ["--set", f"{pin}={values[pin]}"]
        header, rows = table(run(command))
        h = np.array([float(r[header.index("Out")]) for r in rows])
        peak = np.max(np.abs(h))
        if peak > 0 and np.max(np.abs(h[3 * samples // 4:])) < 1e-9 * peak:
            break
        if samples >= 1 << 21:
            sys.exit(f"the impulse response has not decayed to 1e-9 of its peak within {samples} samples")
        samples *= 2

    rate = 44100.0
    n = np.arange(samples)
    spectrum = np.array([abs(np.sum(h * np.exp(-2j * np.pi * f / rate * n))) for f in hz])
    expected = 10.0 ** (expected_db / 20.0)
    loud = expected_db > -60.0
    db_error = np.max(np.abs(20.0 * np.log10(spectrum[loud]) - expected_db[loud])) if loud.any() else 0.0
    quiet_error = np.max(np.abs(spectrum[~loud] - expected[~loud])) / np.max(expected) if (~loud).any() else 0.0
    print(f"Cutoff {args.cutoff} ({cutoff}) Q {args.q}: a0..b2 {' '.join(values[p] for p in PINS)}; "
          f"{samples} samples; largest difference {db_error:.3g} dB above -60 dB, "
          f"{quiet_error:.3g} of the peak below")
    if db_error > args.db_tolerance or quiet_error > 1e-4:
        print(f"the filter's response differs from module-host response by more than {args.db_tolerance} dB "
              "or 1e-4 of the peak")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
