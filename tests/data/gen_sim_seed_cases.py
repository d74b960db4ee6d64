#!/usr/bin/env python3
"""Reference draws of the simulator's PCG-64 generator; writes sim_seed_cases.txt.

The seed expansion is written here from its documented definition: eight steps of the 64-bit LCG
x <- x * 6364136223846793005 + 11634580027462260723, each giving the 32-bit word
((x >> 45) ^ (x >> 27)) rotated right by (x >> 59); the 32 little-endian bytes are the state
(bytes 0-15) and the increment (bytes 16-31, then or 1); then state <- (state + inc) * MULT + inc.
The draws are numpy's PCG64 outputs from that state and increment.

Usage: python3 gen_sim_seed_cases.py [output path]   (default: sim_seed_cases.txt beside this file)

Lines:  seed <seed or "none"> <out1> ... <out8>   ("none": a simulator built without a seed, as 0)
"""

import os
import sys

import numpy as np

M32 = (1 << 32) - 1
M64 = (1 << 64) - 1
M128 = (1 << 128) - 1
MULT = 0x2360ED051FC65DA44385DF649FCCF645


def seeded_state(seed):
    x = seed
    words = []
    for _ in range(8):
        x = (x * 6364136223846793005 + 11634580027462260723) & M64
        w = ((x >> 45) ^ (x >> 27)) & M32
        r = x >> 59
        words.append(((w >> r) | (w << ((32 - r) % 32))) & M32)
    data = b"".join(w.to_bytes(4, "little") for w in words)
    state = int.from_bytes(data[:16], "little")
    inc = int.from_bytes(data[16:], "little") | 1
    return ((state + inc) * MULT + inc) & M128, inc


def draws(seed, count=8):
    state, inc = seeded_state(seed)
    bg = np.random.PCG64()
    bg.state = {"bit_generator": "PCG64", "state": {"state": state, "inc": inc}, "has_uint32": 0, "uinteger": 0}
    return [int(v) for v in bg.random_raw(count)]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                             "sim_seed_cases.txt")
    lines = ["seed none " + " ".join(str(v) for v in draws(0))]
    for seed in (0, 1, 7, 12345, 0x8000000000000000, M64):
        lines.append("seed %d %s" % (seed, " ".join(str(v) for v in draws(seed))))
    with open(out, "w") as fh:
        fh.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
