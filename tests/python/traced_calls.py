"""Calls every traced method of the module once: run with KELVARA_LOG=trace, each call logs its
TRACE `return` event (test_trace_events.py)."""

import datetime as dt
import json

import kelvara
from kelvara import (ActorBuilder, ObservableDescription, SharedStateBuilder, SimulationTime, SimulatorBuilder,
                     SimulatorConfig, SpotOracleBuilder, TxRequest, Wallet)
from kelvara import execution_cost as ec, fee

kelvara.activate_log()
UTC = dt.timezone.utc
ADDR = "0x52908400098527886E0F7030069857D2E4169EE7"
POOL = {"Custom": {"symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
                   "initial_balance": {"amount": 100, "unit": "token0"}, "decimals0": 18, "decimals1": 6}}
DOC = {"version": "1.0.0",
       "common": {"block_number_start": 10, "block_number_end": 14, "numeraire": "USDC", "block_step_metrics": 1,
                  "mandatory_tokens": ["USDC"], "gas_fee_ccy": "USDC", "gas_fee": "1.50"},
       "spot": {"spot_list": [{"name": "WETH/USDC", "custom": {"timestamps": [0, 4000000000], "path": ["2000", "2000"]}}]},
       "simulation_environment": {"seed": 1, "protocols_to_simulate": {"uniswap_v3": {"initial_state": {"custom_state": {
           "pools": [dict(POOL["Custom"], pool_name="pool")]}}}}},
       "actors": []}


def wallet(eth):
    return Wallet({"ETH": eth}, {"ETH": kelvara.TokenMetadata("Ether", "ETH", 18)}, [], "carol")


def read(state):
    """Every reading method of a shared-state view."""
    state.get_parameters()
    state.list_wallets()
    state.actor_name_to_addr("alice")
    state.get_wallet(ADDR)


class Book:
    """An observable Python protocol: reads its view at each request and observation, and stores a
    wallet through it."""
    def id(self):
        return "book"

    def build_tx_payload(self, source, sender, payload):
        return TxRequest("book", source, sender, payload)

    def execute_tx(self, clock, state, tx):
        read(state)
        state.insert_wallet(ADDR, wallet(1))

    def register(self, registration):
        registration.add_uniswap_v3_protocol("book", "WETH", "USDC")

    def describe(self, registry):
        self.names = {"book.total_fees": registry.str_to_metric("book.total_fees")}
        return ObservableDescription(["book"], [], [])

    def observe(self, requested, clock, state):
        read(state)
        return {self.names["book.total_fees"]: 1.5}


class Clerk:
    """A Python generator: reads its clock and its view at every block, stores a wallet through it,
    and sends one request at its first block."""
    def __init__(self):
        self.sent = False

    def id(self):
        return "clerk"

    def next(self, clock, state, metrics):
        span = clock.simulation_time()
        for call in (clock.elapsed_time, clock.current_block, clock.previous_observable_block, clock.current_time,
                     span.start_block, span.start_time, span.stop_block, span.first_block, span.first_time):
            call()
        span.block_at(span.time_at(2))
        span.block_at_timestamp(span.timestamp_at(2))
        span.clock_at(3)
        read(state)
        state.insert_wallet(ADDR, wallet(2))
        state.ensure_loaded_for_block(clock)
        if self.sent:
            return [], None
        self.sent = True
        return [TxRequest("book", "clerk", ADDR, {"name": "note", "args": {}})], None


# The document road.
SimulatorConfig.from_yaml(json.dumps(DOC)).build()
config = SimulatorConfig.from_json(json.dumps(DOC))
config.build()

# The builder road: every method of the builder.
span = SimulationTime.timestamp_range(dt.datetime(2020, 1, 1, tzinfo=UTC), dt.datetime(2020, 1, 1, 0, 1, tzinfo=UTC), False)
time = SimulationTime.block_range(0, 6, False)
for call in (span.start_block, span.stop_block, time.start_block, time.stop_block):
    call()
spot = SpotOracleBuilder("USDC")
spot.add_gbm_process(3, time, "WETH/USDC", 2000.0, 0.0, 0.5)
shared = SharedStateBuilder(spot)
factory = kelvara.implementations.UniswapV3NativeFactory()
pool, generators = factory.build("pool", time, shared, POOL)
pools, more = factory.build_from_config(time, shared, {"initial_state": {"custom_state": {"pools": [
    dict(POOL["Custom"], pool_name="other")]}}})
builder = SimulatorBuilder(time, shared)
builder.add_protocol_with_cost_model(pool, ec.ExecutionCostModel.uniswap_naive(
    ec.NaiveSlippageEstimator(ec.VolatilityEstimator.constant(0.6), noise_sigma=0.002), True))
builder.add_protocols(pools)
builder.add_protocol(Book())
builder.add_tx_generator(Clerk())
builder.add_tx_generators(generators + more)
builder.set_fee_model("pool", fee.FeeModel.constant(0.25, "USDC"))
builder.set_execution_cost("other", ec.ExecutionCostModel.uniswap_naive(
    ec.NaiveSlippageEstimator(ec.VolatilityEstimator.constant(0.6), noise_sigma=0.002), True))
builder.with_rng_seed(3)
builder.set_observe_all_interval(1)
builder.set_collect_all_observables(True)
alice = builder.add_actor(ActorBuilder("alice").with_balance("WETH", 10).with_balance("USDC", 20_000))
sim = builder.build()

# The simulator and an actor's handle; orders outside the plain range of the debug form.
first = TxRequest.new_random("book", "alice", {"name": "a", "args": {}})
first.order = 1e-7
alice.submit_tx(first)
second = TxRequest.new_random("book", "alice", {"name": "b", "args": {}})
second.order = 2.5e16
alice.submit_txs([second])
alice.pending_tx_count()
sim.list_protocols()
sim.get_py_protocol("book")
copy = kelvara.Simulator.from_json(sim.to_json())
sim.run()
copy.run_with_gil()
try:
    kelvara.test_common.assert_protocol_native(copy, {"sqrt_price_x96": "0", "liquidity": "0", "tick": "0"})
except AssertionError:
    pass
