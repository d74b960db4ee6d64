"""The native pool against the compiled Uniswap V3 contract, through the record
tests/data/univ3_pool_sequences.json: every recorded call is run again on the real factory and pool in an
EVM and must give the recorded outcome (amounts or revert reason; price, tick, liquidity, fee growth,
protocol fees, the oracle's slot fields and observations, tick-bitmap words, positions and ticks), and
the C++ test Univ3PoolRecord checks that the native pool gives the same outcomes. The calls were drawn
on the contract alone (tests/python/evm/univ3_record.py); the positions updated after a swap follow
the rule of that module, not anything the native pool reported.

The compiled contracts are in tests/data/reference/. Without an EVM (pyrevm, vyper) or without the
contracts the test is skipped, except in CI (CI=true), where it fails."""

import json
import sys
from pathlib import Path

import pytest

from needs import missing, require_modules

EVM = Path(__file__).resolve().parent / "evm"
FIXTURE = Path(__file__).resolve().parents[1] / "data" / "univ3_pool_sequences.json"

require_modules("the EVM differential tests", "pyrevm", "vyper", "eth_abi", "eth_utils")

sys.path.insert(0, str(EVM))
import univ3_evm  # noqa: E402
import univ3_record  # noqa: E402

if not univ3_evm.FACTORY.is_file():
    missing(f"compiled reference contract not found at {univ3_evm.FACTORY}")

RECORD = json.loads(FIXTURE.read_text())


@pytest.mark.parametrize("recorded", RECORD["pools"], ids=lambda p: f"fee{p['fee']}")
def test_contract_gives_the_recorded_outcomes(recorded):
    run = univ3_record.Run(recorded)
    for i, call in enumerate(recorded["calls"]):
        args = {k: v for k, v in call.items() if k not in ("result", "native", "difference")}
        got = run.outcome(args)
        assert got == call["result"], f"call {i}: {json.dumps(args)}"
        if "native" in call:
            # The one known difference, and the native outcome recorded for it.
            assert call["op"] == "burn" and call["amount"] == "0" and got["revert"] == "NP"
            assert call["native"] == univ3_record.native_zero_burn(run, args, got)


def test_record_is_the_generators_draw():
    """The record is what the generator draws on the contract, so it can be rewritten at will."""
    assert univ3_record.draw_sequences() == RECORD
