"""What a user reads in an error: the Python names of the types involved (never the binding library's
own types or the native module's inner path), no line feed at the end (but for a refused build's
report, whose lines all end with one, and for a Python traceback, shown whole with its last line
break), and for None given where a wallet amount or token is expected the named argument error
every other class gives."""

import collections
import collections.abc
import datetime
import json
import re
import traceback

import pytest

import kelvara
import kelvara._testing
from kelvara import (ActorBuilder, MetricName, SimulationTime, SpotOracleBuilder, TokenMetadata, TxRequest,
                     Wallet)
from sim_support import builder

FOREIGN = ["PyDict", "PyBytes", "PyBool", "PyTuple", "PyFloat", "PyDateTime", "PyString", "Vec`", "nb_type",
           "nanobind", "builtins.", "kelvara.kelvara", "incompatible function arguments", "Invoked with"]


def error_of(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


def assert_user_text(text):
    assert not text.endswith("\n"), repr(text)
    for word in FOREIGN:
        assert word not in text, (word, text)


def wallet():
    return Wallet({"ETH": 5}, {"ETH": TokenMetadata("Ether", "ETH", 18)}, [], "alice")


def lp():
    return kelvara.LPTokenUniv3("7", -10, 10, 100, "p", 0.0, 0.0, 0, 0)


W = wallet()
NAMED = "argument '{}': 'NoneType' object cannot be converted to '{}'"
NAMED_CLASS = "argument '{}': 'NoneType' object cannot be cast as '{}'"  # one of the module's classes

# None for each wallet argument that is an amount or a text: (call, parameter, target).
NONE_ARGUMENTS = [
    (lambda: W.get_balance_of(None), "token", "str"),
    (lambda: W.get_balance_of_float(None), "token", "str"),
    (lambda: W.get_float_representation(None, "ETH"), "amount", "Decimal"),
    (lambda: W.get_float_representation(1, None), "identifier", "str"),
    (lambda: W.drop_token(None), "token", "str"),
    (lambda: W.has_enough_balance(None, "ETH"), "amount", "Decimal"),
    (lambda: W.has_enough_balance(1, None), "identifier", "str"),
    (lambda: W.transfer_from(None, 1), "token", "str"),
    (lambda: W.transfer_from("ETH", None), "amount", "Decimal"),
    (lambda: W.transfer_to(None, 1), "token", "str"),
    (lambda: W.transfer_to("ETH", None), "amount", "Decimal"),
    (lambda: W.transfer_to(token="ETH", amount=None), "amount", "Decimal"),
    (lambda: W.get_erc721_token(None), "token_id", "str"),
    (lambda: W.get_erc721_tokens_for_pool_name(None), "pool_name", "str"),
    (lambda: W.mint_erc721(None), "token", "LPTokenUniv3"),
    (lambda: W.get_token_id_tick_range(None), "token_id", "str"),
    (lambda: W.has_enough_liquidity(None, 1), "token", "LPTokenUniv3"),
    (lambda: W.get_next_token_id(None, "p"), "token_id", "str"),
    (lambda: W.get_next_token_id("7", None), "pool_name", "str"),
    (lambda: W.replace_erc721_token(None), "erc721_token", "LPTokenUniv3"),
    (lambda: W.get_py_metadata(None), "symbol", "str"),
    (lambda: W.holdings.get(None), "key", "str"),
    (lambda: W.holdings[None], "key", "str"),
    (lambda: ActorBuilder("alice").with_balance(None, 1), "token", "str"),
    (lambda: ActorBuilder("alice").with_balance("ETH", None), "amount", "Decimal"),
]


@pytest.mark.parametrize("call, parameter, target", NONE_ARGUMENTS,
                         ids=[f"{i}-{p}" for i, (_, p, _) in enumerate(NONE_ARGUMENTS)])
def test_none_gives_the_named_argument_error(call, parameter, target):
    error = error_of(call)
    assert type(error) is TypeError
    assert str(error) == (NAMED_CLASS if hasattr(kelvara, target) else NAMED).format(parameter, target)
    assert isinstance(error.__cause__, TypeError)


def test_none_as_an_action_name_is_no_action():
    w = wallet()
    w.transfer_to("ETH", 1, None)
    w.transfer_from("ETH", 1, action_name=None)
    assert w.has_enough_balance(5, "ETH", None)


def duplicate_actor_document():
    from test_config_documents import DOCUMENT, changed

    document = changed(["actors"], DOCUMENT["actors"] + [{"name": "alice"}])
    kelvara.SimulatorConfig.from_json(json.dumps(document)).build()


class Meta:
    """A class of the caller's module."""


# Calls whose error texts named the binding library's types or ended with a line feed: (call, text).
TEXTS = [
    (lambda: Wallet(holdings=[], tokens_metadata={}, erc721_tokens=[], actor_name="a"),
     "'list' object cannot be converted to 'dict'"),
    (lambda: Wallet({}, [], [], "a"), "'list' object cannot be converted to 'dict'"),
    (lambda: Wallet().__setstate__("text"), "wallet: Serialization error: 'str' object cannot be converted to 'bytes'"),
    (lambda: TokenMetadata("a", "A", 1).__setstate__("text"), "'str' object cannot be converted to 'bytes'"),
    (lambda: TokenMetadata("a", "A", 1).__setstate__(None), "'NoneType' object cannot be converted to 'bytes'"),
    (lambda: MetricName.deserialize("abc"), "argument 'data': 'str' object cannot be converted to 'bytes'"),
    (lambda: kelvara.risk_metrics.volatility("1,2"),
     "argument 'returns': a str is not accepted where a sequence is expected"),
    (lambda: ActorBuilder("a").require_metrics("abc"),
     "argument 'metrics': a str is not accepted where a sequence is expected"),
    (lambda: kelvara.calibration.log_returns(Wallet), "argument 'prices': 'type' object cannot be cast as 'Sequence'"),
    (lambda: SpotOracleBuilder("USDC").with_config(Wallet, None),
     "argument 'simulation_time': 'type' object cannot be cast as 'SimulationTime'"),
    (lambda: SpotOracleBuilder("USDC").with_config(wallet().holdings, None),
     "argument 'simulation_time': 'HoldingsMap' object cannot be cast as 'SimulationTime'"),
    (lambda: SpotOracleBuilder("USDC").with_config(wallet(), None),
     "argument 'simulation_time': 'Wallet' object cannot be cast as 'SimulationTime'"),
    # A type is named as the interpreter's own messages name it: without its module.
    (lambda: SpotOracleBuilder("USDC").with_config(Meta(), None),
     "argument 'simulation_time': 'Meta' object cannot be cast as 'SimulationTime'"),
    (lambda: SpotOracleBuilder("USDC").with_config(collections.OrderedDict(), None),
     "argument 'simulation_time': 'OrderedDict' object cannot be cast as 'SimulationTime'"),
    (lambda: kelvara.mc_stats.mc_mean(collections.OrderedDict()),
     "argument 'values': 'OrderedDict' object cannot be cast as 'Sequence'"),
    (lambda: kelvara.calibration.log_returns(collections.abc.Sized),
     "argument 'prices': 'ABCMeta' object cannot be cast as 'Sequence'"),
    (lambda: kelvara.Wallet.get_list_tokens(Meta()), "'Meta' object cannot be cast as 'Wallet'"),
    (lambda: kelvara.Wallet.get_state(collections.OrderedDict()), "'OrderedDict' object cannot be cast as 'Wallet'"),
    (lambda: Wallet(Meta(), {}, [], "a"), "'Meta' object cannot be converted to 'dict'"),
    (lambda: SimulationTime.block_range(1, 2, 1), "argument 'historical': 'int' object cannot be converted to 'bool'"),
    (lambda: SimulationTime.timestamp_range("2020", datetime.datetime(2021, 1, 1, tzinfo=datetime.timezone.utc), False),
     "argument 'start_timestamp': 'str' object cannot be converted to 'datetime'"),
    (lambda: TxRequest.new_with_order("pool", "alice", "alice", "1", None),
     "argument 'order': 'str' object cannot be converted to 'float'"),
]


@pytest.mark.parametrize("call, text", TEXTS, ids=[t for _, t in TEXTS])
def test_texts_name_python_types_and_end_without_a_line_feed(call, text):
    error = error_of(call)
    assert str(error) == text
    assert_user_text(str(error))


class Raising:
    """Raises ValueError('bad') from `method` (kept for the expected traceback); a protocol, a
    generator and an observable consumer otherwise, which pickles as itself."""

    def __init__(self, method, raised=None):
        self.method = method
        self.raised = ValueError("bad") if raised is None else raised

    def call(self, method, result=None):
        if method == self.method:
            raise self.raised
        return result

    def id(self):
        return self.call("id", "raising")

    def build_tx_payload(self, *args):
        return None

    def execute_tx(self, *args):
        return None

    def next(self, *args):
        return self.call("next", ([], None))

    def initialize(self, registry):
        self.call("initialize")

    def consume(self, registry, clock):
        return [], None

    def __reduce__(self):
        self.call("__reduce__")
        return Raising, (self.method,)


def simulated(obj):
    b = builder()
    b.add_tx_generator(obj)
    return b.build()


# A Python failure's text, alone or after the context of what it failed: the traceback text stands
# whole, from "Traceback" to the summary line and its line break.
@pytest.mark.parametrize("method, call, cls, context", [
    ("id", lambda obj: builder().add_protocol(obj), "StackBindingError", ""),
    ("initialize", simulated, "SimulatorBuildError", "Error when building simulator: "),
    ("next", lambda obj: next(simulated(obj)), "SimulatorError", "Error running simulator: Generic error: "),
    ("__reduce__", lambda obj: simulated(obj).to_json(), "JsonError", "Error json: "),
])
def test_a_traceback_in_a_message_is_whole(method, call, cls, context):
    obj = Raising(method)
    error = error_of(lambda: call(obj))
    assert type(error).__name__ == cls
    stack = "".join(traceback.format_exception(obj.raised))
    assert stack.startswith("Traceback (most recent call last):\n") and stack.endswith("\nValueError: bad\n")
    assert str(error) == context + "Error binding: ValueError: bad\n" + stack


def test_a_refused_build_reads_as_its_report_with_the_last_line_break():
    # The document's faults are a report, every line ending with a line break, the last one too.
    error = error_of(duplicate_actor_document)
    assert type(error).__name__ == "SimulatorBuilderError"
    assert str(error) == "Error when creating builder: [0].actors[2].name: actor name alice is used more than once\n"
    for word in FOREIGN:
        assert word not in str(error), word


class Outer:
    class Err(Exception):
        pass


class StrFails(Exception):
    def __str__(self):
        raise RuntimeError("no text")


# Exceptions of Python code the module calls, each with its text: the type's qualified name without
# module, ": " and str(), also when str() is empty or fails.
EXCEPTIONS = [
    (lambda: Outer.Err("inner"), "Outer.Err: inner"),
    (lambda: RuntimeError(), "RuntimeError: "),
    (lambda: StrFails("x"), "StrFails: <exception str() failed>"),
]
LOADED = []  # what raise_when_loaded raised


def raise_when_loaded(index):
    LOADED.append(EXCEPTIONS[index][0]())
    raise LOADED[-1]


class LoadRaising(Raising):
    """Pickles as a call that raises the exception `index` of EXCEPTIONS when the snapshot is read."""

    def __init__(self, index):
        super().__init__(None)
        self.index = index

    def __reduce__(self):
        return raise_when_loaded, (self.index,)


def read_back(index):
    text = simulated(LoadRaising(index)).to_json()
    kelvara.Simulator.from_json(text)


# Each road from the engine into Python code: (method that raises, call, class, context before the
# Python failure's text).
ROADS = [
    ("id", lambda obj: builder().add_protocol(obj), "StackBindingError", ""),
    ("next", lambda obj: next(simulated(obj)), "SimulatorError", "Error running simulator: Generic error: "),
    ("__reduce__", lambda obj: simulated(obj).to_json(), "JsonError", "Error json: "),
]


@pytest.mark.parametrize("road", ROADS + [("load", None, "JsonError", "Error json: ")], ids=lambda r: r[0])
@pytest.mark.parametrize("index", range(len(EXCEPTIONS)), ids=[t for _, t in EXCEPTIONS])
def test_a_python_exception_reads_as_its_qualified_name_and_text_on_every_road(road, index):
    method, call, cls, context = road
    make, text = EXCEPTIONS[index]
    if method == "load":
        error = error_of(lambda: read_back(index))
        raised = LOADED[-1]
    else:
        obj = Raising(method, make())
        error = error_of(lambda: call(obj))
        raised = obj.raised
    assert type(error).__name__ == cls
    stack = "".join(traceback.format_exception(raised))
    whole = context + "Error binding: " + text + "\n" + stack
    assert str(error).startswith(whole)
    assert re.fullmatch(r"( at line 1 column \d+)?", str(error)[len(whole):])  # where the reader was


# traceback.format_exception giving what is no list of texts: the text of the failed conversion, as
# BindingError's "Error binding: {}" (the exception itself is lost).
@pytest.mark.parametrize("formatted, failure", [
    ("Traceback ...\n", "TypeError: expected a sequence of str, got 'str'"),
    (["Traceback ...\n", 1], "TypeError: sequence item 1: expected str instance, int found"),
])
@pytest.mark.parametrize("road", ROADS, ids=lambda r: r[0])
def test_a_traceback_that_is_no_list_of_texts_gives_the_conversions_text(road, formatted, failure, monkeypatch):
    method, call, cls, context = road
    obj = Raising(method)
    monkeypatch.setattr(traceback, "format_exception", lambda exc: formatted)
    error = error_of(lambda: call(obj))
    expected = "BindingError" if cls == "StackBindingError" else cls
    assert (type(error).__name__, str(error)) == (expected, context + "Error binding: " + failure)


def cast(parameter, cls):
    return f"argument '{parameter}': 'int' object cannot be cast as '{cls}'"


# An argument that must be an instance of one of the module's classes, given an int: (call, text).
WRONG_CLASS = [
    (lambda: kelvara.test_common.assert_protocol_native(1, {}), cast("simulator", "Simulator")),
    (lambda: MetricName(1, "x"), cast("parameters", "MetricRegistry")),
    (lambda: kelvara.SimulatorBuilder(1, None), cast("simulation_time", "SimulationTime")),
    (lambda: kelvara.SimulatorBuilder(SimulationTime.block_range(0, 1, False), 1),
     cast("builder_shared_state", "SharedStateBuilder")),
    (lambda: builder().add_actor(1), cast("actor", "ActorBuilder")),
    (lambda: builder().set_execution_cost("p", 1), cast("model", "ExecutionCostModel")),
    (lambda: builder().add_protocol_with_cost_model(object(), 1), cast("model", "ExecutionCostModel")),
    (lambda: builder().set_fee_model("p", 1), cast("model", "FeeModel")),
    (lambda: SpotOracleBuilder("USDC").add_historical_process("x", 1), cast("time", "SimulationTime")),
    (lambda: kelvara.execution_cost.ExecutionCostModel.uniswap_naive(1, True),
     cast("estimator", "NaiveSlippageEstimator")),
    (lambda: kelvara.fee.FeeModel.gas(1, 1, 1.0), cast("gas_price", "GasPriceModel")),
    (lambda: W.mint_erc721(1), cast("token", "LPTokenUniv3")),
    (lambda: builder().build().collect_observables([1], 1), cast("_metrics", "MetricName")),
    (lambda: kelvara._testing.lend_registry(lambda r: r.metric_to_str(1)), cast("metric", "MetricName")),
    (lambda: kelvara._testing.lend_metrics(lambda m: m.get(1), {}), cast("name", "MetricName")),
]


@pytest.mark.parametrize("call, text", WRONG_CLASS, ids=[t for _, t in WRONG_CLASS])
def test_an_argument_of_another_class_cannot_be_cast_as_the_class(call, text):
    error = error_of(call)
    assert (type(error), str(error)) == (TypeError, text)
    assert type(error.__cause__) is TypeError


def set_liquidity(value):
    lp().liquidity = value


NEGATIVE = "can't convert negative int to unsigned"
TOO_BIG = "int too big to convert"

# An int argument out of its range on the simulator's, fee models' and market-data classes: named as
# the argument's wrong type is, an OverflowError still, the interpreter's error as its cause.
NAMED_OUT_OF_RANGE = [
    (lambda: kelvara.tarvix.BlockNumberOrTimestamp.block_number(-1), "n", NEGATIVE),
    (lambda: kelvara.tarvix.BlockNumberOrTimestamp.block_number(2**64), "n", TOO_BIG),
    (lambda: builder().build().collect_observables([], -1), "_block", NEGATIVE),
    (lambda: builder().with_rng_seed(-1), "seed", NEGATIVE),
    (lambda: builder().set_observe_all_interval(2**64), "interval", TOO_BIG),
    (lambda: kelvara.fee.FeeModel.gas(-1, kelvara.fee.GasPriceModel.constant(1), 1.0), "gas_units", NEGATIVE),
]


@pytest.mark.parametrize("call, name, text", NAMED_OUT_OF_RANGE, ids=[f"{n}: {t}" for _, n, t in NAMED_OUT_OF_RANGE])
def test_an_int_out_of_range_names_its_argument_as_a_wrong_type_does(call, name, text):
    error = error_of(call)
    assert (type(error), str(error)) == (OverflowError, f"argument '{name}': {text}")
    assert (type(error.__cause__), str(error.__cause__)) == (OverflowError, text)


# Elsewhere (the time, wallet, position and metric classes, the calibration functions) the
# interpreter's OverflowError passes unchanged: no argument's name, no cause.
UNCHANGED_OUT_OF_RANGE = [
    (lambda: SimulationTime.block_range(0, -1, False), NEGATIVE),
    (lambda: SpotOracleBuilder("USDC").add_gbm_process(-1, SimulationTime.block_range(0, 1, False), "ETH/USDC",
                                                       1.0, 0.0, 0.1), NEGATIVE),
    (lambda: W.holdings.get("ETH", -1), NEGATIVE),
    (lambda: W.holdings.get("ETH", 2**128), TOO_BIG),
    (lambda: set_liquidity(-1), NEGATIVE),
    (lambda: kelvara.calibration.calibrate_gbm([1.0, 2.0], -1), NEGATIVE),
    (lambda: kelvara.calibration.jarque_bera(2**64, 1.0, 2.0), TOO_BIG),
    (lambda: MetricName.deserialize([256]), "out of range integral type conversion attempted"),
    (lambda: TokenMetadata("a", "A", 256), "out of range integral type conversion attempted"),
]


@pytest.mark.parametrize("call, text", UNCHANGED_OUT_OF_RANGE, ids=range(len(UNCHANGED_OUT_OF_RANGE)))
def test_an_int_out_of_range_elsewhere_raises_the_interpreters_overflow_error(call, text):
    error = error_of(call)
    assert (type(error), str(error), error.__cause__) == (OverflowError, text, None)
