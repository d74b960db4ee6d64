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

from needs import missing, optional_module

EVM = Path(__file__).resolve().parent / "evm"
FIXTURE = Path(__file__).resolve().parents[1] / "data" / "univ3_pool_sequences.json"

sys.path.insert(0, str(EVM))
# The recorder and the EVM it drives (univ3_evm: pyrevm, vyper, eth-abi, eth-utils).
univ3_record = optional_module("the EVM differential tests", "univ3_record")

RECORD = json.loads(FIXTURE.read_text())


@pytest.fixture
def evm():
    """The compiled reference contracts in an EVM."""
    factory = univ3_record.univ3_evm.FACTORY
    if not factory.is_file():
        missing(f"compiled reference contract not found at {factory}")


@pytest.mark.parametrize("recorded", RECORD["pools"], ids=lambda p: f"fee{p['fee']}")
def test_contract_gives_the_recorded_outcomes(evm, recorded):
    run = univ3_record.Run(recorded)
    for i, call in enumerate(recorded["calls"]):
        args = {k: v for k, v in call.items() if k not in ("result", "native", "difference")}
        got = run.outcome(args)
        assert got == call["result"], f"call {i}: {json.dumps(args)}"
        if "native" in call:
            # The one known difference, and the native outcome recorded for it.
            assert call["op"] == "burn" and call["amount"] == "0" and got["revert"] == "NP"
            assert call["native"] == univ3_record.native_zero_burn(run, args, got)


def test_record_is_the_generators_draw(evm):
    """The record is what the generator draws on the contract, so it can be rewritten at will."""
    assert univ3_record.draw_sequences() == RECORD
