"""The spot-oracle builder and the shared-state builder: conversions, the order of their checks, the
taken state, and failed calls that consume nothing."""

import decimal
import inspect

import pytest

import kelvara
import kelvara._testing  # noqa: F401  (the test hooks: a module of their own)
from kelvara import SharedStateBuilder, SimulationTime, SpotOracleBuilder
from kelvara_errors import SimulatorBuilderError

TAKEN = "^Uninitialized or already taken SpotOracleBuilder$"


@pytest.fixture
def time():
    return SimulationTime.block_range(1, 20, False)


def taken_builder():
    b = SpotOracleBuilder("USDC")
    SharedStateBuilder(b)
    return b


def test_numeraire_and_mandatory_tokens():
    b = SpotOracleBuilder("USDC")
    assert b.numeraire == "USDC"
    assert b.mandatory_tokens() == set()
    assert SpotOracleBuilder(numeraire="DAI").numeraire == "DAI"
    assert inspect.signature(SpotOracleBuilder).parameters.keys() == {"numeraire"}
    assert SpotOracleBuilder.__doc__ == "mirror of [`simulator::SpotOracleBuilder`]"
    with pytest.raises(AttributeError):
        b.numeraire = "DAI"


@pytest.mark.parametrize("numeraire", ["", "ETH/USDC"])
def test_invalid_numeraire_is_a_value_error(numeraire):
    with pytest.raises(ValueError, match="invalid numeraire"):
        SpotOracleBuilder(numeraire)


@pytest.mark.parametrize("add", ["add_gbm_process", "add_wgn_process", "add_ou_process"])
def test_stochastic_processes_offline(time, add):
    b = SpotOracleBuilder("USDC")
    assert getattr(b, add)(1, time, "ETH/USDC", 2000.0, 0.05, 0.6) is None
    assert getattr(b, add)(seed=2**64 - 1, time=time, pair="DAI/USDC", s0=1, mean=decimal.Decimal("0.5"), vol=0.1) is None
    with pytest.raises(OverflowError):
        getattr(b, add)(-1, time, "BTC/USDC", 1.0, 0.1, 0.1)
    with pytest.raises(TypeError, match="argument 'time'"):
        getattr(b, add)(1, None, "BTC/USDC", 1.0, 0.1, 0.1)
    with pytest.raises(TypeError, match="argument 'vol'"):
        getattr(b, add)(1, time, "BTC/USDC", 1.0, 0.1, "x")


@pytest.mark.parametrize(
    "pair, text",
    [
        ("ETH", "ETH is not a valid token pair"),
        ("ETH/ETH", "Tokens in token pair ETH/ETH cannot be the same"),
    ],
)
def test_pair_errors(time, pair, text):
    with pytest.raises(SimulatorBuilderError, match=f"^Error when creating builder: {text}"):
        SpotOracleBuilder("USDC").add_gbm_process(1, time, pair, 1.0, 0.1, 0.1)


def taken_time():
    """A SimulationTime whose range a SimulatorBuilder has taken."""
    t = SimulationTime.block_range(1, 2, False)
    kelvara.SimulatorBuilder(t, SharedStateBuilder(SpotOracleBuilder("USDC")))
    return t


UNINITIALIZED_TIME = "^Error when creating builder: Uninitialized SimulationTime$"


@pytest.mark.parametrize("call, error, message", [
    # the time is checked before the builder's own state
    (lambda b, t: b.add_gbm_process(1, t, "ETH/USDC", 1.0, 0.1, 0.1), SimulatorBuilderError, UNINITIALIZED_TIME),
    (lambda b, t: b.add_wgn_process(1, t, "ETH/USDC", 1.0, 0.1, 0.1), SimulatorBuilderError, UNINITIALIZED_TIME),
    (lambda b, t: b.add_ou_process(1, t, "ETH/USDC", 1.0, 0.1, 0.1), SimulatorBuilderError, UNINITIALIZED_TIME),
    (lambda b, t: b.add_historical_process("ETH/USDC", t), SimulatorBuilderError, UNINITIALIZED_TIME),
    (lambda b, t: b.with_config(t, None), SimulatorBuilderError, UNINITIALIZED_TIME),
    (lambda b, t: b.with_config(t, 5), SimulatorBuilderError, UNINITIALIZED_TIME),  # the time before the list
    # with a time in hand, with_config reads its spot list before it looks at the builder
    (lambda b, t: b.with_config(SimulationTime.block_range(1, 20, False), 5), Exception,
     "^Error PyConvert: 'int' object cannot be converted to 'Mapping'$"),
    (lambda b, t: b.with_config(SimulationTime.block_range(1, 20, False), {"spot_list": [{"name": "ETH/USDC", "wgn": {
        "s0": 1, "mean": -1, "vol": 0.1}}]}), SimulatorBuilderError, "negative values$"),
    (lambda b, t: b.add_custom_process("ETH/USDC", [2**40], [1]), SimulatorBuilderError, "lies outside the years"),
    # and only then the builder
    (lambda b, t: b.with_config(SimulationTime.block_range(1, 20, False), None), ValueError, TAKEN),
    (lambda b, t: b.with_config(SimulationTime.block_range(1, 20, False), {"spot_list": []}), ValueError, TAKEN),
])
def test_check_order_time_and_config_before_the_taken_builder(call, error, message):
    b = taken_builder()
    with pytest.raises(error, match=message):
        call(b, taken_time())


def test_check_order_pair_then_time_then_builder(time):
    kept = taken_time()
    b = taken_builder()
    with pytest.raises(SimulatorBuilderError, match="is not a valid token pair"):
        b.add_ou_process(1, kept, "ETH", 1.0, 0.1, 0.1)
    with pytest.raises(SimulatorBuilderError, match="is not a valid token pair"):
        b.add_custom_process("ETH", [0], [1])
    for call in (
        lambda: b.add_ou_process(1, time, "ETH/USDC", 1.0, 0.1, 0.1),
        lambda: b.add_custom_process("ETH/USDC", [0], [1]),
        lambda: b.with_config(time, None),
        lambda: b.mandatory_tokens(),
        lambda: b.numeraire,
        lambda: SharedStateBuilder(b),
    ):
        with pytest.raises(ValueError, match=TAKEN):
            call()


PROCESS_ERROR = {"gbm": "GBM process config calibrated error", "wgn": "WGN process config calibrated error",
                 "ou": "OU process config error"}


@pytest.mark.parametrize(
    "kind, s0, mean, vol, error",
    [
        ("gbm", 1.0, -0.3, 0.2, None),  # a negative drift is a drift
        ("wgn", 1.0, -0.3, 0.2, "negative values"),  # a negative price level is not
        ("wgn", 1.0, 0.0, 0.2, None),
        ("gbm", -1.0, 0.1, 0.2, "negative values"),
        ("wgn", -1.0, 0.1, 0.2, "negative values"),
        ("wgn", 1.0, 0.1, -0.2, "negative values"),
        ("gbm", float("nan"), 0.1, 0.2, "non-finite values"),
        ("wgn", 1.0, float("inf"), 0.2, "non-finite values"),
        ("gbm", 1.0, 0.1, float("-inf"), "non-finite values"),
        ("ou", -1.0, -2.0, -3.0, None),  # any sign
        ("ou", float("nan"), 0.1, 0.2, "non-finite values"),
        ("ou", 1.0, float("inf"), 0.2, "non-finite values"),
        ("ou", 1.0, 0.1, float("-inf"), "non-finite values"),
    ],
)
def test_stochastic_value_rule(time, kind, s0, mean, vol, error):
    b = SpotOracleBuilder("USDC")
    add = getattr(b, f"add_{kind}_process")
    if error is None:
        add(1, time, "ETH/USDC", s0, mean, vol)
    else:
        with pytest.raises(SimulatorBuilderError,
                           match=f"^Error when creating builder: Generic error: {PROCESS_ERROR[kind]}: "
                                 f"InitializationError: {error}$"):
            add(1, time, "ETH/USDC", s0, mean, vol)
        add(1, time, "ETH/USDC", 1.0, 0.1, 0.1)  # the refused call added nothing and left it usable
    SharedStateBuilder(b)


def test_custom_process(time):
    b = SpotOracleBuilder("USDC")
    b.add_custom_process("ETH/USDC", [0, 60, 120, 180], [1, "2.5", 1000.0, decimal.Decimal("7")])
    b.add_custom_process(name="DAI/USDC", timestamps=(0,), path=["1e3"])
    with pytest.raises(TypeError, match="argument 'timestamps'"):
        b.add_custom_process("BTC/USDC", "0", [1])
    with pytest.raises(TypeError, match="argument 'path'"):
        b.add_custom_process("BTC/USDC", [0], "1")
    with pytest.raises(ValueError):
        b.add_custom_process("BTC/USDC", [0], ["abc"])
    with pytest.raises(SimulatorBuilderError, match=f"^Error when creating builder: Cannot convert {2**62} to a datetime$"):
        b.add_custom_process("BTC/USDC", [0, 2**62], [1, 2])
    with pytest.raises(SimulatorBuilderError, match="^Error when creating builder: Spot error: "):
        b.add_custom_process("BTC/USDC", [0, 60], [1])


# The oracle's instants are nanoseconds in 64 bits: whole seconds from -9223372036 (1677-09-21) to
# 9223372036 (2262-04-11). Outside them a timestamp is refused as the document road refuses it, not
# moved to the nearest end.
@pytest.mark.parametrize("seconds, accepted", [
    (9223372036, True),
    (-9223372036, True),
    (9223372037, False),
    (-9223372037, False),
    (99999999999, False),  # 5138
    (-62135596800, False),  # year 1
])
def test_custom_timestamps_outside_the_clock_years(seconds, accepted):
    b = SpotOracleBuilder("USDC")
    if accepted:
        b.add_custom_process("ETH/USDC", [0, seconds] if seconds > 0 else [seconds, 0], [1, 2])
        return
    with pytest.raises(SimulatorBuilderError, match=f"^Error when creating builder: timestamp {seconds} lies outside "
                                                    f"the years 1678 to 2262$"):
        b.add_custom_process("ETH/USDC", [0, seconds], [1, 2])
    # the same text as a document's spot entry gives
    with pytest.raises(SimulatorBuilderError, match=f"^Error when creating builder: Spot entry ETH/USDC: timestamp "
                                                    f"{seconds} lies outside the years 1678 to 2262$"):
        b.with_config(SimulationTime.block_range(1, 20, False), {"spot_list": [
            {"name": "ETH/USDC", "custom": {"timestamps": [0, seconds], "path": [1, 2]}}]})
    SharedStateBuilder(b)  # the refused calls left the builder usable


def test_with_config_none_adds_nothing(time):
    b = SpotOracleBuilder("USDC")
    assert b.with_config(time, None) is None
    assert b.with_config(simulation_time=time, spot_list_config=None) is None
    with pytest.raises(TypeError, match="argument 'simulation_time'"):
        b.with_config(None, None)


def test_historical_process_without_a_service(time):
    b = SpotOracleBuilder("USDC")
    with pytest.raises(SimulatorBuilderError, match="is not a valid token pair"):
        b.add_historical_process("ETH", time)
    # "Generic error: " and the data context's failure, as the process's own construction says it
    with pytest.raises(SimulatorBuilderError,
                       match="^Error when creating builder: Generic error: TARVIX_CONFIG environment variable not set$"):
        b.add_historical_process("ETH/USDC", time)
    assert b.numeraire == "USDC"


def test_shared_state_builder_takes_the_spot_builder(time):
    b = SpotOracleBuilder("USDC")
    b.add_gbm_process(1, time, "ETH/USDC", 2000.0, 0.05, 0.6)
    shared = SharedStateBuilder(spot_oracle_builder=b)
    assert type(shared) is SharedStateBuilder
    with pytest.raises(ValueError, match=TAKEN):
        b.numeraire
    with pytest.raises(TypeError, match="argument 'spot_oracle_builder'"):
        SharedStateBuilder("USDC")
    assert str(inspect.signature(SharedStateBuilder)) == "(spot_oracle_builder)"
    assert SharedStateBuilder.__doc__ == "mirror of [`simulator::SharedStateBuilder`]"


def test_classes_are_final():
    for cls in (SpotOracleBuilder, SharedStateBuilder, SimulationTime, kelvara.SimulationClock,
                kelvara.RefSimulationTime):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def path(adds, pairs, blocks=range(1, 8)):
    time = SimulationTime.block_range(1, 20, False)
    b = SpotOracleBuilder("USDC")
    for add in adds:
        add(b, time)
    return kelvara._testing.spot_path(SharedStateBuilder(b), time, pairs, blocks)


@pytest.mark.parametrize("kind", ["gbm", "wgn", "ou"])
def test_each_process_uses_its_own_seed(kind):
    def adder(seed, pair="ETH/USDC"):
        return lambda b, t: getattr(b, f"add_{kind}_process")(seed, t, pair, 100.0, 100.0, 0.5)

    same = path([adder(1)], ["ETH/USDC"])
    assert same == path([adder(1)], ["ETH/USDC"])  # equal seeds, equal paths
    assert same != path([adder(2)], ["ETH/USDC"])  # the seed reaches the process
    # two processes of one builder: each follows its own seed, as if alone
    both = path([adder(1), adder(2, "DAI/USDC")], ["ETH/USDC", "DAI/USDC"])
    assert [row[0] for row in both] == [row[0] for row in same]
    assert [row[1] for row in both] == [row[0] for row in path([adder(2, "DAI/USDC")], ["DAI/USDC"])]


def test_custom_path_offline():
    start = 1438269973  # block 0
    prices = path([lambda b, t: b.add_custom_process("ETH/USDC", [start, start + 120], [100, "200"])],
                  ["ETH/USDC"], blocks=[0, 5, 10, 20])
    assert [row[0] for row in prices] == [100.0, 150.0, 200.0, 200.0]
