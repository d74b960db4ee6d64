"""The native pool against the compiled Uniswap V3 contract: every call recorded from the native pool in
tests/data/univ3_pool_sequences.json (written by the C++ test Univ3PoolRecord) is replayed on the real
factory and pool in an EVM; amounts, price, tick, liquidity, fee growth, positions, ticks and revert
reasons must be the same. After a swap the native pool updates, with zero liquidity, the positions the swap
moved through; the record names those a swap changed ("poked") and the contract side repeats each as
a burn of zero liquidity, the contract's own way of crediting a position's fees."""

import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "evm"))
pytest.importorskip("pyrevm")
pytest.importorskip("vyper")

import univ3_evm  # noqa: E402

FIXTURE = Path(__file__).resolve().parents[1] / "data" / "univ3_pool_sequences.json"

if not univ3_evm.REFERENCE.is_dir():
    pytest.skip(f"compiled reference contracts not found at {univ3_evm.REFERENCE}", allow_module_level=True)

RECORD = json.loads(FIXTURE.read_text())


def replay(pool, call):
    op = call["op"]
    if op == "swap":
        limit = call["sqrt_price_limit_x96"]
        return pool.swap(call["zero_for_one"], int(call["amount_specified"]), None if limit is None else int(limit))
    lower, upper = call["tick_lower"], call["tick_upper"]
    if op == "mint":
        return pool.mint(lower, upper, int(call["amount"]))
    if op == "burn":
        return pool.burn(lower, upper, int(call["amount"]))
    return pool.collect(lower, upper, int(call["amount0_requested"]), int(call["amount1_requested"]))


def outcome(pool, call):
    try:
        amounts = replay(pool, call)
    except univ3_evm.Reverted as e:
        return {"revert": e.reason, "pool": pool.state()}
    out = {"amount0": str(amounts[0]), "amount1": str(amounts[1]), "pool": pool.state()}
    if call["op"] == "swap":
        out["poked"] = []
        for p in call["result"].get("poked", []):
            pool.burn(p["tick_lower"], p["tick_upper"], 0)
            out["poked"].append({"tick_lower": p["tick_lower"], "tick_upper": p["tick_upper"],
                                 "position": pool.position(p["tick_lower"], p["tick_upper"])})
    else:
        lower, upper = call["tick_lower"], call["tick_upper"]
        out["position"] = pool.position(lower, upper)
        if call["op"] != "collect":
            out["ticks"] = [pool.tick(lower), pool.tick(upper)]
    return out


@pytest.mark.parametrize("recorded", RECORD["pools"], ids=lambda p: f"fee{p['fee']}")
def test_contract_gives_the_native_results(recorded):
    chain = univ3_evm.Chain()
    pool = chain.new_pool(recorded["fee"], int(recorded["sqrt_price_x96"]), int(recorded["start_balance"]))
    for i, call in enumerate(recorded["calls"]):
        expected = call["result"]
        got = outcome(pool, call)
        assert got == expected, f"call {i}: {json.dumps({k: v for k, v in call.items() if k != 'result'})}"
