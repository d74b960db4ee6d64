"""A short program as a user of the package writes it, fully annotated: a wallet, a Python
transaction generator, a Python protocol, a generator that is an observable as well, a simulator
built through the builders, a run and its series. test_stub.py type-checks it with `mypy --strict` against the installed stub, and runs it."""

from __future__ import annotations

import datetime
import decimal
import json
import pickle

import kelvara
from kelvara import (ActorBuilder, LPTokenUniv3, MetricName, MetricRegistry, Metrics, MutSharedState,
                     ObservableDescription, ObservableRegistration, RefSharedState, RevertibleSharedState,
                     SharedStateBuilder, SimulationClock, SimulationTime, Simulator, SimulatorBuilder,
                     SpotOracleBuilder, TokenMetadata, TxRequest, Wallet)

POOL = "eth_usdc"


class Rated(TokenMetadata):
    """Token metadata with a rate of its own, taken by its own `__new__`."""

    rate: float

    def __new__(cls, name: str, symbol: str, decimals: int, rate: float) -> Rated:
        obj = super().__new__(cls, name, symbol, decimals)
        obj.rate = rate
        return obj


def wallet() -> Wallet:
    position = LPTokenUniv3("1", -600, 600, 10**18, POOL, 0.0, 0.0, 0, 0)
    usd = Rated("USD Coin", "USDC", 6, 0.02)
    assert (usd.decimals, usd.rate) == (6, 0.02)
    w = Wallet({"USDC": 1_000, "WETH": decimal.Decimal("3")},
               {"USDC": usd, "WETH": TokenMetadata("Wrapped Ether", "WETH", 18)}, [position], "alice")
    w.transfer_to("USDC", 250, "deposit")
    if w.has_enough_balance(100, "USDC"):
        w.transfer_from("USDC", 100)
    usdc: int = w.get_balance_of("USDC")
    held: dict[str, int] = dict(w.holdings.items())
    assert held["USDC"] == usdc == 1_150
    assert w.holdings.get("DAI", 0) == 0
    assert [token.token_id for token in w.get_erc721_tokens()] == ["1"]
    copy: Wallet = pickle.loads(pickle.dumps(w))
    assert copy.get_balance_of("WETH") == 3
    return w


class Buyer:
    """A Python generator: one swap a block, sent from the actor `buyer`'s wallet."""

    def __init__(self) -> None:
        self.seen: list[int] = []

    def id(self) -> str:
        return "buyer_flow"

    def next(self, clock: SimulationClock, state: MutSharedState,
             metrics: Metrics) -> tuple[list[TxRequest], int]:
        block = clock.current_block()
        self.seen.append(block)
        now: datetime.datetime = clock.current_time()
        assert now.tzinfo is datetime.timezone.utc
        address = state.actor_name_to_addr("buyer")
        assert address is not None and state.get_wallet(address) is not None
        swap = TxRequest.new_random(POOL, "buyer", {"name": "swap", "args": {"amount1_in": 100.0}})
        swap.order = -1.0
        return [swap], block + 1


class TipJar:
    """A Python protocol: each request moves `payload` raw units of USDC from its sender into the jar."""

    def __init__(self) -> None:
        self.collected = 0

    def id(self) -> str:
        return "tip_jar"

    def build_tx_payload(self, source: str, sender: str, payload: int) -> TxRequest:
        return TxRequest("tip_jar", source, sender, payload)

    def execute_tx(self, clock: SimulationClock, state: RevertibleSharedState, tx: TxRequest) -> None:
        assert isinstance(tx.payload, int)
        wallet = state.get_wallet(tx.sender)
        assert wallet is not None
        wallet.transfer_from("USDC", tx.payload, "tip")
        state.insert_wallet(tx.sender, wallet)
        self.collected += tx.payload


class Tipper:
    """A Python generator that is an observable as well: it reports how many tips it sent."""

    def __init__(self) -> None:
        self.tips = 0
        self.count: MetricName | None = None

    def id(self) -> str:
        return "tipper"

    def next(self, clock: SimulationClock, state: MutSharedState,
             metrics: Metrics) -> tuple[list[TxRequest], int | None]:
        block = clock.current_block()
        self.tips += 1
        return [TxRequest.new_random("tip_jar", "buyer", 7)], (block + 1 if block < 20 else None)

    def register(self, registration: ObservableRegistration) -> None:
        description = {"name": "Tipper", "components": ["Whitelist<Token>"], "protocol_metrics": [{"symbol": "tips"}]}
        registration.add_json_protocol(json.dumps(description), "tipper", [["USDC"]])

    def describe(self, registry: MetricRegistry) -> ObservableDescription:
        self.count = registry.str_to_metric("tipper.tips")
        return ObservableDescription(["tipper"], [], [])

    def observe(self, requested: list[MetricName] | None, clock: SimulationClock,
                state: RefSharedState) -> dict[MetricName, int]:
        assert self.count is not None
        return {self.count: self.tips}


def fee_model() -> kelvara._fee_module.FeeModel:
    # The classes of a submodule are named in annotations through its private type (for type
    # checkers only: annotations are not evaluated here).
    return kelvara.fee.FeeModel.constant(0.5)


def simulator(generator: Buyer, jar: TipJar | None = None) -> Simulator:
    time = SimulationTime.block_range(0, 20, False)
    spot = SpotOracleBuilder("USDC")
    spot.add_gbm_process(7, time, "WETH/USDC", 2_000.0, 0.0, 0.5)
    shared = SharedStateBuilder(spot)
    factory = kelvara.implementations.UniswapV3NativeFactory()
    pool, generators = factory.build(POOL, time, shared, {"Custom": {
        "symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
        "initial_balance": {"amount": 500, "unit": "token0"}, "decimals0": 18, "decimals1": 6}})
    builder = SimulatorBuilder(time, shared)
    builder.add_protocol(pool)
    builder.add_tx_generators(generators)
    builder.add_actor(ActorBuilder("buyer").with_balance("WETH", 1_000).with_balance("USDC", 1_000_000))
    builder.add_tx_generator(generator)
    if jar is not None:
        builder.add_protocols([jar])
        builder.add_tx_generators([Tipper()])
    builder.set_fee_model(POOL, fee_model())
    spread = kelvara.execution_cost.SpreadEstimator.fixed(5.0)
    estimator = kelvara.execution_cost.NaiveSlippageEstimator(
        kelvara.execution_cost.VolatilityEstimator.constant(0.01), spread=spread)
    builder.set_execution_cost(POOL, kelvara.execution_cost.ExecutionCostModel.uniswap_naive(estimator, True))
    builder.set_observe_all_interval(5)
    builder.with_rng_seed(7)
    return builder.build()


# The data provider's result classes are in no module at run time: annotations name them (postponed,
# so never evaluated).
def token_line(info: kelvara.TokenInfo | None) -> str:
    return "unknown" if info is None else f"{info.symbol}: {info.decimals} decimals"


def block_frame(blocks: kelvara.BlockInfoColumns) -> dict[str, list[object]]:
    return {name: list(values) for name, values in blocks.move_as_dict().items()}


def main() -> list[float]:
    wallet()
    generator = Buyer()
    blocks: list[int] = []
    for step in simulator(generator):
        blocks.append(step.block)
        price: decimal.Decimal | None = step.observables.get(f"{POOL}.dex_spot")
        assert price is None or price > 0
    assert blocks == [0, 5, 10, 15, 20] and generator.seen == list(range(21))
    jar = TipJar()
    results = simulator(Buyer(), jar).run_to_dict()
    prices: list[float] = results[f"{POOL}.dex_spot"]["values"]
    times: list[int] = results[f"{POOL}.dex_spot"]["block_timestamps"]
    assert len(times) == len(prices) == 5 and times == sorted(times)
    assert jar.collected == 21 * 7  # one tip a block
    assert results["tipper.tips"]["values"][-1] > 0  # the observable's own metric
    returns = kelvara.risk_metrics.returns(prices)
    assert len(returns) == len(prices) - 1
    assert token_line(None) == "unknown"
    assert kelvara.version() == "0.7.2"
    return returns


if __name__ == "__main__":
    print(main())
