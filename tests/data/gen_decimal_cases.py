#!/usr/bin/env python3
"""Writes decimal_cases.txt, the cross-check cases of the Decimal type (tests/cpp/decimal).

Expected results come from Python's `decimal` module (standard library only), configured and
post-processed to model the rules of our Decimal, which differ from Python's context arithmetic:

* A number has a 96-bit coefficient (at most 2**96 - 1) and a scale (negated exponent) from 0 to
  28. Python limits significant digits instead (28 by default); here every operation runs in a
  600-digit context, which is exact for + - x and for terminating quotients, and the result is then
  fitted by `fit` below.
* fit (the arithmetic rule): an exact result keeps the scale max(ideal, fewest fraction digits it
  needs), ideal being the larger operand scale for + and -, the sum of the scales for x, dividend
  scale minus divisor scale for / (scale x n for x**n, 0 for x**-n), clamped to 0..28. When that is
  impossible (the quotient does not terminate, needs more than 28 fraction digits, or its coefficient
  exceeds 96 bits) the value is rounded half-even at the largest scale 0..28 whose rounded
  coefficient fits; if none fits there is no result ("NaN" in the file).
  Inexact quotients are computed with ROUND_05UP at 600 digits, which keeps the information a
  second rounding needs, so the final half-even quantize is correctly rounded.
* Zero results keep Python's signs (x + -x is +0, products and quotients take the xor of the signs).
* Reading text: the plain form (sign, digits, one point, "_" separators after the first digit) is
  fitted with its written scale as the ideal; the scientific form moves the scale by the exponent:
  -n adds n (more than 28 in total refused), +n first removes fraction digits and otherwise
  multiplies the integer out (n above 28, or a coefficient beyond 96 bits, refused). "nan" in any
  case is NaN; a failed text is read again without underscores.
* From a float: the shortest repr digits, rounded half-even to 28 fraction digits when there are
  more (then trailing zeros dropped); |x| >= 2**96, inf and nan give nothing. To a float: Python's
  correctly rounded float(Decimal).
* Functions (ln, log10, exp, sqrt, pow, erf, normal_cdf): a 45-digit reference value; the test
  accepts results within two units of the last place of the reference fitted as above. erf uses
  its Maclaurin series at 220 digits (no library erf is precise enough).

Run from anywhere: python3 tests/data/gen_decimal_cases.py
"""

import math
import pathlib
import random
import re
from decimal import (ROUND_05UP, ROUND_CEILING, ROUND_DOWN, ROUND_FLOOR, ROUND_HALF_DOWN, ROUND_HALF_EVEN,
                     ROUND_HALF_UP, ROUND_UP, Context, Decimal as D, Inexact)

MAX = 2**96 - 1
MAX_SCALE = 28
SEED = 20240607

WIDE = Context(prec=600, rounding=ROUND_05UP, Emax=10**6, Emin=-10**6, traps=[])
REF = Context(prec=60, rounding=ROUND_HALF_EVEN, Emax=10**6, Emin=-10**6, traps=[])

MODES = {
    "half_even": ROUND_HALF_EVEN,
    "half_away": ROUND_HALF_UP,
    "half_toward": ROUND_HALF_DOWN,
    "toward_zero": ROUND_DOWN,
    "away_from_zero": ROUND_UP,
    "floor": ROUND_FLOOR,
    "ceiling": ROUND_CEILING,
}


def text(d):
    """The printed form: plain notation with exactly `scale` fraction digits."""
    return "NaN" if d is None else format(d, "f")


def scale_of(d):
    return -d.as_tuple().exponent


def coefficient(d):
    return int("".join(map(str, d.as_tuple().digits)))


def quantum(s):
    return D(1).scaleb(-s)


def fit(value, ideal, exact):
    ideal_c = min(max(ideal, 0), MAX_SCALE)
    if exact:
        exponent = value.normalize(WIDE).as_tuple().exponent if value else 0
        s = max(ideal_c, -exponent, 0)
        if s <= MAX_SCALE:
            q = value.quantize(quantum(s), context=WIDE)
            if coefficient(q) <= MAX:
                return q
    for t in range(MAX_SCALE, -1, -1):
        q = value.quantize(quantum(t), rounding=ROUND_HALF_EVEN, context=WIDE)
        if coefficient(q) <= MAX:
            return q
    return None


def compute(op, a, b):
    WIDE.clear_flags()
    if op == "add":
        return fit(WIDE.add(a, b), max(scale_of(a), scale_of(b)), True)
    if op == "sub":
        return fit(WIDE.subtract(a, b), max(scale_of(a), scale_of(b)), True)
    if op == "mul":
        return fit(WIDE.multiply(a, b), scale_of(a) + scale_of(b), True)
    if op == "div":
        if not b:
            return None
        q = WIDE.divide(a, b)
        return fit(q, scale_of(a) - scale_of(b), not WIDE.flags[Inexact])
    raise ValueError(op)


def powi(a, n):
    if n == 0:
        return D(1)
    if not a:
        if n < 0:
            return None
        return fit(WIDE.power(a, n), scale_of(a) * n, True)
    WIDE.clear_flags()
    if n > 0:
        p = WIDE.power(a, n)
        return fit(p, scale_of(a) * n, not WIDE.flags[Inexact])
    p = WIDE.power(a, -n)
    assert not WIDE.flags[Inexact]
    q = WIDE.divide(D(1), p)
    return fit(q, -scale_of(a) * -n, not WIDE.flags[Inexact])


# --- reading texts ---------------------------------------------------------------------------

PLAIN = re.compile(r"^[+-]?[0-9_.]*$")


def read_plain(t):
    if not PLAIN.match(t) or t.count(".") > 1 or not any(c.isdigit() for c in t):
        return "ERR"
    body = t.lstrip("+-")
    first_digit = min(i for i, c in enumerate(body) if c.isdigit())
    if "_" in body[:first_digit]:
        return "ERR"
    clean = t.replace("_", "")
    written_scale = len(clean.split(".")[1]) if "." in clean else 0
    r = fit(D(clean), written_scale, True)  # Python reads "5." and ".5" too
    return "ERR" if r is None else r


def read_scientific(t):
    m = re.match(r"^(.*?)[eE](.*)$", t)
    if not m:
        return "ERR"
    number = read_plain(m.group(1))
    if number == "ERR":
        return "ERR"
    em = re.match(r"^([+-]?)([0-9]+)$", m.group(2))
    if not em:
        return "ERR"
    n = int(em.group(2))
    s = scale_of(number)
    if em.group(1) == "-":
        if n > MAX_SCALE or s + n > MAX_SCALE:
            return "ERR"
        return number.scaleb(-n, context=WIDE)
    if s >= n:
        return number.scaleb(n, context=WIDE)
    if n > MAX_SCALE:
        return "ERR"
    value = coefficient(number) * 10 ** (n - s)
    if value > MAX:
        return "ERR"
    return D(("-" if number.is_signed() else "") + str(value))


def read_text(t):
    if len(t) == 3 and t.lower() == "nan":
        return "NaN"
    r = read_plain(t)
    if r == "ERR":
        r = read_scientific(t)
    if r == "ERR" and "_" in t:
        u = t.replace("_", "")
        r = read_plain(u)
        if r == "ERR":
            r = read_scientific(u)
    return r


def from_float(x):
    if not math.isfinite(x) or abs(x) >= 2.0**96:
        return None
    if x == 0:
        return D("-0") if math.copysign(1, x) < 0 else D("0")
    d = D(repr(x)).normalize(WIDE)  # the shortest digits: repr writes 5.0 for 5
    e = d.as_tuple().exponent
    if e >= 0:
        return d.quantize(D(1), context=WIDE)
    if -e <= MAX_SCALE:
        return d
    q = d.quantize(quantum(MAX_SCALE), rounding=ROUND_HALF_EVEN, context=WIDE)
    while scale_of(q) > 0 and coefficient(q) % 10 == 0:
        q = q.quantize(quantum(scale_of(q) - 1), context=WIDE)
    if not q:
        return D("-0") if q.is_signed() else D("0")
    return q


# --- random operands -------------------------------------------------------------------------


def make(neg, m, s):
    return D(("-" if neg else "") + str(m) + "E-" + str(s))


def rand_value(rng):
    r = rng.random()
    neg = rng.random() < 0.5
    s = rng.randint(0, MAX_SCALE) if rng.random() < 0.6 else rng.randint(0, 6)
    if r < 0.45:
        m = rng.getrandbits(rng.randint(0, 96))
    elif r < 0.6:
        m = rng.randint(0, 10**rng.randint(1, 8))
    elif r < 0.7:
        m = MAX - rng.randint(0, 10**rng.randint(0, 3))
    elif r < 0.8:
        k = rng.randint(0, 28)
        m = rng.choice([10**k, 10**k - 1, 5 * 10**k, 25 * 10**k]) if k < 28 else 10**28
    elif r < 0.9:
        m = rng.getrandbits(96) // 10 ** rng.randint(0, 28)
    else:
        m = rng.choice([0, 1, 2, 3, 5, 7, 9, 10, 15, 50, 99, 100, 125])
    return make(neg, min(m, MAX), s)


def rand_digits(rng, n):
    return "".join(rng.choice("0123456789") for _ in range(n))


def rand_text(rng):
    r = rng.random()
    sign = rng.choice(["", "", "-", "+"])
    if r < 0.5:
        int_part = rand_digits(rng, rng.randint(0, 31))
        frac = rand_digits(rng, rng.randint(0, 40))
        t = sign + int_part + ("." + frac if frac or rng.random() < 0.2 else "")
    elif r < 0.75:
        mant = rand_digits(rng, rng.randint(1, 12))
        point = rng.randint(0, len(mant))
        mant = mant[:point] + ("." if point < len(mant) else "") + mant[point:]
        t = sign + mant + rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 32))
    elif r < 0.9:
        # underscores anywhere
        base = rand_digits(rng, rng.randint(1, 10))
        if rng.random() < 0.5:
            base += "." + rand_digits(rng, rng.randint(1, 6))
        if rng.random() < 0.4:
            base += "e" + str(rng.randint(0, 6))
        chars = list(base)
        for _ in range(rng.randint(1, 3)):
            chars.insert(rng.randint(0, len(chars)), "_")
        t = sign + "".join(chars)
    else:
        t = rng.choice(["1.2.3", "abc", "1e", "e5", "1e+", "--1", "+-1", "1x", "0x10", "1e2.5", "1ee2",
                        ".", "-.", "+", "_", "__1", "1_e_2", "nan", "NaN", "nAn", "n_an", "inf", "1e-_2",
                        "0.e1", ".5e-28", "5.e28", "9e28", "8e28", "7.9228162514264337593543950335e28",
                        "1e29", "1e-29", "0e29", "1_000", "1_000e3", "2.5e1_0"])
    return t


def ref_text(d):
    """A reference value with 45 significant digits."""
    if d is None:
        return "NaN"
    if abs(d) < D("1e-40"):
        return "0"
    with_digits = Context(prec=45, rounding=ROUND_HALF_EVEN, Emax=10**6, Emin=-10**6).plus(d)
    return format(with_digits, "f")


def erf_series(x, ctx):
    two_over_sqrt_pi = ctx.divide(2, ctx.sqrt(pi(ctx)))
    x2 = ctx.multiply(x, x)
    term = x
    total = x
    n = 0
    while True:
        n += 1
        term = ctx.divide(ctx.multiply(term, ctx.minus(x2)), n)
        add = ctx.divide(term, 2 * n + 1)
        if abs(add) < D(10) ** (-(ctx.prec + 5)):
            break
        total = ctx.add(total, add)
    return ctx.multiply(two_over_sqrt_pi, total)


_PI = {}


def pi(ctx):
    if ctx.prec not in _PI:
        _PI[ctx.prec] = machin_pi(ctx)
    return _PI[ctx.prec]


def machin_pi(ctx):
    # Machin's formula with atan series.
    def atan_inv(k):
        x = ctx.divide(1, k)
        x2 = ctx.divide(1, k * k)
        term = x
        total = x
        n = 1
        while True:
            term = ctx.multiply(term, ctx.minus(x2))
            add = ctx.divide(term, 2 * n + 1)
            if abs(add) < D(10) ** (-(ctx.prec + 5)):
                return total
            total = ctx.add(total, add)
            n += 1

    return ctx.multiply(4, ctx.subtract(ctx.multiply(4, atan_inv(5)), atan_inv(239)))


def function_ref(name, x, y=None):
    big = Context(prec=220, rounding=ROUND_HALF_EVEN, Emax=10**6, Emin=-10**6, traps=[])
    if name == "ln":
        return REF.ln(x) if x > 0 else None
    if name == "log10":
        return REF.log10(x) if x > 0 else None
    if name == "exp":
        r = REF.exp(x)
        return r if r < WIDE.add(MAX, D("0.5")) else None
    if name == "sqrt":
        return REF.sqrt(x) if x >= 0 else None
    if name == "pow":
        if x < 0 and y != y.to_integral_value():
            return None
        if x == 0:
            return None if y < 0 else (D(1) if y == 0 else D(0))
        r = REF.power(x, y)
        return r if WIDE.abs(r) < WIDE.add(MAX, D("0.5")) else None
    if name == "erf":
        return erf_series(x, big)
    if name == "normal_cdf":
        z = big.divide(x, big.sqrt(D(2)))
        return big.divide(big.add(1, erf_series(z, big)), 2)
    raise ValueError(name)


def rand_function_case(rng, name):
    if name in ("ln", "log10", "sqrt"):
        r = rng.random()
        if r < 0.1:
            return [make(rng.random() < 0.7, rng.randint(0, 1000), rng.randint(0, 3))]
        m = rng.getrandbits(rng.randint(1, 96)) or 1
        return [make(False, m, rng.randint(0, MAX_SCALE))]
    if name == "exp":
        return [D(rng.uniform(-75, 70)).quantize(quantum(rng.randint(0, 20)), context=WIDE)]
    if name == "pow":
        if rng.random() < 0.2:
            # prices of ticks: large integer exponents, computed in extended precision
            return [D("1.0001"), D(rng.randint(-887272, 887272))]
        x = make(False, rng.getrandbits(rng.randint(1, 30)) or 1, rng.randint(0, 8))
        if rng.random() < 0.3:
            y = D(rng.randint(-60, 60))
        else:
            y = D(rng.uniform(-8, 8)).quantize(quantum(rng.randint(1, 10)), context=WIDE)
        if rng.random() < 0.1:
            x = -x
        return [x, y]
    if name == "erf":
        return [D(rng.uniform(-7, 7)).quantize(quantum(rng.randint(0, 24)), context=WIDE)]
    if name == "normal_cdf":
        return [D(rng.uniform(-16, 16)).quantize(quantum(rng.randint(0, 24)), context=WIDE)]
    raise ValueError(name)


def main():
    rng = random.Random(SEED)
    lines = []

    for op, count in (("add", 500), ("sub", 300), ("mul", 600), ("div", 700)):
        for _ in range(count):
            a, b = rand_value(rng), rand_value(rng)
            if op in ("add", "sub") and rng.random() < 0.15:
                b = make(rng.random() < 0.5, coefficient(a), scale_of(a))  # cancellation and doubling
            if op == "div" and rng.random() < 0.2:
                # quotients that terminate
                b = make(rng.random() < 0.5, rng.choice([1, 2, 4, 5, 8, 16, 25, 125, 1024, 3125]),
                         rng.randint(0, 6))
            lines.append(f"{op} {text(a)} {text(b)} {text(compute(op, a, b))}")

    for _ in range(200):
        a = rand_value(rng)
        if rng.random() < 0.6:
            a = make(rng.random() < 0.5, rng.getrandbits(rng.randint(1, 40)), rng.randint(0, 10))
        n = rng.randint(-12, 12)
        lines.append(f"powi {text(a)} {n} {text(powi(a, n))}")

    for _ in range(400):
        a = rand_value(rng)
        mode = rng.choice(list(MODES))
        dp = rng.randint(0, 28)
        r = a if dp >= scale_of(a) else a.quantize(quantum(dp), rounding=MODES[mode], context=WIDE)
        lines.append(f"round {mode} {dp} {text(a)} {text(r)}")

    for _ in range(700):
        t = rand_text(rng)
        r = read_text(t)
        lines.append(f"parse {t} {r if r in ('ERR', 'NaN') else text(r)}")

    for _ in range(250):
        a = rand_value(rng)
        b = rand_value(rng) if rng.random() < 0.7 else make(a.is_signed() ^ (not a), coefficient(a) * 10,
                                                            scale_of(a) + 1)
        if coefficient(b) > MAX or scale_of(b) > MAX_SCALE:
            b = a
        c = (a > b) - (a < b)
        lines.append(f"cmp {text(a)} {text(b)} {c}")

    for _ in range(300):
        a = rand_value(rng)
        lines.append(f"tof {text(a)} {repr(float(a))}")

    for _ in range(350):
        r = rng.random()
        if r < 0.5:
            x = rng.uniform(-1, 1) * 10.0 ** rng.randint(-35, 30)
        elif r < 0.8:
            x = round(rng.uniform(-1e6, 1e6), rng.randint(0, 8))
        else:
            x = rng.choice([0.1, -0.0, 0.0, 1.0, 2.0**96, -(2.0**96), 2.0**96 - 2.0**43, 1e-29, 5e-29,
                            1.5e-28, 1e28, 7.9e28, 8e28, 123456789.123456789, 5e-324, 1.7976931348623157e308])
        lines.append(f"fromf {repr(x)} {text(from_float(x))}")

    for name, count in (("ln", 60), ("log10", 40), ("exp", 60), ("sqrt", 60), ("pow", 80), ("erf", 60),
                        ("normal_cdf", 60)):
        for _ in range(count):
            args = rand_function_case(rng, name)
            lines.append(" ".join([name] + [text(a) for a in args] + [ref_text(function_ref(name, *args))]))

    out = pathlib.Path(__file__).with_name("decimal_cases.txt")
    header = ("# Generated by gen_decimal_cases.py (seed %d); one case per line: operation, operands, expected.\n"
              % SEED)
    out.write_text(header + "\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
