#!/usr/bin/env python3
"""Exact-integer model of the Uniswap V3 pool math; writes univ3_cases.txt.

Python integers are unbounded, so every quantity here is exact and every overflow
condition of the 256-bit arithmetic is written as an explicit comparison with 2^256
(never as a wrapped product). Where the contract's result is a closed formula the model
uses the formula (for instance ceil(L * 2^96 * (B - A) / (A * B)) for the token0 amount,
rather than the two nested roundings), and the tick of a price is found by a binary
search over the tick -> price function instead of the logarithm. The price at a tick
rests on the published per-bit constants; the script checks those against a 60-digit
decimal evaluation of sqrt(1.0001)^(2^i) before it writes anything.

Usage: python3 gen_univ3_cases.py [output path]   (default: univ3_cases.txt beside this file)

Each output line is "op|arg|...|=|result|..." with integers in decimal; a failing case
has the single result "!message" (a newline in the message written as the two
characters backslash and n).
"""

import decimal
import os
import random
import sys

SEED = 20240611
U256 = 1 << 256
U160 = 1 << 160
U128 = 1 << 128
Q96 = 1 << 96
MIN_TICK, MAX_TICK = -887272, 887272
MIN_SQRT_RATIO = 4295128739
MAX_SQRT_RATIO = 1461446703485210103287273052203988822378723970342
FEE_DENOMINATOR = 1_000_000

INVARIANT = ("assertion failed: amount_remaining_less_fee < amount_remaining ||\n"
             "    (fee_pips == Uint::ZERO && amount_remaining_less_fee == amount_remaining)")


class Revert(Exception):
    """A failed operation; the argument is the message the C++ side reports."""


DIV0 = "division by zero"
OVERFLOW = "ovewrflow"


def cond(text):
    return Revert("failed condition: " + text)


def ceil_div(x, y):
    return -((-x) // y)


# --- multiply-divide -------------------------------------------------------------------

def mul_div(a, b, d, up):
    if d == 0:
        raise Revert(DIV0)
    q = ceil_div(a * b, d) if up else a * b // d
    if q >= U256:
        raise Revert(OVERFLOW)
    return q


# --- tick math ---------------------------------------------------------------------------

MULTIPLIERS = [
    0xfffcb933bd6fad37aa2d162d1a594001, 0xfff97272373d413259a46990580e213a,
    0xfff2e50f5f656932ef12357cf3c7fdcc, 0xffe5caca7e10e4e61c3624eaa0941cd0,
    0xffcb9843d60f6159c9db58835c926644, 0xff973b41fa98c081472e6896dfb254c0,
    0xff2ea16466c96a3843ec78b326b52861, 0xfe5dee046a99a2a811c461f1969c3053,
    0xfcbe86c7900a88aedcffc83b479aa3a4, 0xf987a7253ac413176f2b074cf7815e54,
    0xf3392b0822b70005940c7a398e4b70f3, 0xe7159475a2c29b7443b29c7fa6e889d9,
    0xd097f3bdfd2022b8845ad8f792aa5825, 0xa9f746462d870fdf8a65dc1f90e061e5,
    0x70d869a156d2a1b890bb3df62baf32f7, 0x31be135f97d08fd981231505542fcfa6,
    0x9aa508b5b7a84e1c677de54f3e99bc9, 0x5d6af8dedb81196699c329225ee604,
    0x2216e584f5fa1ea926041bedfe98, 0x48a170391f7dc42444e8fa2,
]


def check_multipliers():
    """Each constant is 2^128 / sqrt(1.0001)^(2^i) rounded to the nearest integer."""
    ctx = decimal.Context(prec=60)
    base = ctx.sqrt(decimal.Decimal("1.0001"))
    for i, m in enumerate(MULTIPLIERS):
        exact = ctx.divide(decimal.Decimal(U128), ctx.power(base, 2 ** i))
        assert abs(decimal.Decimal(m) - exact) <= decimal.Decimal("0.5"), i


def sqrt_at_tick(tick):
    a = abs(tick)
    if a > MAX_TICK:
        raise Revert("T")
    ratio = MULTIPLIERS[0] if a & 1 else U128
    for i in range(1, 20):
        if a >> i & 1:
            ratio = ratio * MULTIPLIERS[i] >> 128
    if tick > 0:
        ratio = (U256 - 1) // ratio
    return ceil_div(ratio, 1 << 32)


_price_cache = {}


def cached_sqrt_at_tick(t):
    if t not in _price_cache:
        _price_cache[t] = sqrt_at_tick(t)
    return _price_cache[t]


def tick_at_sqrt(price):
    if not (MIN_SQRT_RATIO <= price < MAX_SQRT_RATIO):
        raise Revert("R")
    lo, hi = MIN_TICK, MAX_TICK  # invariant: price(lo) <= price < price(hi)
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if cached_sqrt_at_tick(mid) <= price:
            lo = mid
        else:
            hi = mid
    return lo


# --- amounts and next prices -------------------------------------------------------------

def amount0(a, b, liquidity, up):
    a, b = min(a, b), max(a, b)
    if a == 0:
        raise cond("sqrt_ratio_ax96 > U160::ZERO")
    num, den = liquidity * Q96 * (b - a), a * b
    return ceil_div(num, den) if up else num // den


def amount1(a, b, liquidity, up):
    num = liquidity * abs(b - a)
    return ceil_div(num, Q96) if up else num // Q96


def amount_signed(fn, a, b, delta):
    if delta < 0:
        return -fn(a, b, -delta, False)
    return fn(a, b, delta, True)


def next_from_amount0(price, liquidity, amount, add):
    if amount == 0:
        return price
    n1 = liquidity * Q96
    product = amount * price
    if add:
        if product < U256 and n1 + product < U256:
            result = mul_div(n1, price, n1 + product, True)
        else:
            if price == 0:
                raise Revert(DIV0)
            denominator = n1 // price + amount
            if denominator >= U256:
                raise Revert(OVERFLOW)
            result = ceil_div(n1, denominator)
    else:
        if product >= U256 or n1 <= product:
            raise cond("product / amount == sqrt_px96 && numerator1 > product")
        result = mul_div(n1, price, n1 - product, True)
    if result >= U160:
        raise Revert(OVERFLOW)
    return result


def next_from_amount1(price, liquidity, amount, add):
    if add:
        quotient = mul_div(amount, Q96, liquidity, False)
        if price + quotient >= U160:
            raise Revert(OVERFLOW)
        return price + quotient
    quotient = mul_div(amount, Q96, liquidity, True)
    if quotient >= price:
        raise cond("sqrt_px96 > quotient")
    return price - quotient


def check_price_liquidity(price, liquidity):
    if price == 0:
        raise cond("sqrt_px96 > Uint::ZERO")
    if liquidity == 0:
        raise cond("liquidity > Uint::ZERO")


def next_from_input(price, liquidity, amount, zero_for_one):
    check_price_liquidity(price, liquidity)
    if zero_for_one:
        return next_from_amount0(price, liquidity, amount, True)
    return next_from_amount1(price, liquidity, amount, True)


def next_from_output(price, liquidity, amount, zero_for_one):
    check_price_liquidity(price, liquidity)
    if zero_for_one:
        return next_from_amount1(price, liquidity, amount, False)
    return next_from_amount0(price, liquidity, amount, False)


def add_delta(x, y):
    r = x + y
    if r < 0:
        raise Revert("LS")
    if r >= U128:
        raise Revert("LA")
    return r


# --- swap step ---------------------------------------------------------------------------

def swap_step(current, target, liquidity, remaining, fee):
    if fee > FEE_DENOMINATOR:
        raise cond("fee_pips <= 1000000")
    zero_for_one = current >= target
    exact_in = remaining >= 0
    complement = FEE_DENOMINATOR - fee
    magnitude = abs(remaining)
    if exact_in:
        less_fee = magnitude * complement // FEE_DENOMINATOR
        if not (less_fee < magnitude or (fee == 0 and less_fee == magnitude)):
            raise Revert(INVARIANT)
        if zero_for_one:
            amount_in = amount0(target, current, liquidity, True)
        else:
            amount_in = amount1(current, target, liquidity, True)
        nxt = target if less_fee >= amount_in else next_from_input(current, liquidity, less_fee, zero_for_one)
    else:
        if zero_for_one:
            amount_out = amount1(target, current, liquidity, False)
        else:
            amount_out = amount0(current, target, liquidity, False)
        nxt = target if magnitude >= amount_out else next_from_output(current, liquidity, magnitude, zero_for_one)
    reached = nxt == target
    lo, hi = min(nxt, current), max(nxt, current)
    amount_in_fn, amount_out_fn = (amount0, amount1) if zero_for_one else (amount1, amount0)
    if not (reached and exact_in):
        amount_in = amount_in_fn(lo, hi, liquidity, True)
    if not (reached and not exact_in):
        amount_out = amount_out_fn(lo, hi, liquidity, False)
    if not exact_in:
        amount_out = min(amount_out, magnitude)
    if exact_in and not reached:
        fee_amount = magnitude - amount_in
        assert fee_amount >= 0, "fee remainder would wrap"
    else:
        fee_amount = mul_div(amount_in, fee, complement, True)
    for v in (amount_in, amount_out, fee_amount):
        assert 0 <= v < U256
    return nxt, amount_in, amount_out, fee_amount


# --- case generation ---------------------------------------------------------------------

class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def bits(self, n):
        """A value of a random bit length up to n: spreads cases over every magnitude."""
        width = self.r.randint(0, n)
        return self.r.getrandbits(width) if width else 0

    def tick(self):
        c = self.r.random()
        if c < 0.15:
            return self.r.choice([MIN_TICK, MAX_TICK, MIN_TICK + 1, MAX_TICK - 1, 0, 1, -1])
        if c < 0.3:
            return self.r.choice([-1, 1]) * (1 << self.r.randint(0, 19))
        return self.r.randint(MIN_TICK, MAX_TICK)

    def price(self):
        c = self.r.random()
        if c < 0.1:
            return self.r.choice([MIN_SQRT_RATIO, MAX_SQRT_RATIO - 1, Q96, MIN_SQRT_RATIO + 1, MAX_SQRT_RATIO])
        if c < 0.55:
            return cached_sqrt_at_tick(self.r.randint(MIN_TICK, MAX_TICK)) + self.r.randint(-3, 3)
        if c < 0.8:  # near the middle of the range, where pools live
            return cached_sqrt_at_tick(self.r.randint(-200_000, 200_000)) + self.r.randint(0, 1 << 40)
        return self.r.randint(MIN_SQRT_RATIO, MAX_SQRT_RATIO - 1)

    def any_price(self):
        return min(max(self.price(), 0), U160 - 1)

    def liquidity(self):
        c = self.r.random()
        if c < 0.1:
            return self.r.choice([0, 1, U128 - 1, 10 ** 18])
        return self.bits(128)

    def delta(self):
        c = self.r.random()
        if c < 0.1:
            return self.r.choice([0, 1, -1, -(1 << 127), (1 << 127) - 1])
        return self.r.choice([-1, 1]) * self.bits(127)

    def amount(self):
        c = self.r.random()
        if c < 0.08:
            return self.r.choice([0, 1, (1 << 255) - 1, U256 - 1, 10 ** 18])
        return self.bits(256) if c < 0.3 else self.bits(200)

    def signed_amount(self):
        c = self.r.random()
        if c < 0.08:
            return self.r.choice([0, 1, -1, (1 << 255) - 1, -(1 << 255), 10 ** 18, -10 ** 18])
        return self.r.choice([-1, 1]) * (self.bits(255) if c < 0.3 else self.bits(180))

    def fee(self):
        c = self.r.random()
        if c < 0.6:
            return self.r.choice([0, 1, 100, 500, 3000, 10000, 999_999, 1_000_000])
        if c < 0.65:
            return self.r.choice([1_000_001, (1 << 24) - 1])
        return self.r.randint(0, FEE_DENOMINATOR)


def outcome(fn, *args):
    try:
        result = fn(*args)
    except Revert as e:
        return ["!" + str(e).replace("\n", "\\n")]
    if isinstance(result, tuple):
        return [str(v) for v in result]
    if isinstance(result, bool):
        return [str(int(result))]
    return [str(result)]


def line(op, args, result):
    return "|".join([op] + [str(int(a)) for a in args] + ["="] + result)


def generate():
    g = Gen(SEED)
    out = []

    def emit(op, fn, *args):
        out.append(line(op, args, outcome(fn, *args)))

    # Tick -> price, with the result checked against a decimal evaluation.
    ctx = decimal.Context(prec=70)
    root = ctx.sqrt(decimal.Decimal("1.0001"))
    for _ in range(500):
        t = g.tick()
        if g.r.random() < 0.05:
            t = g.r.choice([MAX_TICK + 1, MIN_TICK - 1, -(1 << 23), (1 << 23) - 1])
        emit("sqrt_at_tick", sqrt_at_tick, t)
        if abs(t) <= MAX_TICK:
            exact = ctx.multiply(ctx.power(root, t), Q96)
            assert abs(ctx.divide(decimal.Decimal(sqrt_at_tick(t)) - exact, exact)) < decimal.Decimal(2) ** -30

    # Price -> tick; prices at ticks and one below, and arbitrary ones.
    for _ in range(500):
        c = g.r.random()
        if c < 0.4:
            t = g.tick()
            p = cached_sqrt_at_tick(t) - g.r.randint(0, 1)
        elif c < 0.45:
            p = g.r.choice([0, MIN_SQRT_RATIO - 1, MAX_SQRT_RATIO, MAX_SQRT_RATIO - 1, U160 - 1])
        else:
            p = g.any_price()
        emit("tick_at_sqrt", tick_at_sqrt, p)

    for _ in range(400):
        a, b = g.amount(), g.amount()
        d = g.r.choice([0, 1, g.amount(), g.amount(), g.bits(64) + 1])
        op = g.r.choice(["mul_div", "mul_div_up"])
        emit(op, lambda a, b, d, up=(op == "mul_div_up"): mul_div(a, b, d, up), a, b, d)

    for _ in range(700):
        a, b = g.any_price(), g.any_price()
        if g.r.random() < 0.05:
            a = 0
        if g.r.random() < 0.05:
            b = a
        liq = g.liquidity()
        up = g.r.random() < 0.5
        if g.r.random() < 0.5:
            emit("amount0", amount0, a, b, liq, up)
        else:
            emit("amount1", amount1, a, b, liq, up)

    for _ in range(300):
        a, b, delta = g.any_price(), g.any_price(), g.delta()
        if g.r.random() < 0.05:
            a = 0
        if g.r.random() < 0.5:
            emit("amount0_signed", lambda a, b, d: amount_signed(amount0, a, b, d), a, b, delta)
        else:
            emit("amount1_signed", lambda a, b, d: amount_signed(amount1, a, b, d), a, b, delta)

    for _ in range(900):
        p, liq = g.any_price(), g.liquidity()
        if g.r.random() < 0.03:
            p = 0
        amount = g.amount() if g.r.random() < 0.3 else g.bits(140)
        flag = g.r.random() < 0.5
        which = g.r.randrange(4)
        if which == 0:
            emit("next0", next_from_amount0, p, liq, amount, flag)
        elif which == 1:
            emit("next1", next_from_amount1, p, liq, amount, flag)
        elif which == 2:
            emit("next_in", next_from_input, p, liq, amount, flag)
        else:
            emit("next_out", next_from_output, p, liq, amount, flag)

    # Amounts at the boundaries of the next-price branches: a product just inside 256 bits
    # (so that adding liquidity << 96 may wrap), an amount removing just the virtual reserve,
    # and results at the edge of 160 bits.
    for _ in range(300):
        p = max(g.any_price(), 1)
        liq = max(g.liquidity(), 1)
        n1 = liq * Q96
        which = g.r.randrange(4)
        if which == 0:
            emit("next0", next_from_amount0, p, liq, (U256 - 1) // p - g.r.randint(0, 3), True)
        elif which == 1:
            emit("next0", next_from_amount0, p, liq, max(n1 // p + g.r.randint(-2, 1), 1), False)
        elif which == 2:
            emit("next1", next_from_amount1, p, liq, (U160 - p) * liq // Q96 + g.r.randint(-2, 2), True)
        else:
            emit("next1", next_from_amount1, p, liq, max(p * liq // Q96 + g.r.randint(-2, 2), 0), False)

    for _ in range(200):
        x = g.liquidity()
        y = g.delta()
        if g.r.random() < 0.2:  # around removing everything
            y = -x - g.r.randint(-1, 1)
        if g.r.random() < 0.1:  # around filling up to 2^128 - 1
            y = U128 - 1 - x + g.r.randint(-1, 1)
        y = max(min(y, (1 << 127) - 1), -(1 << 127))
        emit("add_delta", add_delta, x, y)

    for _ in range(2500):
        current = g.price()
        c = g.r.random()
        if c < 0.05:
            target = current
        elif c < 0.5:  # a nearby target, as within a pool's tick spacing
            t = tick_at_sqrt(min(max(current, MIN_SQRT_RATIO), MAX_SQRT_RATIO - 1))
            target = cached_sqrt_at_tick(max(MIN_TICK, min(MAX_TICK, t + g.r.randint(-2000, 2000))))
        else:
            target = g.price()
        current = min(max(current, MIN_SQRT_RATIO), MAX_SQRT_RATIO)
        target = min(max(target, MIN_SQRT_RATIO), MAX_SQRT_RATIO)
        emit("swap", swap_step, current, target, g.liquidity(), g.signed_amount(), g.fee())
    return out


def main():
    check_multipliers()
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                "univ3_cases.txt")
    lines = generate()
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write("# Uniswap V3 math cases with expected results; written by gen_univ3_cases.py (seed %d).\n" % SEED)
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
