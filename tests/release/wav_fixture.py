"""WAV files for the package check's cases.

usage: wav_fixture.py KIND OUT [SOURCE]
  noise   2 s of 32-bit float noise at 44.1 kHz, mono: well formed
  pcm16   the same as 16-bit integers
  silent  2 s of 32-bit float zeros
  short   half a second of 32-bit float noise
  cut     SOURCE without its last 100 bytes
"""
import random
import struct
import sys


def wav(samples, fmt=3, bits=32):
    data = b"".join(struct.pack("<f" if fmt == 3 else "<h", s) for s in samples)
    align = bits // 8
    header = (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
              struct.pack("<IHHIIHH", 16, fmt, 1, 44100, 44100 * align, align, bits) +
              b"data" + struct.pack("<I", len(data)))
    return header + data


def main():
    kind, out = sys.argv[1:3]
    noise = random.Random(7)
    if kind == "noise":
        made = wav([noise.uniform(-0.5, 0.5) for _ in range(2 * 44100)])
    elif kind == "pcm16":
        made = wav([int(noise.uniform(-8000, 8000)) for _ in range(2 * 44100)], fmt=1, bits=16)
    elif kind == "silent":
        made = wav([0.0] * (2 * 44100))
    elif kind == "short":
        made = wav([noise.uniform(-0.5, 0.5) for _ in range(44100 // 2)])
    elif kind == "cut":
        made = open(sys.argv[3], "rb").read()[:-100]
    else:
        sys.exit("unknown kind " + kind)
    open(out, "wb").write(made)


main()
