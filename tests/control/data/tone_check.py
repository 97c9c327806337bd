#!/usr/bin/env python3
"""Reads raw 16-bit little-endian interleaved PCM and prints two numbers: the seconds of a tone of
the given amplitude that the first channel's energy amounts to, and the Goertzel strength of 1 kHz
over the strongest of 500 Hz, 1.5 kHz, 2 kHz and 3 kHz (those below half the rate)."""
import math
import struct
import sys


def goertzel(samples, rate, frequency):
    coefficient = 2.0 * math.cos(2.0 * math.pi * frequency / rate)
    previous = before = 0.0
    for value in samples:
        previous, before = value + coefficient * previous - before, previous
    return previous * previous + before * before - coefficient * previous * before


def main():
    path, rate, channels, amplitude = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    with open(path, "rb") as handle:
        data = handle.read()
    count = len(data) // 2
    values = struct.unpack("<%dh" % count, data[: count * 2])
    first = values[::channels]
    energy = sum(float(v) * v for v in first)
    seconds = energy / (amplitude * amplitude / 2.0) / rate
    tone = goertzel(first, rate, 1000.0)
    others = [goertzel(first, rate, f) for f in (500.0, 1500.0, 2000.0, 3000.0) if f < rate / 2]
    ratio = tone / max(max(others), 1e-9)
    print("%.4f %.2f" % (seconds, ratio))


if __name__ == "__main__":
    main()
