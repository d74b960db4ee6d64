"""Runs a Python protocol and a Python generator once each way, succeeding and failing: run with
KELVARA_LOG=trace, the engine's calls into them log their spans, inputs and results
(test_trace_events.py). The protocol reads its state's registry and a wallet through its view, whose
traced results show them; the run has a custom WETH/USDC price path and, when TARVIX_CONFIG names a
data-source file, the market-data context."""

import kelvara
import kelvara._testing as testing
from kelvara import (MetricName, SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder, TokenMetadata,
                     TxRequest, Wallet)
from sim_support import actor

kelvara.activate_log()
ADDR = "0x52908400098527886E0F7030069857D2E4169EE7"
CAROL = "0x000000000000000000000000000000000000CA01"


class Note:
    """A payload object."""
    def __init__(self, n):
        self.n = n


class Book:
    """Takes the first request and refuses the second."""
    def __init__(self, fail_payload=False):
        self.fail_payload = fail_payload

    def id(self):
        return "book"

    def build_tx_payload(self, source, sender, payload):
        if self.fail_payload:
            raise ValueError("no payload")
        return TxRequest("book", "built", ADDR, payload)

    def execute_tx(self, clock, state, tx):
        state.get_parameters()
        state.get_wallet(state.actor_name_to_addr("alice"))
        state.insert_wallet(CAROL, Wallet({"ETH": 1}, {"ETH": TokenMetadata("Ether", "ETH", 18)}, [], "carol"))
        if tx.payload.n == 1:
            self.kept = state
        else:
            try:
                self.kept.get_parameters()  # the first call's view, whose lending has ended
            except BaseException as e:  # noqa: BLE001 - the refusal, whose class this program need not import
                assert str(e) == "Guard has been dropped and so the value is no longer available", e
        if tx.payload.n == 2:
            raise ValueError("bad")


class Clerk:
    """Sends a request at blocks 0 and 1, wants one metric, and fails at block 2."""
    def id(self):
        return "clerk"

    def initialize(self, registry):
        pass

    def consume(self, registry, clock):
        return [MetricName(registry, 'alice.all.wallet_holdings:{token="USDC"}')], None

    def next(self, clock, state, metrics):
        block = clock.current_block()
        if block == 2:
            raise ValueError("no more")
        return [TxRequest("book", "clerk", ADDR, Note(block + 1))], block + 1


time = SimulationTime.block_range(0, 4, False)
spot = SpotOracleBuilder("USDC")
spot.add_custom_process("WETH/USDC", [0, 4000000000], ["2000", "2000.5"])
b = SimulatorBuilder(time, SharedStateBuilder(spot))
b.set_observe_all_interval(0)
b.add_actor(actor("alice", USDC=10))
b.add_protocol(Book())
b.add_tx_generator(Clerk())
sim = b.build()
try:
    sim.run()
except Exception as failed:  # the generator's failure at block 2
    assert type(failed).__name__ == "SimulatorError", failed
else:
    raise AssertionError("the run should fail at block 2")

# The request of a payload, as the document road makes it of its protocols.
PAYLOAD = '{"name": "swap", "args": {"amount": 1, "path": [1, "x"]}}'
testing.protocol_build_tx_payload(Book(), PAYLOAD)
try:
    testing.protocol_build_tx_payload(Book(fail_payload=True), PAYLOAD)
except RuntimeError:
    pass
else:
    raise AssertionError("the payload should be refused")
