"""Simulation time, the clock lent to callbacks and its time view, on the simulated chain (block n at
2015-07-30T15:26:13Z + 12 s·n) and through the private lender."""

import datetime as dt

import pytest

import kelvara
from kelvara import SimulationTime, _testing
from kelvara_errors import GuardDroppedError, SimulatorBuilderError, SimulatorError

UTC = dt.timezone.utc
ORIGIN = dt.datetime(2015, 7, 30, 15, 26, 13, tzinfo=UTC)


def at(seconds, micros=0):
    return ORIGIN + dt.timedelta(seconds=seconds, microseconds=micros)


def lend(time, block, fn):
    return _testing.lend_clock(time, block, fn)


def view():
    """The span lent in most tests: blocks 3 to 10 of the simulated chain."""
    return SimulationTime.block_range(3, 10, False)


@pytest.mark.parametrize(
    "make, start, stop",
    [
        (lambda: SimulationTime.block_range(5, 3, False), 5, 3),  # no ordering test
        (lambda: SimulationTime.block_range(0, 0, False), 0, 0),
        (lambda: SimulationTime.block_range(start_block=2**64 - 2, end_block=2**64 - 2, historical=False),
         2**64 - 2, 2**64 - 2),
        (lambda: SimulationTime.timestamp_range(at(12), at(24), False), 1, 2),
        (lambda: SimulationTime.timestamp_range(at(-100), at(-1), False), 0, 0),
        (lambda: SimulationTime.timestamp_range(at(11, 999_000), at(12), False), 0, 1),
        # a fixed zero offset equal to UTC is UTC
        (lambda: SimulationTime.timestamp_range(at(0).astimezone(dt.timezone(dt.timedelta(0))), at(36), False), 0, 3),
    ],
)
def test_constructors(make, start, stop):
    t = make()
    assert (t.start_block(), t.stop_block()) == (start, stop)
    assert type(t) is SimulationTime


TOKYO = dt.timezone(dt.timedelta(hours=9))


NEGATIVE = "can't convert negative int to unsigned"


# An argument's TypeError (a wrong type, a naive datetime) names its parameter, with the first error as
# its cause; the OverflowError of a block number out of range and the ValueError of a datetime in
# another time zone are the conversion's own, unchanged.
@pytest.mark.parametrize(
    "call, error, name, text",
    [
        (lambda: SimulationTime.block_range(-1, 3, False), OverflowError, None, NEGATIVE),
        (lambda: SimulationTime.block_range(0, 2**64, False), OverflowError, None, "int too big to convert"),
        (lambda: SimulationTime.block_range(0, 1.5, False), TypeError, "end_block",
         "'float' object cannot be interpreted as an integer"),
        (lambda: SimulationTime.block_range(0, 1, 1), TypeError,  # historical must be a bool
         "historical", "'int' object cannot be converted to 'bool'"),
        (lambda: SimulationTime.timestamp_range(at(0).replace(tzinfo=None), at(12), False), TypeError,
         "start_timestamp", "expected a datetime with non-None tzinfo"),
        (lambda: SimulationTime.timestamp_range(at(0), at(12).replace(tzinfo=None), False), TypeError,
         "end_timestamp", "expected a datetime with non-None tzinfo"),
        (lambda: SimulationTime.timestamp_range(at(0).astimezone(dt.timezone(dt.timedelta(hours=1))), at(12), False),
         ValueError, None, "expected datetime.timezone.utc"),
        (lambda: SimulationTime.timestamp_range(at(0), at(12).astimezone(TOKYO), False), ValueError, None,
         "expected datetime.timezone.utc"),
        (lambda: SimulationTime.timestamp_range("2015", at(12), False), TypeError, "start_timestamp",
         "'str' object cannot be converted to 'datetime'"),
        # the time view lent to a callback reads its arguments the same way
        (lambda: lend(view(), 3, lambda clock: clock.simulation_time().block_at(at(0).replace(tzinfo=None))),
         TypeError, "time", "expected a datetime with non-None tzinfo"),
        (lambda: lend(view(), 3, lambda clock: clock.simulation_time().block_at(at(0).astimezone(TOKYO))),
         ValueError, None, "expected datetime.timezone.utc"),
        (lambda: lend(view(), 3, lambda clock: clock.simulation_time().time_at(-1)), OverflowError, None, NEGATIVE),
        (lambda: lend(view(), 3, lambda clock: clock.simulation_time().block_at_timestamp(2**63)), OverflowError,
         None, "int too big to convert"),
    ],
)
def test_argument_errors(call, error, name, text):
    with pytest.raises(error) as info:
        call()
    if name is None:
        assert (type(info.value), str(info.value), info.value.__cause__) == (error, text, None)
    else:
        assert (type(info.value), str(info.value)) == (error, f"argument '{name}': {text}")
        assert (type(info.value.__cause__), str(info.value.__cause__)) == (error, text)


@pytest.mark.parametrize(
    "make",
    [lambda: SimulationTime.block_range(0, 5, True), lambda: SimulationTime.timestamp_range(at(0), at(60), True)],
)
def test_historical_without_a_data_source_configuration_is_a_builder_error(make):
    with pytest.raises(SimulatorBuilderError,
                       match="^Error when creating builder: Tarvix error: TARVIX_CONFIG environment variable not set$"):
        make()


def test_class_is_not_constructible_and_signatures():
    with pytest.raises(TypeError):
        SimulationTime()
    import inspect

    assert str(inspect.signature(SimulationTime.block_range)) == "(start_block, end_block, historical)"
    assert str(inspect.signature(SimulationTime.timestamp_range)) == "(start_timestamp, end_timestamp, historical)"
    assert SimulationTime.__doc__ is None
    for cls in (kelvara.SimulationClock, kelvara.RefSimulationTime):
        with pytest.raises(TypeError):
            cls()


def test_time_view_on_the_simulated_chain():
    def check(clock):
        r = clock.simulation_time()
        assert (r.start_block(), r.stop_block()) == (3, 10)
        assert r.time_at(0) == ORIGIN and r.time_at(0).tzinfo == UTC
        assert r.timestamp_at(0) == 1438269973
        assert r.time_at(100) == dt.datetime(2015, 7, 30, 15, 46, 13, tzinfo=UTC)
        assert r.time_at(block=2**31 - 1) == at(12 * (2**31 - 1))
        assert r.block_at(at(-1)) == 0
        assert r.block_at(at(11, 999_999)) == 0
        assert r.block_at(time=at(12)) == 1
        assert r.block_at_timestamp(1438269997) == 2
        assert r.block_at_timestamp(0) == 0
        assert (r.first_block(), r.first_time()) == (0, ORIGIN)
        assert r.start_time() == at(36)
        assert repr(r) == "SimulationTime { start_block: 3, stop_block: Some(10) }"
        # past the simulated chain: the engine's error, not a fallback instant
        for call in (lambda: r.time_at(2**31), lambda: r.timestamp_at(2**64 - 1)):
            with pytest.raises(SimulatorError, match=r"^Error running simulator: Block not found: \d+$"):
                call()
        with pytest.raises(SimulatorError, match=f"^Error running simulator: Invalid timestamp: {2**62}$"):
            r.block_at_timestamp(2**62)
        with pytest.raises(OverflowError):
            r.block_at_timestamp(2**63)
        return True

    assert lend(view(), 7, check)


@pytest.mark.parametrize(
    "block, previous, now, elapsed",
    [(0, 0, ORIGIN, -36), (3, 2, at(36), 0), (7, 6, at(84), 48)],
)
def test_clock(block, previous, now, elapsed):
    def check(clock):
        assert clock.current_block() == block
        assert clock.previous_observable_block() == previous
        assert clock.current_time() == now
        assert clock.elapsed_time() == dt.timedelta(seconds=elapsed)
        assert repr(clock) == f"SimulationClock {{ current_block: {block} }}"
        # clock_at shares the lending and is not compared with the span
        assert clock.simulation_time().clock_at(1).elapsed_time() == dt.timedelta(seconds=-24)
        return True

    assert lend(view(), block, check)


def test_clock_past_the_chain_reports_the_provider_failure():
    def check(clock):
        for call in (clock.current_time, clock.elapsed_time):
            with pytest.raises(SimulatorError, match="Block not found: 2147483648"):
                call()
        return True

    assert lend(view(), 2**31, check)
    start_beyond = SimulationTime.block_range(2**31, 2**31 + 5, False)
    with pytest.raises(SimulatorError, match="Block not found"):
        lend(start_beyond, 2**31, lambda c: c.simulation_time().start_time())


def test_views_kept_after_their_call():
    clock, ref = lend(view(), 7, lambda c: (c, c.simulation_time()))
    # the clock's own block stays readable; everything that reads the lent span refuses
    assert (clock.current_block(), clock.previous_observable_block(), repr(clock)) == (
        7, 6, "SimulationClock { current_block: 7 }")
    later = ref.clock_at(9)
    assert later.current_block() == 9
    calls = [clock.current_time, clock.elapsed_time, ref.stop_block, ref.start_block, ref.first_block,
             ref.first_time, ref.start_time, lambda: ref.time_at(1), lambda: ref.timestamp_at(1),
             lambda: ref.block_at(ORIGIN), lambda: ref.block_at_timestamp(0), lambda: repr(ref),
             later.current_time, lambda: clock.simulation_time().start_block()]
    for call in calls:
        with pytest.raises(GuardDroppedError, match="^Guard has been dropped and so the value is no longer available$"):
            call()
    # argument errors come first
    with pytest.raises(TypeError, match="argument 'block'"):
        ref.time_at("1")


def test_a_failing_callback_still_ends_the_lending():
    kept = []

    def fail(clock):
        kept.append(clock)
        raise KeyError("x")

    with pytest.raises(KeyError):
        lend(view(), 4, fail)
    with pytest.raises(GuardDroppedError):
        kept[0].current_time()


def test_the_span_is_copied_into_the_lending():
    t = view()
    lend(t, 4, lambda c: None)
    assert (t.start_block(), t.stop_block()) == (3, 10)  # reading consumers never take it
