"""SimulatorBuilder, ActorBuilder and ActorHandle: what each call takes and refuses, that a refused call
changes and consumes nothing but what it had already taken (so the user can correct it and retry), and how
handles reach the actors."""

import decimal
import re
import inspect

import pytest

import kelvara
from kelvara import ActorBuilder, SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder, TxRequest
from kelvara_errors import SimulatorBuilderError
from sim_support import POOL_CONFIG, Recorder, Scripted, actor, builder, environment, raises_kelvara

NOT_INITIALIZED = r"^Error when creating builder: Builder not properly initialized\.$"


# ---- construction: what is consumed ---------------------------------------------------------------------

TAKEN_TIME = r"^Error when creating builder: Uninitialized SimulationTime$"
TAKEN_SHARED = r"^Error when creating builder: Uninitialized or already taken BuilderSharedState$"
TAKEN_SPOT = r"^Uninitialized or already taken SpotOracleBuilder$"


def taken(kind):
    """A time, shared-state builder or spot-oracle builder whose value a consumer has taken."""
    if kind == "spot":
        spot = SpotOracleBuilder("USDC")
        SharedStateBuilder(spot)
        return spot
    time, shared = environment()
    SimulatorBuilder(time, shared)
    return time if kind == "time" else shared


def is_taken(kind, obj):
    try:
        if kind == "time":
            obj.start_block()
        elif kind == "shared":
            SimulatorBuilder(SimulationTime.block_range(0, 1, False), obj)
        else:
            obj.numeraire  # noqa: B018 - the read is the probe
    except (ValueError, SimulatorBuilderError) as e:
        assert re.search({"time": TAKEN_TIME, "shared": TAKEN_SHARED, "spot": TAKEN_SPOT}[kind], str(e)), str(e)
        return True
    return False


FACTORY = kelvara.implementations.UniswapV3NativeFactory()


@pytest.mark.parametrize("call, before, error, message, after", [
    # the simulator builder takes the time, then the shared-state builder
    (lambda t, s, o: SimulatorBuilder(t, s), {"shared"}, "SimulatorBuilderError", TAKEN_SHARED, {"time", "shared"}),
    (lambda t, s, o: SimulatorBuilder(simulation_time=t, builder_shared_state=s), {"time"}, "SimulatorBuilderError",
     TAKEN_TIME, {"time"}),
    (lambda t, s, o: SimulatorBuilder(t, s), {"time", "shared"}, "SimulatorBuilderError", TAKEN_TIME,
     {"time", "shared"}),
    # the factory reads both in place: time first
    (lambda t, s, o: FACTORY.build("pool", t, s, POOL_CONFIG), {"shared"}, "SimulatorBuilderError", TAKEN_SHARED,
     {"shared"}),
    (lambda t, s, o: FACTORY.build("pool", t, s, POOL_CONFIG), {"time", "shared"}, "SimulatorBuilderError",
     TAKEN_TIME, {"time", "shared"}),
    (lambda t, s, o: FACTORY.build_from_config(t, s, {}), {"shared"}, "SimulatorBuilderError", TAKEN_SHARED,
     {"shared"}),
    (lambda t, s, o: FACTORY.build_from_config(t, s, {}), {"time"}, "SimulatorBuilderError", TAKEN_TIME, {"time"}),
    # the shared-state builder takes the spot-oracle builder
    (lambda t, s, o: SharedStateBuilder(o), {"spot"}, "ValueError", TAKEN_SPOT, {"spot"}),
    # the spot-oracle builder's methods read the time in place, before looking into the builder
    (lambda t, s, o: o.add_gbm_process(1, t, "WETH/USDC", 2000.0, 0.0, 0.5), {"time", "spot"},
     "SimulatorBuilderError", TAKEN_TIME, {"time", "spot"}),
    (lambda t, s, o: o.add_ou_process(1, t, "WETH/USDC", 2000.0, 0.0, 0.5), {"spot"}, "ValueError", TAKEN_SPOT,
     {"spot"}),
    (lambda t, s, o: o.add_wgn_process(1, t, "WETH/USDC", 2000.0, 0.0, 0.5), {"time"}, "SimulatorBuilderError",
     TAKEN_TIME, {"time"}),
    (lambda t, s, o: o.with_config(t, None), {"time", "spot"}, "SimulatorBuilderError", TAKEN_TIME,
     {"time", "spot"}),
    (lambda t, s, o: o.with_config(t, None), {"spot"}, "ValueError", TAKEN_SPOT, {"spot"}),
    (lambda t, s, o: o.add_historical_process("WETH/USDC", t), {"time"}, "SimulatorBuilderError", TAKEN_TIME,
     {"time"}),
], ids=["builder-shared-taken", "builder-time-taken", "builder-both-taken", "factory-build-shared-taken",
        "factory-build-both-taken", "factory-config-shared-taken", "factory-config-time-taken",
        "shared-state-builder-spot-taken", "gbm-both-taken", "ou-spot-taken", "wgn-time-taken",
        "with-config-both-taken", "with-config-spot-taken", "historical-time-taken"])
def test_what_a_refused_call_has_taken(call, before, error, message, after):
    time = taken("time") if "time" in before else SimulationTime.block_range(0, 20, False)
    shared = taken("shared") if "shared" in before else environment()[1]
    spot = taken("spot") if "spot" in before else SpotOracleBuilder("USDC")
    if error == "ValueError":
        with pytest.raises(ValueError, match=message):
            call(time, shared, spot)
    else:
        with raises_kelvara(error, message):
            call(time, shared, spot)
    assert {kind for kind, obj in (("time", time), ("shared", shared), ("spot", spot)) if is_taken(kind, obj)} == after


def test_constructor_takes_both_values_and_refuses_bad_arguments_first():
    time, shared = environment()
    SimulatorBuilder(time, shared)
    with raises_kelvara("SimulatorBuilderError", TAKEN_TIME):
        SimulatorBuilder(time, environment()[1])
    with raises_kelvara("SimulatorBuilderError", TAKEN_SHARED):
        SimulatorBuilder(environment()[0], shared)
    fresh_time = environment()[0]
    with pytest.raises(TypeError, match="argument 'builder_shared_state'"):
        SimulatorBuilder(fresh_time, None)
    SimulatorBuilder(fresh_time, environment()[1]).build()  # an argument error takes nothing


def test_factory_refusals_consume_nothing():
    factory = kelvara.implementations.UniswapV3NativeFactory()
    time, shared = environment()
    with raises_kelvara("PyConvertError"):
        factory.build("pool", time, shared, "Custom")
    SimulatorBuilder(time, shared).build()


# ---- build: once, and a refused build keeps the builder -------------------------------------------------

def test_build_once_then_every_call_refused_after_the_objects_id():
    b = builder()
    b.build()
    with raises_kelvara("SimulatorBuilderError", NOT_INITIALIZED):
        b.build()
    p = Recorder()
    with raises_kelvara("SimulatorBuilderError", NOT_INITIALIZED):
        b.add_protocol(p)
    assert p.id_calls == 1
    for call in (lambda: b.with_rng_seed(1), lambda: b.set_observe_all_interval(1),
                 lambda: b.add_actor(actor("zed")), lambda: b.add_tx_generators([])):
        with raises_kelvara("SimulatorBuilderError", NOT_INITIALIZED):
            call()


def test_refused_build_leaves_the_builder_to_be_corrected():
    class FailsOnce(Scripted):
        failures = 1

        def initialize(self, registry):
            if self.failures:
                self.failures -= 1
                raise RuntimeError("not ready yet")

        def consume(self, registry, clock):
            return [], None

    b = builder()
    handle = b.add_actor(actor("alice", USDC=5))
    b.add_tx_generator(FailsOnce([]))
    with raises_kelvara("SimulatorBuildError", r"^Error when building simulator: .*not ready yet"):
        b.build()
    handle.submit_tx(TxRequest.new_random("py", "alice", None))
    sim = b.build()  # the same builder, now building
    assert [o.block for o in sim][:1] == [0]
    assert handle.pending_tx_count() == 0, "the handle reaches the actor of the simulator built"


def test_duplicate_protocol_ids_fail_at_build():
    b = builder()
    b.add_protocol(Recorder("same"))
    b.add_protocol(Recorder("same"))
    with raises_kelvara("SimulatorBuildError", r"Protocol same already exists"):
        b.build()
    with raises_kelvara("SimulatorBuildError", r"Protocol same already exists"):
        b.build()


# ---- actors --------------------------------------------------------------------------------------------------

def test_actor_refusals_leave_the_builder_usable():
    b = builder()
    b.add_actor(actor("alice", USDC=1))
    with raises_kelvara("SimulatorBuilderError", r"^Error when creating builder: Actor already exists alice$"):
        b.add_actor(actor("alice"))
    with raises_kelvara("SimulatorBuilderError", r"Unknown token symbol XYZ"):
        b.add_actor(actor("bob", XYZ=1))
    b.add_actor(actor("bob", USDC=2))
    b.build()


@pytest.mark.parametrize("metric, reason", [
    ("alice.all.nonsense", "Error parsing field: Unknown field nonsense"),
    # an invalid option keeps its reason, and no level of the chain is repeated
    ("alice.all.wallet_holdings:{WBTC}", "Error parsing field: Error in option token:: Symbol WBTC is not allowed here"),
    ('alice.all.wallet_holdings:{token="A/B"}',
     r'Error parsing field: Error in option token:: \[0\]: does not match pattern /\^\[\^/\]\+\$/ \(found "A/B"\)'),
])
def test_unresolved_metric_fails_the_build_not_the_actor(metric, reason):
    b = builder()
    b.add_actor(ActorBuilder("alice").require_metric(metric))
    with raises_kelvara("SimulatorBuildError",
                        "^Error when building simulator: Failed to parse metric '" + re.escape(metric) + "': " + reason + "$"):
        b.build()


@pytest.mark.parametrize("amount, text", [(100, "100"), (0.1, "0.1"), (decimal.Decimal("1.50"), "1.50"), ("2", "2"),
                                          (0, "0"), (2**70, "1180591620717411303424")])
def test_with_balance_amounts(amount, text):
    a = ActorBuilder("alice")
    assert a.with_balance("USDC", 7).with_balance("USDC", amount) is a
    assert a.get_wallet() == {"USDC": decimal.Decimal(text)}
    assert str(a.get_wallet()["USDC"]) == text


@pytest.mark.parametrize("token, amount, error, message", [
    ("USDC", -1, ValueError, "at least 0, got -1"),
    ("USDC", "-0.5", ValueError, "at least 0"),
    ("USDC", float("nan"), ValueError, None),
    ("USDC", "abc", ValueError, None),
    ("a/b", 1, "PyWalletError", r"^wallet: TokenSymbol conversion error: a/b$"),
    ("", 1, "PyWalletError", r"^wallet: TokenSymbol conversion error: $"),
    (1, 1, TypeError, "argument 'token'"),
])
def test_with_balance_refusals_change_nothing(token, amount, error, message):
    a = ActorBuilder("alice").with_balance("WETH", 2).require_metric("m")
    if isinstance(error, str):
        with raises_kelvara(error, message):
            a.with_balance(token, amount)
    else:
        with pytest.raises(error, match=message):
            a.with_balance(token, amount)
    assert a.get_wallet() == {"WETH": 2}


def test_actor_builder_names_and_metrics():
    with raises_kelvara("PyWalletError", r"^wallet: Identifier conversion error: 1abc$"):
        ActorBuilder("1abc")
    a = ActorBuilder(name="alice")
    assert a.get_name() == "alice" and a.get_wallet() == {}
    assert a.require_metrics(["a", "b"]) is a and a.require_metric("a") is a
    with pytest.raises(TypeError, match="a str is not accepted where a sequence is expected"):
        a.require_metrics("abc")
    with pytest.raises(TypeError, match="argument 'metrics'"):
        a.require_metrics(["c", 1])
    assert str(inspect.signature(ActorBuilder.with_balance)) == "(self, /, token, amount)"


def test_actor_builder_is_copied_when_added():
    b = builder(blocks=5, interval=5)
    a = ActorBuilder("alice").with_balance("USDC", 10)
    b.add_actor(a)
    a.with_balance("USDC", 99)
    sim = b.build()
    first = next(sim)
    assert first.observables['alice.all.wallet_holdings:{token="USDC"}'] == 10


# ---- settings --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("call, error, match", [
    (lambda b: b.set_observe_all_interval(-1), OverflowError, None),
    (lambda b: b.with_rng_seed(2**64), OverflowError, None),
    (lambda b: b.set_collect_all_observables(1), TypeError, "argument 'collect'"),
    (lambda b: b.add_protocols("abc"), TypeError, "a str is not accepted where a sequence is expected"),
    (lambda b: b.add_tx_generators(5), TypeError, "argument 'tx_gens'"),
    (lambda b: b.add_actor("alice"), TypeError, "argument 'actor'"),
])
def test_argument_errors(call, error, match):
    b = builder()
    with pytest.raises(error, match=match):
        call(b)
    b.build()


def test_add_protocols_all_or_nothing():
    b = builder()

    class NoExecute:
        id = "x"

        def build_tx_payload(self):
            pass

    with raises_kelvara("BindingError"):
        b.add_protocols([Recorder("first"), NoExecute()])
    b.add_protocols([])
    b.add_protocols((Recorder("second"),))
    assert b.build().list_protocols() == ["second"]


def test_collect_flag_and_interval():
    b = builder(blocks=4, interval=2)
    b.set_collect_all_observables(True)
    b.set_observe_all_interval(0)
    b.with_rng_seed(2**64 - 1)
    assert list(b.build()) == []


# ---- handles ---------------------------------------------------------------------------------------------------

def test_handles_feed_their_actor_in_submission_order():
    py = Recorder()
    b = builder(blocks=10, interval=5)
    b.add_protocol(py)
    alice = b.add_actor(actor("alice"))
    bob = b.add_actor(actor("bob"))
    assert (alice.get_name(), bob.get_name()) == ("alice", "bob")
    alice.submit_txs([TxRequest.new_random("py", "alice", i) for i in range(3)])  # before build: at the start block
    sim = b.build()
    assert alice.pending_tx_count() == 3
    next(sim)
    assert alice.pending_tx_count() == 0
    bob.submit_tx(TxRequest.new_random("py", "bob", "b"))
    alice.submit_tx(TxRequest.new_random("py", "alice", "a"))
    next(sim)
    # one actor's requests in submission order; actors in the order they were added
    assert [(block, payload) for block, _, payload in py.seen] == [(0, 0), (0, 1), (0, 2), (1, "a"), (1, "b")]
    assert py.seen[4][1] == TxRequest.new_random("py", "bob", None).sender
    with pytest.raises(TypeError):
        kelvara.ActorHandle()


def test_handle_outlives_its_simulator():
    b = builder()
    h = b.add_actor(actor("alice"))
    sim = b.build()
    del sim
    for n in (1, 2):
        assert h.submit_tx(TxRequest.new_random("py", "alice", None)) is None
        assert h.pending_tx_count() == n


def test_builder_is_bound_to_its_thread():
    import threading
    b = builder()
    errors = []

    def other():
        try:
            b.with_rng_seed(1)
        except BaseException as e:  # noqa: BLE001 - an internal failure is no Exception
            errors.append((isinstance(e, Exception), str(e)))

    t = threading.Thread(target=other)
    t.start()
    t.join()
    [(ordinary, text)] = errors
    assert not ordinary
    assert "kelvara::simulator_builder::PySimulatorBuilder is unsendable, but sent to another thread" in text
    b.build()
