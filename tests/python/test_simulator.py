"""Simulator: iteration and its end, runs, the result of run_to_dict, protocol lookup, refused
re-entrant calls from callbacks, and the observations' Python form."""

import datetime
import decimal
import math
import re

import pytest

import kelvara
import kelvara._testing  # noqa: F401  (the test hooks: a module of their own)
from kelvara import SimulationTime, TxRequest
from sim_support import Recorder, Scripted, actor, builder, environment, raises_kelvara

START = datetime.datetime(2015, 7, 30, 15, 26, 13, tzinfo=datetime.timezone.utc)  # block 0 of the simulated chain


def simulator(blocks=20, interval=5, pool=False, actors=("alice",), protocols=(), generators=()):
    b = builder(blocks, interval, pool)
    handles = {name: b.add_actor(actor(name, USDC=1000, WETH=10)) for name in actors}
    for p in protocols:
        b.add_protocol(p)
    for g in generators:
        b.add_tx_generator(g)
    return b.build(), handles


def test_iteration_yields_each_observation_block_then_ends_for_good():
    sim, _ = simulator(blocks=20, interval=5)
    seen = list(sim)
    assert [o.block for o in seen] == [0, 5, 10, 15, 20]
    clock_times = [kelvara._testing.lend_clock(SimulationTime.block_range(0, 20, False), o.block,
                                               lambda c: c.current_time()) for o in seen]
    assert [o.time for o in seen] == clock_times
    assert seen[0].time == START and all(o.time.tzinfo is not None for o in seen)
    assert list(sim) == []
    with pytest.raises(StopIteration):
        next(sim)
    assert sim.run() is None and sim.run_with_gil() is None and sim.run_to_dict() == {}


def test_interval_zero_never_observes():
    sim, _ = simulator(interval=0)
    with pytest.raises(StopIteration):
        next(sim)
    sim2, _ = simulator(interval=0)
    assert sim2.run_to_dict() == {}


def test_run_to_dict_shape_and_continuation():
    sim, _ = simulator(blocks=20, interval=5, pool=True)
    first = next(sim)
    second = next(sim)
    assert (first.block, second.block) == (0, 5)
    result = sim.run_to_dict()
    assert result, "every metric observed from block 10 on"
    times = [int((START + datetime.timedelta(seconds=12 * b)).timestamp()) for b in (10, 15, 20)]
    for name, series in result.items():
        assert isinstance(name, str)
        assert list(series) == ["block_timestamps", "values"]
        assert series["block_timestamps"] == times
        assert all(type(t) is int for t in series["block_timestamps"])
        assert all(type(v) is float for v in series["values"])
    # the same names as the observations show, values as floats (NaN for an absent one)
    assert set(result) == set(first.observables)
    absent = [k for k, v in first.observables.items() if v is None]
    assert absent and all(math.isnan(result[k]["values"][0]) for k in absent)
    present = [k for k, v in second.observables.items() if v is not None]
    assert all(isinstance(second.observables[k], decimal.Decimal) for k in present)


def test_observation_repr_and_fresh_dicts():
    sim, _ = simulator(blocks=5, interval=5, pool=True)
    o = next(sim)
    text = repr(o)
    assert text.startswith("SingleStepObservables(block=0, time=2015-07-30T15:26:13Z, observables={'")
    for name, value in o.observables.items():
        assert f"'{name}': {'None' if value is None else value}" in text
    d = o.observables
    d.clear()
    assert o.observables, "each access gives a new dict"
    assert type(o).__doc__ == "mirror of [`simulator::SingleStepObservables`]"


ADDRESS = "0x" + "ab" * 20


def test_get_py_protocol_returns_the_very_object():
    py, by_address = Recorder("py"), Recorder(ADDRESS)
    sim, _ = simulator(pool=True, protocols=[py, by_address])
    assert sim.get_py_protocol("py") is py
    assert sim.get_py_protocol(ADDRESS.upper().replace("0X", "0x")) is by_address
    assert sim.get_py_protocol("unknown") is None
    assert sorted(sim.list_protocols()) == sorted(["py", ADDRESS, "pool"])


@pytest.mark.parametrize("text, error, message", [
    ("0x12", "ParseError", r"should be a valid crypto address"),
    ("1abc", "ParseError", None),
    ("pool", "DownCastProtocolError", r"^Can't downcast protocol: protocol is not a python protocol \?$"),
])
def test_get_py_protocol_errors(text, error, message):
    sim, _ = simulator(pool=True)
    with raises_kelvara(error, message):
        sim.get_py_protocol(text)
    with pytest.raises(TypeError, match="argument 'id'"):
        sim.get_py_protocol(5)


def test_collect_observables_is_not_implemented():
    sim, _ = simulator()
    with pytest.raises(TypeError, match="argument '_metrics'"):
        sim.collect_observables(["a"], 1)
    with pytest.raises(TypeError, match="argument '_metrics'"):
        sim.collect_observables("a", 1)
    with pytest.raises(OverflowError):
        sim.collect_observables([], -1)
    with pytest.raises(NotImplementedError, match="^not implemented$"):
        sim.collect_observables([], 1)


def test_calls_back_into_the_running_simulator_are_refused():
    holder = {}
    errors = []

    class Reentrant(Recorder):
        def execute_tx(self, clock, state, tx):
            for call in (holder["sim"].run, holder["sim"].list_protocols, lambda: next(holder["sim"])):
                try:
                    call()
                except RuntimeError as e:
                    errors.append(str(e))

    sim, handles = simulator(protocols=[Reentrant("py")])
    holder["sim"] = sim
    handles["alice"].submit_tx(TxRequest.new_random("py", "alice", None))
    next(sim)
    assert errors == ["Already borrowed", "Already mutably borrowed", "Already borrowed"]
    assert [o.block for o in sim] == [5, 10, 15, 20], "the simulator goes on normally"


def test_step_errors():
    def boom(clock):
        raise ValueError("generator failed")

    sim, _ = simulator(generators=[Scripted([boom])])
    # One failure is reported in its own text (not inside a list of debug forms); the traceback keeps its lines.
    with raises_kelvara("SimulatorError", r"(?s)^Error running simulator: Generic error: Error binding: ValueError: "
                                          r"generator failed\nTraceback"):
        next(sim)
    # Several failures are one generic error listing each failure's own text.
    sim_two, _ = simulator(generators=[Scripted([boom], "a"), Scripted([boom], "b")])
    with raises_kelvara("SimulatorError") as caught:
        next(sim_two)
    text = str(caught.value)
    assert text.startswith("Error running simulator: Generic error: Error binding: ValueError: generator failed\n")
    assert text.count("Generic error") == 1 and text.count("generator failed\nTraceback") == 2
    assert "\n; Error binding: ValueError: generator failed\n" in text
    sim2, _ = simulator(generators=[Scripted([boom])])
    with raises_kelvara("SimulatorRunError", r"^Error when running simulator: .*generator failed"):
        sim2.run_to_dict()
    sim3, _ = simulator(generators=[Scripted([boom])])
    with raises_kelvara("SimulatorError", r"generator failed"):
        sim3.run()


def test_simulator_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        kelvara.Simulator()
