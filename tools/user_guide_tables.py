#!/usr/bin/python3
"""The figures of release/USER-GUIDE.txt, made from the module.

  user_guide_tables.py --host MODULE-HOST [--host-arg ...] --module LIBRARY GUIDE [--write]

Each block below starts with a line of its own in the guide and runs to the
next blank line. Without --write, exits 1 naming every block that is not in
GUIDE byte for byte; with --write, puts the blocks into GUIDE in place of
the old ones. The CPU figure is timed, so it is not made here: only its
block's presence, with a processor named, is checked (tools/guide_cpu_figure.py
makes it). The tuning and ranges follow from the cutoff's two scales and
the section's 0.86 factor, which the module's coefficients are checked
against here (their section frequency at each range's ends); the resonance
peaks come from the coefficients the module writes.
"""
import argparse
import csv
import io
import math
import subprocess
import sys

import numpy as np

from guide_cpu_figure import FIRST as CPU_FIRST

FACTOR = 0.86          # the section's frequency over the cutoff
LOWEST_HZ = 20.0       # the lowest section frequency counted as usable
RATES = (44100, 48000)
UPDATE_PERIOD = 17     # samples between recalculations
Q_LEVELS = [q / 10 for q in range(11)]
GAIN_COMPS = ("Off", "2P", "4P")
PEAK_CUTOFF_HZ = 1000.0


def cutoff_hz(volts, scale):
    return 440.0 * 2.0 ** (volts - 5.0) if scale == "1 Volt/Octave" else 1000.0 * volts


def volts_for(hz, scale):
    return 5.0 + math.log2(hz / 440.0) if scale == "1 Volt/Octave" else hz / 1000.0


def usable_range(rate, scale):
    """Cutoff in volts, to 1 mV inside the range: the section's frequency
    from LOWEST_HZ to its clamp, 0.43 x rate (the cutoff at half the rate)."""
    low = volts_for(LOWEST_HZ / FACTOR, scale)
    high = volts_for(rate / 2.0, scale)
    return math.ceil(low * 1000 - 1e-9) / 1000, math.floor(high * 1000 + 1e-9) / 1000


def sample(volts):
    """A Cutoff in volts as the sample value module-host --set takes."""
    return f"{volts / 10:.6g}"


class Host:
    def __init__(self, command, module):
        self.command = command
        self.module = module

    def coefficients(self, volts, q, gain_comp="2P", rate=44100, scale="1 Volt/Octave"):
        """Coefficients in volts (the samples times 10), once they are steady."""
        done = subprocess.run(self.command + ["render", self.module, "--set", f"Cutoff={volts:.6g}V",
                                              "--set", f"Q={q:g}", "--set", f"Gain Comp={gain_comp}",
                                              "--set", f"Freq Scale={scale}", "--rate", str(rate),
                                              "--samples", "64", "--csv", "-"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.exit(f"module-host render failed ({done.returncode}):\n{done.stderr}")
        rows = list(csv.reader(io.StringIO(done.stdout)))
        header, last = rows[0], rows[-1]
        return [10.0 * float(last[header.index(pin)]) for pin in ("a0", "a1", "a2", "b1", "b2")]


def gain(section, hz, rate):
    a0, a1, a2, b1, b2 = section
    z1 = np.exp(-2j * np.pi * np.asarray(hz) / rate)
    return np.abs((a0 + a1 * z1 + a2 * z1 * z1) / (1 + b1 * z1 + b2 * z1 * z1))


def section_hz(section, rate):
    """The section's frequency w in Hz: b1 = -2 cos(w) / (1 + alpha) and
    b2 = (1 - alpha) / (1 + alpha) give cos(w) = -b1 / (1 + b2)."""
    _, _, _, b1, b2 = section
    return math.acos(max(-1.0, min(1.0, -b1 / (1.0 + b2)))) * rate / (2.0 * math.pi)


def peak_db(section, rate):
    hz = np.linspace(0.0, rate / 2.0, 1 << 16)
    g = gain(section, hz, rate)
    at = int(np.argmax(g))
    # Refined between the grid's neighbours of the largest point.
    fine = np.linspace(hz[max(at - 1, 0)], hz[min(at + 1, len(hz) - 1)], 2001)
    return 20.0 * math.log10(float(np.max(gain(section, fine, rate))))


def tuning_block():
    semitones = 12.0 * math.log2(1.0 / FACTOR)
    lines = [f"Section frequency = {FACTOR} x cutoff, {semitones:.2f} semitones below it",
             "  Cutoff (1 Volt/Octave)   cutoff      section"]
    for volts in range(0, 11):
        hz = cutoff_hz(volts, "1 Volt/Octave")
        lines.append(f"  {volts:>5} V               {hz:>8.1f} Hz {FACTOR * hz:>8.1f} Hz")
    return lines


def range_block(host):
    lines = [f"Usable Cutoff (section frequency {LOWEST_HZ:g} Hz to {FACTOR / 2:.2f} x rate)",
             "      rate  Freq Scale         lowest    highest  section at highest"]
    for rate in RATES:
        for scale in ("1 Volt/Octave", "1 Volt/kHz"):
            low, high = usable_range(rate, scale)
            # The module's own section at both ends is where the factor puts
            # it, within the 3 % by which single-precision b1 and b2 blur the
            # frequency at 20 Hz.
            for volts in (low, high):
                nominal = FACTOR * min(cutoff_hz(volts, scale), rate / 2.0)
                f = section_hz(host.coefficients(volts, 0, rate=rate, scale=scale), rate)
                if abs(f / nominal - 1.0) > 0.03:
                    sys.exit(f"at {volts} V ({scale}, {rate} Hz) the module's section lies at {f:.2f} Hz, "
                             f"not at {FACTOR} x the cutoff, {nominal:.2f} Hz")
            top = section_hz(host.coefficients(high, 0, rate=rate, scale=scale), rate)
            lines.append(f"  {rate / 1000:>4g} kHz  {scale:<15} {low:>7.3f} V {high:>7.3f} V  {top:>8.0f} Hz")
    return lines


def peak_block(host):
    volts = volts_for(PEAK_CUTOFF_HZ, "1 Volt/Octave")
    lines = [f"Resonance peak in dB (0 dB = unity gain; Cutoff {PEAK_CUTOFF_HZ:g} Hz, 44.1 kHz)",
             "  Q       " + "".join(f"{'Gain Comp ' + g:>16}" for g in GAIN_COMPS)]
    for q in Q_LEVELS:
        peaks = [peak_db(host.coefficients(volts, q, gain_comp=g), 44100) for g in GAIN_COMPS]
        # Rounded first, so that a peak of -0.001 dB reads 0.00.
        lines.append(f"  {q * 10:>4.0f} V  " + "".join(f"{round(p, 2) + 0.0:>+16.2f}" for p in peaks))
    return lines


def stepping_block():
    lines = [f"Coefficient steps: every {UPDATE_PERIOD}th sample"]
    for rate in RATES:
        lines.append(f"  {rate / 1000:>4g} kHz: {rate / UPDATE_PERIOD:.0f} steps a second, "
                     f"{1000.0 * UPDATE_PERIOD / rate:.3f} ms apart")
    return lines


def blocks(host):
    return [tuning_block(), range_block(host), peak_block(host), stepping_block()]


def find(lines, first):
    for i, line in enumerate(lines):
        if line == first:
            end = i
            while end < len(lines) and lines[end].strip():
                end += 1
            return i, end
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True, nargs="+", help="module-host, after its emulator if any")
    parser.add_argument("--module", required=True)
    parser.add_argument("--write", action="store_true")
    parser.add_argument("guide")
    args = parser.parse_args()
    host = Host(args.host, args.module)
    with open(args.guide, newline="") as f:
        text = f.read()
    lines = text.split("\n")
    stale = []
    for block in blocks(host):
        at = find(lines, block[0])
        if at is None:
            stale.append(f"no block '{block[0]}'")
            continue
        if lines[at[0]:at[1]] != block:
            stale.append(f"the block '{block[0]}' differs from what the module gives:\n" + "\n".join(block))
            lines[at[0]:at[1]] = block
    if args.write:
        with open(args.guide, "w", newline="") as f:
            f.write("\n".join(lines))
        return 0
    if CPU_FIRST not in lines or not lines[lines.index(CPU_FIRST) + 1].startswith("  on "):
        stale.append(f"no block '{CPU_FIRST}' naming its processor (tools/guide_cpu_figure.py --write makes it)")
    for message in stale:
        print(f"{args.guide}: {message}")
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
