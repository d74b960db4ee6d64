#!/usr/bin/env python3
"""Reference draws of the price processes' PCG-64 generator; writes pcg64_cases.txt.

The raw 64-bit outputs come from numpy's PCG64 bit generator (XSL-RR output over a 128-bit LCG),
put into the wanted state and increment through its state dictionary. The seed expansion
(eight steps of a 64-bit LCG with an XSH-RR 32-bit output, giving 32 little-endian bytes) and the
256-layer ziggurat for standard-normal draws are written here from their definitions with Python
integers and floats, fed with numpy's raw outputs.

Usage: python3 gen_pcg64_cases.py [output path]   (default: pcg64_cases.txt beside this file)

Lines:
  raw <state> <increment> <out1> ... <outK>     numpy's first K outputs from that state
  seed <seed> <state> <increment>               the generator that a 64-bit seed expands into
  normal <seed> <index> <path> <value>         the standard-normal draw number <index> (from 0)
                                                of that seed, as a float.hex() text; <path> names
                                                the branch that gave it: strip, wedge or tail
Integers are in decimal.
"""

import math
import os
import random
import sys

import numpy as np

M64 = (1 << 64) - 1
M128 = (1 << 128) - 1
MULT = 0x2360ED051FC65DA44385DF649FCCF645
SEED_MULT = 0x5851F42D4C957F2D
SEED_INC = 0xA17654E46FBE17F3

R = 3.654152885361009
X0 = 3.91075795953709


def numpy_generator(state, inc):
    bg = np.random.PCG64()
    bg.state = {"bit_generator": "PCG64", "state": {"state": state, "inc": inc}, "has_uint32": 0, "uinteger": 0}
    return bg


def expand_seed(seed):
    x = seed
    data = b""
    for _ in range(8):
        x = (x * SEED_MULT + SEED_INC) & M64
        xorshifted = (((x >> 45) ^ (x >> 27)) & 0xFFFFFFFF)
        rot = x >> 59
        w = ((xorshifted >> rot) | (xorshifted << ((32 - rot) & 31))) & 0xFFFFFFFF
        data += w.to_bytes(4, "little")
    state = int.from_bytes(data[:16], "little")
    inc = int.from_bytes(data[16:], "little") | 1
    state = (state + inc) & M128
    state = (state * MULT + inc) & M128
    return state, inc


def bits_to_double(bits):
    return np.array([bits], dtype=np.uint64).view(np.float64)[0].item()


def ziggurat_tables():
    f = lambda x: math.exp(-x * x / 2.0)
    v = X0 * f(R)
    xs = [X0, R]
    for i in range(1, 255):
        xs.append(math.sqrt(-2.0 * math.log(v / xs[i] + f(xs[i]))))
    xs.append(0.0)
    return xs, [f(x) for x in xs]


class Draws:
    def __init__(self, seed):
        state, inc = expand_seed(seed)
        self.bg = numpy_generator(state, inc)

    def next(self):
        return int(self.bg.random_raw())


def standard_normal(d, xs, fs):
    """One draw and the branch that produced it."""
    def open01():
        return bits_to_double((d.next() >> 12) | 0x3FF0000000000000) - 0.9999999999999999

    while True:
        b = d.next()
        i = b & 0xFF
        u = bits_to_double((b >> 12) | 0x4000000000000000) - 3.0
        x = u * xs[i]
        if abs(x) < xs[i + 1]:
            return x, "strip"
        if i == 0:
            while True:
                a = math.log(open01()) / R
                y = math.log(open01())
                if not (-2.0 * y < a * a):
                    break
            return (a - R if u < 0 else R - a), "tail"
        un = (d.next() >> 11) * 2.0 ** -53
        if fs[i + 1] + un * (fs[i] - fs[i + 1]) < math.exp(-x * x / 2.0):
            return x, "wedge"


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "pcg64_cases.txt")
    rng = random.Random(20240917)
    lines = []
    raw_states = [(0, 1), (M128, M128), (1 << 127, (1 << 64) | 1)]
    raw_states += [(rng.getrandbits(128), rng.getrandbits(128) | 1) for _ in range(5)]
    for state, inc in raw_states:
        bg = numpy_generator(state, inc)
        outs = [int(v) for v in bg.random_raw(8)]
        lines.append("raw %d %d %s" % (state, inc, " ".join(str(v) for v in outs)))
    seeds = [0, 1, 42, M64, 0xDEADBEEF] + [rng.getrandbits(64) for _ in range(3)]
    for seed in seeds:
        state, inc = expand_seed(seed)
        lines.append("seed %d %d %d" % (seed, state, inc))
    xs, fs = ziggurat_tables()
    for seed in (42, 7):
        d = Draws(seed)
        # The first draws, and the first few of each rarer branch among 100000 draws.
        taken = {"wedge": 0, "tail": 0}
        for index in range(100000):
            value, path = standard_normal(d, xs, fs)
            keep = index < 32
            if path in taken and taken[path] < 4:
                taken[path] += 1
                keep = True
            if keep:
                lines.append("normal %d %d %s %s" % (seed, index, path, value.hex()))
    with open(out, "w") as fh:
        fh.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
