#!/usr/bin/python3
"""Draws the gain curves of a `module-host response` CSV into a PNG.

The CSV: a header row, then one row per frequency: frequency in Hz, then
gain in dB per curve, the header naming each curve.
"""
import argparse
import csv
import math
import sys

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import EngFormatter  # noqa: E402


def read_curves(path):
    with open(path, newline="") as handle:
        rows = list(csv.reader(handle))
    if len(rows) < 3 or len(rows[0]) < 2:
        raise ValueError(f"{path}: expected a header and at least two rows")
    labels = rows[0][1:]
    freqs, gains = [], [[] for _ in labels]
    for number, row in enumerate(rows[1:], start=2):
        if len(row) != len(labels) + 1:
            raise ValueError(f"{path}:{number}: expected {len(labels) + 1} fields")
        freqs.append(float(row[0]))
        for column, text in enumerate(row[1:]):
            gains[column].append(float(text))
    return freqs, labels, gains


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--csv", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--title", default="Magnitude response")
    parser.add_argument("--rate", type=float, help="sample rate in Hz (marks half of it)")
    args = parser.parse_args(argv)

    try:
        freqs, labels, gains = read_curves(args.csv)
    except (OSError, ValueError) as error:
        print(f"plot_response: {error}", file=sys.stderr)
        return 2

    figure, axes = plt.subplots(figsize=(10, 6), dpi=110)
    finite = []
    for label, curve in zip(labels, gains):
        # A zero of H (at half the sample rate) is -inf dB: leave it out.
        points = [(f, g) for f, g in zip(freqs, curve) if math.isfinite(g)]
        finite.extend(g for _, g in points)
        axes.semilogx([f for f, _ in points], [g for _, g in points], label=label, linewidth=1.6)

    top = max(finite) if finite else 0.0
    bottom = min(finite) if finite else -60.0
    axes.set_ylim(max(bottom, top - 120.0) - 3.0, top + 6.0)
    axes.set_xlim(freqs[0], freqs[-1])
    axes.axhline(-3.0, color="0.5", linestyle=":", linewidth=1, label="-3 dB")
    axes.axhline(0.0, color="0.3", linewidth=0.8)
    if args.rate and freqs[0] < args.rate / 2 <= freqs[-1] * 1.0001:
        axes.axvline(args.rate / 2, color="0.5", linestyle="--", linewidth=1, label="half the sample rate")

    axes.set_title(args.title)
    axes.set_xlabel("Frequency (Hz)")
    axes.set_ylabel("Gain (dB)")
    axes.xaxis.set_major_formatter(EngFormatter(unit="Hz", sep=" "))
    axes.grid(True, which="major", linewidth=0.6)
    axes.grid(True, which="minor", linewidth=0.3, alpha=0.5)
    axes.legend(loc="lower left", fontsize="small", framealpha=0.9)
    figure.tight_layout()
    try:
        figure.savefig(args.output)
    except OSError as error:
        print(f"plot_response: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
