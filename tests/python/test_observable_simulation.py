"""Observable Python protocols and generators in a simulation beside a native pool: their metrics
and the aggregation they feed appear in the run's results, and their failures stop the build or the
step."""

import json
import math

import pytest

from kelvara import ObservableDescription, TxRequest
from sim_support import actor, builder, raises_kelvara

# An own description: the actors' total fees and a protocol-level volume, over one token whitelist.
OWN = {
    "name": "PyAmm",
    "components": ["Whitelist<Token>"],
    "protocol_metrics": [{"symbol": "volume", "parameters": [{"name": "token", "type": "Option<Token>",
                                                              "optional_name": True}]}],
    "actor_metrics": [{"symbol": "total_fees"}],
}
OWN_YAML = """
name: PyAmm
components: [Whitelist<Token>]
protocol_metrics:
  - symbol: volume
    parameters: [{name: token, type: Option<Token>, optional_name: true}]
actor_metrics:
  - symbol: total_fees
"""

REGISTRATIONS = {
    "embedded Uniswap V3": (lambda r: r.add_uniswap_v3_protocol("pyamm", "WETH", "USDC"), "liquidity"),
    "yaml": (lambda r: r.add_yaml_protocol(OWN_YAML, "pyamm", [["WETH", "USDC"]]), "volume:{WETH}"),
    "json": (lambda r: r.add_json_protocol(json.dumps(OWN), "pyamm", [["WETH", "USDC"]]), "volume"),
    "singleton": (lambda r: r.add_json_protocol(json.dumps({**OWN, "singleton": "pyamm"}), "ignored", [["USDC"]]),
                  "volume:{USDC}"),
}


class PyAmmSide:
    """The observable side: reports every actor's fees (1.5 × block for the first actor, 3 × block for
    the second, ...) and one protocol-level metric, and routes the fees into the actors' totals."""

    def __init__(self, register, protocol_metric, values=None):
        self.register_fn = register
        self.protocol_metric = protocol_metric
        self.values = values
        self.asked = []
        self.kept_state = None

    def register(self, registration):
        self.register_fn(registration)

    def describe(self, registry):
        self.fees = {a: registry.str_to_metric(f"{a}.pyamm.total_fees") for a in sorted(registry.all_actors())}
        self.protocol = registry.str_to_metric(f"pyamm.{self.protocol_metric}")
        return ObservableDescription(["pyamm"], [], ["*.pyamm.total_fees -> *.all.total_fees"])

    def observe(self, requested, clock, state):
        self.asked.append(requested)
        self.kept_state = state
        block = clock.current_block()
        if self.values is not None:
            return self.values(self, block)
        out = {name: 1.5 * (i + 1) * block for i, name in enumerate(self.fees.values())}
        out[self.protocol] = block
        return out


class PyAmm(PyAmmSide):
    def id(self):
        return "pyamm"

    def build_tx_payload(self, *args):
        pass

    def execute_tx(self, *args):
        pass


class PyAmmGenerator(PyAmmSide):
    """The same side on a generator, which also tries the state its last observation kept."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.kept_use = []

    def id(self):
        return "pyamm_gen"

    def next(self, clock, state, metrics):
        if self.kept_state is not None:
            try:
                self.kept_state.list_wallets()
                self.kept_use.append(None)
            except Exception as e:  # noqa: BLE001 - the class is what is checked
                self.kept_use.append(type(e).__name__)
        return [], None


def run(observable, as_generator=False):
    """Alice provides liquidity to the native pool, bob swaps through it at the first two blocks;
    blocks 0 to 10, observed every 5."""
    b = builder(blocks=10, interval=5, pool=True)
    alice = b.add_actor(actor("alice", USDC=100_000, WETH=100))
    bob = b.add_actor(actor("bob", USDC=100_000, WETH=100))
    (b.add_tx_generator if as_generator else b.add_protocol)(observable)
    sim = b.build()
    alice.submit_tx(TxRequest.new_random("pool", "alice", {"name": "mint", "args": {
        "price_lower": 1000, "price_upper": 4000, "amount0": 10}}))
    bob.submit_tx(TxRequest.new_random("pool", "bob", {"name": "swap", "args": {"amount1_in": 20000}}))
    next(sim)
    bob.submit_tx(TxRequest.new_random("pool", "bob", {"name": "swap", "args": {"amount0_in": 3}}))
    return sim.run_to_dict()


CASES = [(name, False) for name in REGISTRATIONS] + [("embedded Uniswap V3", True)]


@pytest.mark.parametrize("registration, as_generator", CASES,
                         ids=[f"{n}{' (generator)' if g else ''}" for n, g in CASES])
def test_python_observable_beside_a_native_pool(registration, as_generator):
    register, protocol_metric = REGISTRATIONS[registration]
    observable = (PyAmmGenerator if as_generator else PyAmm)(register, protocol_metric)
    out = run(observable, as_generator)

    def values(metric):
        return out[metric]["values"]

    # The first observation (block 0) was taken by next(); the run gives blocks 5 and 10.
    assert values("alice.pyamm.total_fees") == [7.5, 15.0]
    assert values("bob.pyamm.total_fees") == [15.0, 30.0]
    protocol_key = next(k for k in out if k.startswith("pyamm.") and k != "pyamm.total_fees")
    assert values(protocol_key) == [5.0, 10.0]
    assert out["alice.pyamm.total_fees"]["block_timestamps"] == out["pool.total_fees"]["block_timestamps"]
    assert values("alice.pool.total_fees")[0] > 0  # alice earned fees in the native pool too
    for who in ("alice", "bob"):
        total = values(f"{who}.all.total_fees")
        parts = zip(values(f"{who}.pool.total_fees"), values(f"{who}.pyamm.total_fees"))
        assert total == pytest.approx([a + b for a, b in parts], rel=1e-12, abs=0)
    assert observable.asked == [None, None, None]  # every observation asks for everything
    if as_generator:
        assert observable.kept_use and set(observable.kept_use) == {"GuardDroppedError"}


def test_values_that_cannot_be_computed_do_not_stop_the_run():
    def values(side, block):
        fees = {5: float("inf"), 10: None}.get(block, 1)
        return {side.fees["alice"]: fees, side.fees["bob"]: float("nan"), side.protocol: 2}

    out = run(PyAmm(REGISTRATIONS["embedded Uniswap V3"][0], "liquidity", values))
    alice = out["alice.pyamm.total_fees"]["values"]
    assert len(alice) == 2 and all(math.isnan(v) for v in alice)
    assert all(math.isnan(v) for v in out["alice.all.total_fees"]["values"])  # a sum over a missing value
    assert out["pyamm.liquidity"]["values"] == [2.0, 2.0]


@pytest.mark.parametrize("make, error, message", [
    (lambda: PyAmm(lambda r: r.add_json_protocol("{", "pyamm", []), "volume"), "SimulatorBuildError", r"Error json: "),
    # The embedded CompoundV2 description registers "compound_v2", whatever the protocol's id.
    (lambda: PyAmm(lambda r: r.add_compound_v2_protocol(["cDAI"]), "total_cash:{cDAI}"), "SimulatorBuildError",
     r"trying to parse metric: alice.pyamm.total_fees: Unknown protocol pyamm\nTraceback"),
    (lambda: PyAmm(lambda r: 1 / 0, "volume"), "SimulatorBuildError",
     r"^Error when building simulator: Error binding: ZeroDivisionError: division by zero\nTraceback"),
    (lambda: PyAmm(REGISTRATIONS["json"][0], "volume:{DAI}"), "SimulatorBuildError",
     r"Symbol DAI is not allowed here"),
])
def test_failures_at_build(make, error, message):
    b = builder(blocks=10, interval=5, pool=True)
    b.add_actor(actor("alice"))
    b.add_protocol(make())
    with raises_kelvara(error, message):
        b.build()


def test_a_value_that_is_no_number_fails_the_step():
    side = PyAmm(REGISTRATIONS["embedded Uniswap V3"][0], "liquidity",
                 lambda s, block: {s.protocol: "many" if block == 5 else 1})
    b = builder(blocks=10, interval=5, pool=True)
    b.add_actor(actor("alice"))
    b.add_protocol(side)
    sim = b.build()
    next(sim)
    with raises_kelvara("SimulatorError", r"Error binding: ValueError: Invalid decimal: "):
        next(sim)
