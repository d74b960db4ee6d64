"""Seeded random sequences of pool calls run on the compiled contract, and each call's outcome in
the form of tests/data/univ3_pool_sequences.json.

The calls (mint, swap exact in and exact out with and without price limits, burn, collect, and calls
that revert, a wallet short of tokens among them) are drawn from a seeded generator that reads only
the contract's state. Each call runs in a block of the simulator's synthetic chain (`block`), so the
oracle is written as time passes. An outcome holds the amounts moved or the revert reason, and the
pool's slot (price, tick, oracle cursor, protocol-fee setting, lock), liquidity, fee growth, protocol
fees, oracle observations and non-zero tick-bitmap words; after a mint or burn the position and its
two ticks, after a collect the position.

After a swap the native pool brings the owed fees of the positions the swap went through up to date.
The contract side does the same by its own means: a burn of zero liquidity on every position with
liquidity whose range meets the ticks the swap swept (lower <= max(tick before, tick after) and
upper >= min(tick before, tick after)); the outcome lists those positions ("poked") after the burns.

One known difference is kept in the record: a burn of zero liquidity on a position without liquidity
is accepted natively (it brings the position up to date, creating it when absent) while the contract
reverts "NP"; such a call carries, beside the contract's outcome, the native one under "native".

    python3 tests/python/evm/univ3_record.py        rewrites tests/data/univ3_pool_sequences.json
"""

import json
import random
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import univ3_evm  # noqa: E402
from univ3_evm import MAX_SQRT_RATIO, MIN_SQRT_RATIO, Reverted  # noqa: E402

FIXTURE = HERE.parents[1] / "data" / "univ3_pool_sequences.json"
START_BALANCE = 2**95
MIN_TICK, MAX_TICK = -887272, 887272
U128_MAX = 2**128 - 1
NP_DIFFERENCE = "a burn of zero liquidity on a position without liquidity: accepted natively, \"NP\" in the contract"

# fee, spacing, start price, seed, calls, protocol-fee divisors (token0, token1), oracle ring size
POOLS = [
    (500, 10, 79228162514264337593543958255, 1, 140, (0, 0), 1),
    (3000, 60, 250541420775534450580036833056, 2, 140, (4, 5), 3),  # about 10 token1 per token0
    (10000, 200, 1451404646985709758556480892, 3, 120, (10, 6), 4),  # about 0.00034
    (100, 1, 79255895837549753882639850691, 4, 120, (0, 8), 2),
]


def new_pool(spec):
    chain = univ3_evm.Chain(block=0)
    return chain.new_pool(spec["fee"], int(spec["sqrt_price_x96"]), int(spec["start_balance"]),
                          tuple(spec["fee_protocol"]), spec["observation_cardinality_next"])


class Run:
    """One pool on the contract and the ranges minted in it so far (the positions the caller may own)."""

    def __init__(self, spec):
        self.pool = new_pool(spec)
        self.minted = set()

    def poke_set(self, tick_before, tick_after):
        lo, hi = min(tick_before, tick_after), max(tick_before, tick_after)
        return [r for r in sorted(self.minted)
                if r[0] <= hi and r[1] >= lo and int(self.pool.position(*r)["liquidity"]) != 0]

    def _call(self, call):
        pool, op = self.pool, call["op"]
        if op == "swap":
            limit = call["sqrt_price_limit_x96"]
            return pool.swap(call["zero_for_one"], int(call["amount_specified"]), None if limit is None else int(limit))
        lower, upper = call["tick_lower"], call["tick_upper"]
        if op == "mint":
            return pool.mint(lower, upper, int(call["amount"]))
        if op == "burn":
            return pool.burn(lower, upper, int(call["amount"]))
        return pool.collect(lower, upper, int(call["amount0_requested"]), int(call["amount1_requested"]))

    def outcome(self, call):
        """Runs one call on the contract in its block; returns its outcome in the record's form."""
        pool = self.pool
        pool.chain.set_block(call["block"])
        tick_before = pool.slot0()["tick"]
        try:
            amounts = self._call(call)
        except Reverted as e:
            return {"revert": e.reason, "pool": pool.state()}
        op = call["op"]
        if op == "mint":
            self.minted.add((call["tick_lower"], call["tick_upper"]))
        out = {"amount0": str(amounts[0]), "amount1": str(amounts[1])}
        if op == "swap":
            poked = []
            for lower, upper in self.poke_set(tick_before, pool.slot0()["tick"]):
                pool.burn(lower, upper, 0)
                poked.append({"tick_lower": lower, "tick_upper": upper, "position": pool.position(lower, upper)})
            out["pool"] = pool.state()
            out["poked"] = poked
        else:
            out["pool"] = pool.state()
            lower, upper = call["tick_lower"], call["tick_upper"]
            out["position"] = pool.position(lower, upper)
            if op != "collect":
                out["ticks"] = [pool.tick(lower), pool.tick(upper)]
        return out


def native_zero_burn(run, call, contract):
    """The native outcome of a zero burn on a range the caller never minted: nothing moves, and the
    position, created empty, takes the range's fee growth inside (the published formula over the
    contract's ticks and fee growth)."""
    pool, lower, upper = run.pool, call["tick_lower"], call["tick_upper"]
    tick = pool.slot0()["tick"]
    ticks = [pool.tick(lower), pool.tick(upper)]
    position = {"liquidity": "0"}
    for i in (0, 1):
        growth = int(contract["pool"][f"fee_growth_global{i}_x128"])
        outside_lower, outside_upper = (int(t[f"fee_growth_outside{i}_x128"]) for t in ticks)
        below = outside_lower if tick >= lower else growth - outside_lower
        above = outside_upper if tick < upper else growth - outside_upper
        position[f"fee_growth_inside{i}_last_x128"] = str((growth - below - above) % 2**256)
    position.update(tokens_owed0="0", tokens_owed1="0")
    return {"amount0": "0", "amount1": "0", "pool": contract["pool"], "position": position, "ticks": ticks}


def draw_amount(rng, max_digits):
    """Roughly log-uniform in [1, 10^max_digits]."""
    return 10 ** rng.randrange(max_digits) * rng.randint(1, 9) + rng.randrange(1000)


def draw_call(rng, run, spacing, start_tick, ranges):
    slot = run.pool.slot0()
    tick, price = slot["tick"], slot["sqrt_price_x96"]
    hi_usable = MAX_TICK // spacing * spacing
    lo_usable = -hi_usable

    def align(t):  # into the usable ticks, toward zero to a multiple of the spacing
        t = max(lo_usable, min(hi_usable, t))
        return (abs(t) // spacing * spacing) * (1 if t >= 0 else -1)

    roll = rng.randrange(100)
    if roll < 28 or not ranges:  # mint
        if rng.randrange(100) < 10:
            lower, upper = lo_usable, hi_usable
        else:
            lower, upper = sorted((align(tick - rng.randint(-3, 40) * spacing),
                                   align(tick + rng.randint(-3, 40) * spacing)))
            if lower == upper:
                upper = lower + spacing
        if len(ranges) < 12:
            ranges.append((lower, upper))
        else:
            lower, upper = rng.choice(ranges)
        return {"op": "mint", "tick_lower": lower, "tick_upper": upper, "amount": str(draw_amount(rng, 21))}
    if roll < 68:  # swap
        zfo = rng.randrange(2) == 0
        amount = draw_amount(rng, 21)
        exact_out = rng.randrange(100) < 45
        limit = None
        lim = rng.randrange(100)
        if lim < 45:  # within a few percent of the price, on the side the swap moves to
            step = price * rng.randint(1, 400) // 10000
            limit = str(min(max(price - step if zfo else price + step, MIN_SQRT_RATIO + 1), MAX_SQRT_RATIO - 1))
        elif lim < 52:  # on the wrong side of the price or at a bound: "SPL"
            limit = str(rng.choice([price, price + 1 if zfo else price - 1, MIN_SQRT_RATIO if zfo else MAX_SQRT_RATIO]))
        if rng.randrange(100) < 3:
            amount = 0  # "AS"
        if abs(tick - start_tick) > 30000 and amount != 0:
            # far from the start: swap back towards it, stopping there
            return {"op": "swap", "zero_for_one": tick > start_tick, "amount_specified": str(amount),
                    "sqrt_price_limit_x96": str(run.start_price)}
        return {"op": "swap", "zero_for_one": zfo, "amount_specified": str(-amount if exact_out else amount),
                "sqrt_price_limit_x96": limit}
    if roll < 84:  # burn
        lower, upper = rng.choice(ranges)
        have = int(run.pool.position(lower, upper)["liquidity"])
        b = rng.randrange(20)
        if b < 6:
            amount = have
        elif b < 8:
            amount = have + 1  # "LS"
        elif b < 9:
            amount = rng.choice([2**127 - 1, 2**127, 2**127 + 1, U128_MAX])  # "LS", then the signed cast
        elif b < 11:
            # a range never minted: nothing to burn
            lower = align(tick + rng.randint(-3, 12) * spacing)
            upper = lower + spacing * rng.randint(2, 10)
            amount = 0 if (lower, upper) not in ranges else 1
        else:
            amount = have * rng.randint(0, 1000) // 1000
        if amount == 0 and have == 0 and b not in (9, 10):
            amount = 1  # "LS"
        return {"op": "burn", "tick_lower": lower, "tick_upper": upper, "amount": str(amount)}
    if roll < 95:  # collect
        lower, upper = rng.choice(ranges)
        p = run.pool.position(lower, upper)

        def requested(owed):
            return U128_MAX if rng.randrange(100) < 60 else owed // 2 + rng.randint(0, 3)

        return {"op": "collect", "tick_lower": lower, "tick_upper": upper,
                "amount0_requested": str(requested(int(p["tokens_owed0"]))),
                "amount1_requested": str(requested(int(p["tokens_owed1"])))}
    if rng.randrange(4) == 0:  # a mint the caller cannot pay for
        amount = draw_amount(rng, 24) + 10**20
        return {"op": "mint", "tick_lower": lo_usable, "tick_upper": hi_usable, "amount": str(amount)}
    # mints the checks refuse; the amount is looked at before the ticks
    lower, upper = rng.choice([(spacing, 0), (spacing, spacing), (MIN_TICK - 8, 0), (0, MAX_TICK + 8), (0, spacing)])
    amount = rng.choice(["0", "1000", "1000", str(2**127)])
    return {"op": "mint", "tick_lower": lower, "tick_upper": upper, "amount": amount}


def draw_sequences():
    pools = []
    for fee, spacing, start, seed, count, fee_protocol, cardinality_next in POOLS:
        spec = {"fee": fee, "tick_spacing": spacing, "sqrt_price_x96": str(start), "start_balance": str(START_BALANCE),
                "fee_protocol": list(fee_protocol), "observation_cardinality_next": cardinality_next}
        run = Run(spec)
        run.start_price = start
        start_tick = run.pool.slot0()["tick"]
        rng = random.Random(seed)
        ranges, calls, block = [], [], 0
        for _ in range(count):
            call = draw_call(rng, run, spacing, start_tick, ranges)
            block += rng.choice([0, 0, 0, 1, 1, 2, 7, 300])
            call = {"block": block, **call}
            call["result"] = run.outcome(call)
            if call["op"] == "burn" and call["amount"] == "0" and call["result"].get("revert") == "NP":
                call["difference"] = NP_DIFFERENCE
                call["native"] = native_zero_burn(run, call, call["result"])
            calls.append(call)
        pools.append({**spec, "calls": calls})
    return {"pools": pools}


def write(record, path):
    """One call a line, so that a regenerated record reads as a diff of calls."""
    with open(path, "w") as out:
        out.write('{"pools": [\n')
        for p, pool in enumerate(record["pools"]):
            head = json.dumps({k: v for k, v in pool.items() if k != "calls"})
            out.write(head[:-1] + ', "calls": [\n')
            calls = pool["calls"]
            for i, call in enumerate(calls):
                out.write(json.dumps(call) + (",\n" if i + 1 < len(calls) else "\n"))
            out.write("]}" + (",\n" if p + 1 < len(record["pools"]) else "\n"))
        out.write("]}\n")


if __name__ == "__main__":
    write(draw_sequences(), FIXTURE)
