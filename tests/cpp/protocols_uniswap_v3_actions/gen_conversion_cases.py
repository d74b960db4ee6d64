#!/usr/bin/env python3
"""Exact model of the conversion of user amounts into pool units; writes conversion_cases.txt.

Python integers and fractions are exact, so the model states each conversion as its closed
formula: a token amount a with d decimals is floor(|a| * 10^d), refused when d > 28 or the result
passes 2^96 - 1; a ratio r of a whole w is floor(w * min(max(r, 0), 1)); the liquidity formulas
are the published ones with every 256-bit overflow written as a comparison. The price at a tick
comes from the exact-integer tick math model in tests/data/gen_univ3_cases.py. The price-to-tick
rule uses Python floats (64-bit, the same libm logarithm) with the power of ten taken by Python's
own exponentiation, which is exact for the exponents used here (|d0 - d1| <= 22).

Usage: python3 gen_conversion_cases.py [output path]  (default: conversion_cases.txt beside this file)

Each output line is "op|arg|...|=|result"; a failing case has the result "!message".
"""

import importlib.util
import math
import os
import random
import sys
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "univ3_model", os.path.join(HERE, "..", "..", "data", "gen_univ3_cases.py"))
univ3 = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(univ3)

Revert = univ3.Revert
U256 = 1 << 256
Q96 = 1 << 96
MAX_MANTISSA = (1 << 96) - 1
MIN_TICK, MAX_TICK = -887272, 887272
SEED = 20240917


def mul_div(a, b, d):
    return univ3.mul_div(a, b, d, False)


# --- units ----------------------------------------------------------------------------------

def decimal_value(text):
    """(negative, exact value) of a plain decimal text such as -12.50."""
    negative = text.startswith("-")
    return negative, Fraction(text.lstrip("-"))


def token_raw(text, decimals):
    if text == "NaN":
        raise Revert("Invalid amount")
    negative, value = decimal_value(text)
    raw = math.floor(value * 10 ** decimals)
    if decimals > 28 or raw > MAX_MANTISSA:
        raise Revert("Amount with decimal overflow")
    if negative:
        raise Revert("Negative amount")
    return raw


def liquidity_raw(text, d0, d1):
    if (d0 + d1) % 2:
        raise Revert("not implemented: Odd decimals is not supported yet")
    return token_raw(text, (d0 + d1) // 2)


def price_to_tick(price_text, d0, d1, spacing):
    price = float(price_text)
    power = 10.0 ** (d0 - d1) if d0 >= d1 else 1.0 / 10.0 ** (d1 - d0)
    raw = price / power
    if raw == 0:
        t = MIN_TICK
    elif raw < 0:
        t = 0
    else:
        t = math.floor(math.log(raw) / 9.999500033329732e-05) if raw != math.inf else MAX_TICK
        t = max(MIN_TICK, min(MAX_TICK, t))
    sign = -1 if t < 0 else 1
    return sign * (abs(t) // spacing) * spacing


# --- liquidity formulas ---------------------------------------------------------------------

def liquidity0(a, b, amount):
    if a == b:
        return 0
    try:
        intermediate = mul_div(a, b, Q96)
    except Revert as e:
        raise Revert("Overflow in liquidity_for_amount0: " + e.args[0])
    return mul_div(amount, intermediate, b - a)


def liquidity1(a, b, amount):
    if a == b:
        return 0
    try:
        return mul_div(amount, Q96, b - a)
    except Revert as e:
        raise Revert("Overflow in liquidity_for_amount1: " + e.args[0])


def needed0(a, b, liquidity):
    return mul_div((liquidity << 96) % U256, b - a, b) // a


def needed1(a, b, liquidity):
    return mul_div(liquidity, b - a, Q96)


def fit128(liquidity):
    if liquidity >> 128:
        raise Revert("Liquidity %d does not fit 128 bits" % liquidity)
    return liquidity


def sorted_range(lower, upper):
    a, b = univ3.sqrt_at_tick(lower), univ3.sqrt_at_tick(upper)
    return min(a, b), max(a, b)


def mint_raw(a0, a1, m0, m1, lower, upper, p):
    """AmountDesired on raw amounts."""
    lo, hi = sorted_range(lower, upper)
    if p <= lo:
        liquidity = liquidity0(lo, hi, a0)
    elif p >= hi:
        liquidity = liquidity1(lo, hi, a1)
    else:
        liquidity = min(liquidity0(p, hi, a0), liquidity1(lo, p, a1))
    if liquidity == 0:
        return 0
    if m0 == 0 and m1 == 0:
        return fit128(liquidity)
    if p <= lo:
        need = (needed0(lo, hi, liquidity), 0)
    elif p >= hi:
        need = (0, needed1(lo, hi, liquidity))
    else:
        need = (needed0(p, hi, liquidity), needed1(lo, p, liquidity))
    if need[0] < m0 or need[1] < m1:
        return 0
    return fit128(liquidity)


def mint_desired(a0, a1, m0, m1, d0, d1, lower, upper, p):
    sorted_range(lower, upper)  # "T" comes first
    raws = [token_raw(a0, d0), token_raw(a1, d1), token_raw(m0, d0), token_raw(m1, d1)]
    return mint_raw(*raws, lower, upper, p)


def mint_amount0(a0, d0, d1, lower, upper, p):
    sorted_range(lower, upper)
    return mint_raw(token_raw(a0, d0), MAX_MANTISSA, 0, 0, lower, upper, p)


def burn_amount0(a0, d0, lower, upper, p):
    sa, sb = sorted_range(lower, upper)
    raw = token_raw(a0, d0)
    if p >= sb:
        return 0
    return fit128(liquidity0(max(sa, p), sb, raw))


def burn_amount1(a1, d1, lower, upper, p):
    sa, sb = sorted_range(lower, upper)
    raw = token_raw(a1, d1)
    if p <= sa:
        return 0
    return fit128(liquidity1(sa, min(sb, p), raw))


def fraction(whole, ratio):
    _, value = decimal_value(ratio)
    if ratio.startswith("-"):
        value = -value
    return math.floor(whole * min(max(value, Fraction(0)), Fraction(1)))


# --- inputs ---------------------------------------------------------------------------------

class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def amount(self):
        """A plain decimal text with at most 28 fraction digits and a mantissa below 2^96."""
        r = self.r
        kind = r.random()
        if kind < 0.03:
            return "NaN"
        if kind < 0.06:
            return r.choice(["0", "-0", "0.000", "-1", "-0.0000001"])
        if kind < 0.2:  # anything a decimal holds
            scale, bits = r.randint(0, 28), r.randint(1, 96)
        else:  # amounts of everyday size
            scale, bits = r.randint(0, 12), r.randint(1, 56)
        mantissa = r.randrange(1, 1 << bits)
        digits = str(mantissa).rjust(scale + 1, "0")
        text = digits[:len(digits) - scale] + ("." + digits[len(digits) - scale:] if scale else "")
        return ("-" if r.random() < 0.03 else "") + text

    def huge(self):
        return str(self.r.randrange(1 << 90, 1 << 96))

    def decimals(self):
        return self.r.choice([0, 2, 6, 6, 8, 12, 18, 18, 18, 24, 28, 30, self.r.randint(0, 40)])

    def pool_decimals(self):
        return self.r.choice([0, 2, 6, 6, 8, 12, 18, 18, 30])

    def tick(self):
        r = self.r
        if r.random() < 0.03:
            return r.choice([MIN_TICK - 1, MAX_TICK + 1])
        return r.choice([r.randint(MIN_TICK, MAX_TICK), r.randint(-1000, 1000), r.randint(-100000, 100000)])

    def price_around(self, lower, upper):
        """A square-root price below, inside or above the range, or at one of its ends."""
        r = self.r
        try:
            lo, hi = sorted_range(lower, upper)
        except Revert:
            return univ3.sqrt_at_tick(0)
        choice = r.random()
        if choice < 0.2:
            return lo
        if choice < 0.4:
            return hi
        if choice < 0.6 and lo < hi:
            return r.randint(lo, hi)
        if choice < 0.8:
            return r.randint(univ3.MIN_SQRT_RATIO, lo)
        return r.randint(hi, max(hi, univ3.MAX_SQRT_RATIO - 1))

    def ratio(self):
        r = self.r
        return r.choice(["0", "1", "0.5", "0.3333", "1.5", "-0.2", "0.9999999999999999999999999999",
                         "0.%d" % r.randint(0, 10 ** 12), "1.000", "-0"])

    def price(self):
        r = self.r
        kind = r.random()
        if kind < 0.05:
            return r.choice([0.0, -1.0, 1.0, 1e-300, 1e300, 0.0005, 2000.0, 0.999])
        if kind < 0.15:
            return 1.0001 ** r.randint(-887272, 887272) * r.choice([1.0, 1.0 + 1e-12, 1.0 - 1e-12])
        return 10.0 ** r.uniform(-45, 45)


def outcome(fn, *args):
    try:
        return str(fn(*args))
    except Revert as e:
        return "!" + e.args[0]


def generate():
    g = Gen(SEED)
    r = g.r
    lines = []

    def emit(op, fn, *args):
        lines.append("|".join([op] + [str(a) for a in args] + ["=", outcome(fn, *args)]))

    for _ in range(400):
        d0, d1 = r.randint(0, 30), r.randint(0, 30)
        if abs(d0 - d1) > 22:
            d1 = d0
        emit("price_to_tick", price_to_tick, repr(g.price()), d0, d1, r.choice([1, 10, 60, 200, r.randint(1, 20000)]))
    for _ in range(300):
        emit("token_raw", token_raw, g.amount(), g.decimals())
    for _ in range(100):
        emit("liquidity_raw", liquidity_raw, g.amount(), r.randint(0, 30), r.randint(0, 30))
    for _ in range(400):
        lower, upper = g.tick(), g.tick()
        d0, d1 = g.pool_decimals(), g.pool_decimals()
        emit("mint_desired", mint_desired, g.amount(), g.amount(), r.choice(["0", "0", g.amount()]),
             r.choice(["0", "0", "0.000001", g.amount()]), d0, d1, lower, upper, g.price_around(lower, upper))
    for _ in range(60):  # narrow ranges at the ends of the price scale: overflowing liquidity
        lower = r.choice([r.randint(MAX_TICK - 200, MAX_TICK - 10), r.randint(MIN_TICK, MIN_TICK + 200)])
        upper = lower + r.randint(1, 10)
        emit("mint_desired", mint_desired, g.huge(), g.huge(), "0", r.choice(["0", "1"]), 0, 0, lower, upper,
             g.price_around(lower, upper))
    for _ in range(150):
        lower, upper = g.tick(), g.tick()
        emit("mint_amount0", mint_amount0, g.amount(), g.pool_decimals(), r.randint(0, 28), lower, upper,
             g.price_around(lower, upper))
    for op, fn in (("burn_amount0", burn_amount0), ("burn_amount1", burn_amount1)):
        for _ in range(200):
            lower, upper = g.tick(), g.tick()
            emit(op, fn, g.amount(), g.pool_decimals(), lower, upper, g.price_around(lower, upper))
        for _ in range(20):
            lower = r.randint(MAX_TICK - 200, MAX_TICK - 10)
            emit(op, fn, g.huge(), 0, lower, lower + 1, g.price_around(lower, lower + 1))
    for _ in range(150):
        whole = r.choice([0, 1, 7, 1000, r.randrange(1 << 128), (1 << 128) - 1])
        emit("fraction", lambda w, t: fraction(int(w), t), whole, g.ratio())
    return lines


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "conversion_cases.txt")
    lines = generate()
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write("# Conversion cases with expected results; written by gen_conversion_cases.py (seed %d).\n" % SEED)
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
