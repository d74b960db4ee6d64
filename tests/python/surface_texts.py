"""Walks every callable of the module's surface with every kind of argument and records each answer
whose text is not the module's own (run by test_surface_texts.py in a subprocess of its own).

Walked: every class of the module (also those found only among the interpreter's classes, and the
objects a run lends to Python, swept while they are lent), each method, static method, attribute
getter and setter and dunder of its namespace, and the public functions of the module and its
submodules. Each parameter in turn is given None, an int, a str, a float NaN, `object()`, an
object of another class of the module and an instance made by `cls.__new__(cls)` (alone, in a list
and as a dict's value), the other parameters a str; receivers are an instance made by its
constructor (or lent) and a new instance made by `cls.__new__(cls)` where the class has one.
On both receivers: `==` and `!=` with each value (both ways) must answer a bool; repr, str, len,
bool, iter, hash, copy, deepcopy and pickling may fail but only in the module's words.

Then every parameter that takes an instance of a class of the module (each found in the binding
library's signatures must have its place in `unmade_places`), with valid other arguments, and every
result of a user's callback, are given the instance of each class made by `cls.__new__(cls)`, alone,
in a list and as a dict's value: where the class is the one taken, the answer must be the module's
refusal of an instance made without its constructor (or the error fixed for that place).

A fault is an answer (the exception, its causes, or a warning) holding one of FOREIGN, or a
comparison that does not give a bool. Prints one JSON line: {"rows": {place: count}, "faults": [...],
"unmade_places": [...], "unmade_classes": [...], "skipped": {callable: reason}}.
"""

import ast
import copy
import inspect
import json
import math
import pickle
import sys
import types
import warnings

import kelvara
from kelvara import _testing
import hostile_calls

FOREIGN = ("incompatible function arguments", "nanobind", "std::", "bad_cast", "kelvara.kelvara.")

# Callables left out, with the reason: each would change the process or wait on something outside it.
SKIPPED = {
    "kelvara.kelvara.activate_log": "switches the process's log output on for the rest of the run",
}

# Classes that get no instance made by their constructor here, with the reason (their receivers are
# instances made by `__new__`, where the class has one).
NOT_MADE = {
    "TarvixDataProvider": "a provider made here would read the user's configuration and its queries "
                          "contact the market-data service",
    "TxGeneratorAdapter": "no road of the Python API makes one here (the native factory's pools come without "
                          "generators); it has no methods, attributes or slots of its own",
}


def module_classes():
    """Every class of the module, also those of no module (found among the interpreter's classes)."""
    found = [c for c in object.__subclasses__() if type(c).__name__.startswith("nb_type")
             and not c.__name__.startswith("_") and not c.__module__.startswith(("kelvara._", "kelvara.kelvara"))]
    return sorted(found, key=lambda c: (c.__module__, c.__name__))


def qualified(cls):
    return cls.__name__ if cls.__module__ == "builtins" else f"{cls.__module__}.{cls.__name__}"


def parameters(fn, bound):
    """The names of the positional parameters of `fn` (the receiver left out), from its text signature
    or, for a function the binding library shows as it made it, from the library's signature."""
    try:
        params = list(inspect.signature(fn).parameters.values())
        if bound and params and params[0].name in ("self", "$self"):
            params = params[1:]
    except (TypeError, ValueError):
        signature = fn.__nb_signature__[0][0].split(" -> ")[0]
        tree = ast.parse("def f" + signature[signature.index("("):] + ": pass")
        args = tree.body[0].args
        params = [a.arg for a in args.posonlyargs + args.args]
        return params[1:] if bound else params
    return [p.name for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]


def texts(error):
    out = []
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        out.append(f"{type(error).__module__}.{type(error).__qualname__}: {error}")
        error = error.__cause__ or error.__context__
    return out


class Sweep:
    def __init__(self):
        self.rows = {}
        self.faults = []

    def count(self, place):
        self.rows[place] = self.rows.get(place, 0) + 1

    def fault(self, where, text):
        self.faults.append(f"{where}: {text}")

    def call(self, place, where, fn, *args):
        """Calls fn(*args); a foreign text in what it raises or warns is a fault. Returns
        (True, result) or (False, the exception)."""
        self.count(place)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                result = fn(*args)
                ok = True
            except BaseException as e:  # noqa: BLE001 - internal failures are answers too
                result, ok = e, False
                answer = " | ".join(texts(e))
                if any(word in answer for word in FOREIGN):
                    self.fault(where, answer)
            for w in caught:
                if any(word in str(w.message) for word in FOREIGN):
                    self.fault(where, f"warning {w.message}")
        return ok, result


UNMADE = []  # the instances made without their constructor given as values, named so by `show`


def values_for(cls):
    other = kelvara.StateERC721("1", "p") if cls is not kelvara.StateERC721 else kelvara.TokenMetadata("a", "A", 1)
    # An instance made without its constructor: of the class itself where it has one.
    unmade = blank_maker(cls) if cls is not None else None
    unmade = (unmade or (lambda: kelvara.LPTokenUniv3.__new__(kelvara.LPTokenUniv3)))()
    UNMADE.append(unmade)
    return [None, 5, "x", float("nan"), object(), other, unmade, [unmade], {"ETH": unmade}]


def show(value):
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    if isinstance(value, list) and value:
        return f"[{show(value[0])}]"
    if isinstance(value, dict) and value:
        return f"{{'ETH': {show(value['ETH'])}}}"
    if any(value is u for u in UNMADE):
        return f"{type(value).__name__}.__new__"
    if type(value).__module__ == "builtins" and type(value) is not object:
        return repr(value)
    return type(value).__name__


def blank_maker(cls):
    try:
        cls.__new__(cls)
    except TypeError:
        return None
    return lambda: cls.__new__(cls)


OPERATIONS = [repr, str, len, bool, iter, hash, copy.copy, copy.deepcopy, pickle.dumps]


def sweep_class(sweep, cls, made):
    """The rows of `cls`: its callables with each receiver and argument, comparisons and the
    interpreter's operations. `made` is a list of instances made by their constructor (or lent)."""
    place = qualified(cls)
    blank = blank_maker(cls)
    values = values_for(cls)
    receivers = [("made", (lambda r=r: r)) for r in made]
    if blank is not None:
        receivers.append(("new", blank))
    for attr, fn, bound in hostile_calls.members(cls):
        name = f"{place}.{attr}"
        if name in SKIPPED:
            continue
        names = parameters(fn, bound)
        heads = [(kind, make) for kind, make in receivers] if bound else [("static", lambda: None)]
        for kind, make in heads:
            head = [] if kind == "static" else [make()]
            if not names or kind == "new":
                sweep.call(place, f"{name}[{kind}]()", fn, *head, *(["x"] * len(names)))
            for i, param in enumerate(names):
                for value in values:
                    args = ["x"] * len(names)
                    args[i] = value
                    head = [] if kind == "static" else [make()]
                    sweep.call(place, f"{name}[{kind}]({param}={show(value)})", fn, *head, *args)
    for kind, make in receivers:
        for op in OPERATIONS:
            sweep.call(place, f"{op.__name__}({place}[{kind}])", op, make())
        for value in values:
            for text, compare in (("==", lambda a, b: a == b), ("!=", lambda a, b: a != b)):
                for where, a, b in ((f"{place}[{kind}] {text} {show(value)}", make(), value),
                                    (f"{show(value)} {text} {place}[{kind}]", value, make())):
                    ok, result = sweep.call(place, where, compare, a, b)
                    if not ok:
                        sweep.fault(where, "raised")
                    elif type(result) is not bool:
                        sweep.fault(where, f"gave {result!r}, not a bool")


def sweep_functions(sweep):
    for module in hostile_calls.modules():
        for attr in sorted(dir(module)):
            fn = getattr(module, attr)
            if attr.startswith("_") or isinstance(fn, (type, types.ModuleType)) or not callable(fn):
                continue
            name = f"{module.__name__}.{attr}"
            if name in SKIPPED:
                continue
            names = parameters(fn, False)
            if not names:
                sweep.call(module.__name__, f"{name}()", fn)
            for i, param in enumerate(names):
                for value in values_for(None):
                    args = ["x"] * len(names)
                    args[i] = value
                    sweep.call(module.__name__, f"{name}({param}={show(value)})", fn, *args)


def made_instances():
    """Instances made by their constructors and objects a finished run kept, by class."""
    out = {}
    for obj in hostile_calls.real_instances():
        out.setdefault(type(obj), []).append(obj)
    ec = kelvara.execution_cost
    volatility = ec.VolatilityEstimator.constant(0.1)
    naive = ec.NaiveSlippageEstimator(volatility)
    time = kelvara.SimulationTime.block_range(0, 6, False)
    spot = kelvara.SpotOracleBuilder("USDC")
    spot.add_gbm_process(3, time, "WETH/USDC", 2000.0, 0.0, 0.5)
    pool = {"Custom": {"symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
                       "initial_balance": {"amount": 100, "unit": "token0"}, "decimals0": 18, "decimals1": 6}}
    factory = kelvara.implementations.UniswapV3NativeFactory()
    protocol, generators = factory.build("pool", time, kelvara.SharedStateBuilder(spot), pool)
    config = json.dumps({"version": "1.0.0", "simulation_environment": {},
                         "common": {"block_number_start": 1, "block_number_end": 10, "numeraire": "USDC"}})
    more = [naive, volatility, ec.AlmgrenChrisEstimator(volatility, 0.1, 1e6), ec.ExecutionCostModel.uniswap_naive(naive, False),
            ec.SpreadEstimator.none(), ec.VolumeImpactEstimator.none(), ec.UniswapV3NativeTxTransformer(),
            kelvara.ObservableDescription([], [], []), kelvara.SharedStateBuilder(kelvara.SpotOracleBuilder("USDC")),
            kelvara.SimulatorConfig.from_json(config), factory, protocol, *generators,
            kelvara.calibration.calibrate_gbm([100, 110, 121], 100),
            _testing.lend_registry(lambda r: kelvara.MetricName(r, "current_time"), ("WETH", "USDC"), ())]
    for obj in more:
        out.setdefault(type(obj), []).append(obj)
    return out


def lent_sweeps(sweep, done):
    """The classes whose instances a run lends to Python, swept while they are lent."""
    def lent(*objects):
        for obj in objects:
            if type(obj) not in done:
                done.add(type(obj))
                sweep_class(sweep, type(obj), [obj])

    def views(view, clock):
        lent(view, clock, clock.simulation_time(), view.get_parameters())

    for kind in ("mut", "ref", "revertible"):
        _testing.lend_shared_state(kind, views, actors=["alice"])
    _testing.lend_registration(lambda registration: lent(registration))
    name = _testing.lend_registry(lambda r: kelvara.MetricName(r, "current_time"), ("WETH", "USDC"), ())
    _testing.lend_metrics(lambda metrics: lent(metrics), {name: ["1"]})


# ---- instances made without their constructor, as values ---------------------------------------
#
# An instance made by `cls.__new__(cls)` holds no record yet. Given where an instance of its class is
# taken (alone, as a list's item or as a dict's value) or handed back by a user's callback, the
# module answers "'X' object made without its constructor cannot be cast as 'X'" (after
# "argument '{name}': " where the road names its arguments); a wallet made so is the uninitialised
# wallet, refused where it is used.

ADDRESS = "0x" + "22" * 20
UNINITIALISED = "wallet: Uninitialized Wallet constructor without set_state"


def blank(cls):
    return cls.__new__(cls)


def unmade_text(cls):
    return f"'{cls.__name__}' object made without its constructor cannot be cast as '{cls.__name__}'"


def forms(value):
    """The value alone, as a list's item and as a dict's value."""
    return [("alone", value), ("list", [value]), ("dict", {"ETH": value})]


def lp_token():
    return kelvara.LPTokenUniv3("7", -10, 10, 5, "p", 0.0, 0.0, 0, 0)


def metadata():
    return kelvara.TokenMetadata("Ether", "ETH", 18)


def made_wallet():
    return kelvara.Wallet({"ETH": 5}, {"ETH": metadata()}, [lp_token()], "alice")


def sim_time():
    return kelvara.SimulationTime.block_range(0, 3, False)


def shared_state():
    return kelvara.SharedStateBuilder(kelvara.SpotOracleBuilder("USDC"))


def sim_builder(*objects, actor=False):
    builder = kelvara.SimulatorBuilder(sim_time(), shared_state())
    if actor:
        builder.add_actor(kelvara.ActorBuilder("alice"))
    for obj in objects:
        (builder.add_protocol if hasattr(obj, "execute_tx") else builder.add_tx_generator)(obj)
    return builder


def run(*objects):
    simulator = sim_builder(*objects).build()
    for _ in zip(range(2), simulator):
        pass


def estimator():
    return kelvara.execution_cost.VolatilityEstimator.constant(0.1)


def cost_model():
    naive = kelvara.execution_cost.NaiveSlippageEstimator(estimator())
    return kelvara.execution_cost.ExecutionCostModel.uniswap_naive(naive, False)


POOL = {"Custom": {"symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
                   "initial_balance": {"amount": 100, "unit": "token0"}, "decimals0": 18, "decimals1": 6}}


class Generator:
    """A generator whose every callback answers plainly, but `method`, whose result is `result(self)`."""

    def __init__(self, method=None, result=None, use=None):
        self.method, self.result, self.use = method, result, use
        self.caught = []

    def answer(self, method, plain):
        return self.result(self) if method == self.method else plain

    def id(self):
        return self.answer("id", "g")

    def next(self, clock, state, metrics):
        if self.use is not None:
            self.caught.append(attempt(self.use, {"state": state, "clock": clock, "metrics": metrics}))
            return [kelvara.TxRequest("p", "g", ADDRESS, {"name": "a", "args": {}})], None
        return self.answer("next", ([], None))


class Observing(Generator):
    """A generator that is an observable and a consumer."""

    def register(self, registration):
        pass

    def describe(self, registry):
        self.name = registry.str_to_metric("current_time")
        return self.answer("describe", kelvara.ObservableDescription([], [], []))

    def observe(self, requested, clock, state):
        return self.answer("observe", {})

    def initialize(self, registry):
        pass

    def consume(self, registry, clock):
        return self.answer("consume", ([], None))


class Protocol:
    """A protocol whose every callback answers plainly, but `method`; `use` is called on what its
    `execute_tx` is lent."""

    def __init__(self, method=None, result=None, use=None):
        self.method, self.result, self.use = method, result, use
        self.caught = []

    def id(self):
        return self.result(self) if self.method == "id" else "p"

    def build_tx_payload(self, source, sender, payload):
        if self.method == "build_tx_payload":
            return self.result(self)
        return kelvara.TxRequest("p", source, sender, payload)

    def execute_tx(self, clock, state, tx):
        if self.use is not None:
            self.caught.append(attempt(self.use, {"state": state, "clock": clock}))


class ObservingProtocol(Protocol):
    register, describe, observe = Observing.register, Observing.describe, Observing.observe

    def answer(self, method, plain):
        return self.result(self) if method == self.method else plain


def attempt(fn, lent):
    try:
        fn(lent)
    except BaseException as e:  # noqa: BLE001 - the answer is what the row checks
        return e
    return None


def inside_run(use, where):
    """`use` called on the objects a run lends to a generator's `next` ("next") or a protocol's
    `execute_tx` ("execute_tx"); raises what it raised."""
    host = Generator(use=use) if where == "next" else Protocol(use=use)
    run(host, Generator(use=lambda lent: None) if where == "execute_tx" else Protocol())
    if not host.caught:
        raise AssertionError(f"no {where} call in the run")
    if host.caught[0] is not None:
        raise host.caught[0]


def made(cls, *args):
    """An instance of `cls` that must be made: a refusal is no answer of the place's use."""
    try:
        return cls(*args)
    except Exception as e:  # noqa: BLE001 - reported as the row's answer
        raise AssertionError(f"{cls.__name__} refused {args!r}: {e}") from None


def provider():
    with open("tarvix.toml", "w") as f:
        f.write('[grpc]\nurl = "http://127.0.0.1:1"\n')
    return kelvara.tarvix.TarvixDataProvider("tarvix.toml")


def point():
    return kelvara.tarvix.BlockNumberOrTimestamp.block_number(1)


# Each parameter that takes an instance of a class of the module, and each result of a user's callback
# that is one: (place, the class, where the class stands among the forms (None: nowhere a value can
# reach), the argument's name in the answer (None: the road names none), the call given the value,
# the Part's own answer (exception class and text) where one is fixed).
def unmade_places():
    k, ec, fee = kelvara, kelvara.execution_cost, kelvara.fee
    HoldingsMap = type(made_wallet().holdings)
    wallet_error = type(attempt(lambda _: k.Wallet().get_state(), None))
    uninitialised = (wallet_error, UNINITIALISED)
    return [
        ("HoldingsMap.__init__(wallet)", k.Wallet, "alone", None, lambda v: len(made(HoldingsMap, v)), uninitialised),
        ("kelvara.ActorHandle.submit_tx(tx)", k.TxRequest, "alone", "tx",
         lambda v: sim_builder().add_actor(k.ActorBuilder("a")).submit_tx(v), None),
        ("kelvara.ActorHandle.submit_txs(txs)", k.TxRequest, "list", "txs",
         lambda v: sim_builder().add_actor(k.ActorBuilder("a")).submit_txs(v), None),
        ("kelvara.MetricName.__init__(parameters)", k.MetricRegistry, None, "parameters",
         lambda v: k.MetricName(v, "current_time"), None),
        ("kelvara.MetricRegistry.metric_to_str(metric)", k.MetricName, "alone", "metric",
         lambda v: inside_run(lambda lent: lent["state"].get_parameters().metric_to_str(v), "next"), None),
        ("kelvara.Metrics.get(name)", k.MetricName, "alone", "name",
         lambda v: inside_run(lambda lent: lent["metrics"].get(v), "next"), None),
        ("kelvara.MutSharedState.ensure_loaded_for_block(py_clock)", k.SimulationClock, None, "py_clock",
         lambda v: inside_run(lambda lent: lent["state"].ensure_loaded_for_block(v), "next"), None),
        ("kelvara.MutSharedState.insert_wallet(py_wallet)", k.Wallet, "alone", None,
         lambda v: inside_run(lambda lent: lent["state"].insert_wallet(ADDRESS, v), "next"), uninitialised),
        ("kelvara.RevertibleSharedState.insert_wallet(py_wallet)", k.Wallet, "alone", None,
         lambda v: inside_run(lambda lent: lent["state"].insert_wallet(ADDRESS, v), "execute_tx"), uninitialised),
        ("kelvara.SharedStateBuilder.__init__(spot_oracle_builder)", k.SpotOracleBuilder, "alone",
         "spot_oracle_builder", lambda v: k.SharedStateBuilder(v), None),
        ("kelvara.Simulator.collect_observables(_metrics)", k.MetricName, "list", "_metrics",
         lambda v: sim_builder().build().collect_observables(v, 0), None),
        ("kelvara.SimulatorBuilder.__init__(simulation_time)", k.SimulationTime, None, "simulation_time",
         lambda v: k.SimulatorBuilder(v, shared_state()), None),
        ("kelvara.SimulatorBuilder.__init__(builder_shared_state)", k.SharedStateBuilder, "alone",
         "builder_shared_state", lambda v: k.SimulatorBuilder(sim_time(), v), None),
        ("kelvara.SimulatorBuilder.add_actor(actor)", k.ActorBuilder, "alone", "actor",
         lambda v: sim_builder().add_actor(v), None),
        ("kelvara.SimulatorBuilder.add_protocol(protocol)", None, None, None,
         lambda v: sim_builder().add_protocol(v), None),
        ("kelvara.SimulatorBuilder.add_protocols(protocols)", None, None, None,
         lambda v: sim_builder().add_protocols(v), None),
        ("kelvara.SimulatorBuilder.add_tx_generator(tx_generator)", None, None, None,
         lambda v: sim_builder().add_tx_generator(v), None),
        ("kelvara.SimulatorBuilder.add_tx_generators(tx_generators)", None, None, None,
         lambda v: sim_builder().add_tx_generators(v), None),
        ("kelvara.SimulatorBuilder.add_protocol_with_cost_model(protocol)", None, None, None,
         lambda v: sim_builder().add_protocol_with_cost_model(v, cost_model()), None),
        ("kelvara.SimulatorBuilder.add_protocol_with_cost_model(model)", ec.ExecutionCostModel, None, "model",
         lambda v: sim_builder().add_protocol_with_cost_model(Protocol(), v), None),
        ("kelvara.SimulatorBuilder.set_execution_cost(model)", ec.ExecutionCostModel, None, "model",
         lambda v: sim_builder().set_execution_cost("p", v), None),
        ("kelvara.SimulatorBuilder.set_fee_model(model)", fee.FeeModel, None, "model",
         lambda v: sim_builder().set_fee_model("p", v), None),
        ("kelvara.SimulatorConfig.add_protocol_factory(factory)", k.implementations.UniswapV3NativeFactory, "alone",
         "factory", lambda v: k.SimulatorConfig.from_json(CONFIG).add_protocol_factory(v), None),
        *[(f"kelvara.SpotOracleBuilder.{name}(time)", k.SimulationTime, None, "time",
           lambda v, name=name: getattr(k.SpotOracleBuilder("USDC"), name)(3, v, "WETH/USDC", 2000.0, 0.0, 0.5), None)
          for name in ("add_gbm_process", "add_ou_process", "add_wgn_process")],
        ("kelvara.SpotOracleBuilder.add_historical_process(time)", k.SimulationTime, None, "time",
         lambda v: k.SpotOracleBuilder("USDC").add_historical_process("WETH/USDC", v), None),
        ("kelvara.SpotOracleBuilder.with_config(simulation_time)", k.SimulationTime, None, "simulation_time",
         lambda v: k.SpotOracleBuilder("USDC").with_config(v, None), None),
        ("kelvara.SpotOracleBuilder.with_config(spot_list_config)", None, None, None,
         lambda v: k.SpotOracleBuilder("USDC").with_config(sim_time(), v), None),
        ("kelvara.TarvixDataProvider.uniswap_v3_pool_calls(begin)", k.tarvix.BlockNumberOrTimestamp, None, "begin",
         lambda v: provider().uniswap_v3_pool_calls(ADDRESS, v), None),
        ("kelvara.TarvixDataProvider.uniswap_v3_pool_calls(end)", k.tarvix.BlockNumberOrTimestamp, None, "end",
         lambda v: provider().uniswap_v3_pool_calls(ADDRESS, point(), v), None),
        ("kelvara.TarvixDataProvider.uniswap_v3_pool_exchange_rate(begin)", k.tarvix.BlockNumberOrTimestamp, None,
         "begin", lambda v: provider().uniswap_v3_pool_exchange_rate(ADDRESS, v), None),
        ("kelvara.TarvixDataProvider.uniswap_v3_pool_exchange_rate(end)", k.tarvix.BlockNumberOrTimestamp, None,
         "end", lambda v: provider().uniswap_v3_pool_exchange_rate(ADDRESS, point(), v), None),
        ("kelvara.TarvixDataProvider.uniswap_v3_pool_slot0_data(date)", k.tarvix.BlockNumberOrTimestamp, None,
         "date", lambda v: provider().uniswap_v3_pool_slot0_data(ADDRESS, v), None),
        ("kelvara.TxRequest.__init__(payload)", None, None, None,
         lambda v: run(Generator("next", lambda g: ([k.TxRequest("p", "g", ADDRESS, v)], None)), Protocol()), None),
        ("kelvara.UniswapV3NativeFactory.build(time)", k.SimulationTime, None, "time",
         lambda v: k.implementations.UniswapV3NativeFactory().build("pool", v, shared_state(), POOL), None),
        ("kelvara.UniswapV3NativeFactory.build(shared_state)", k.SharedStateBuilder, "alone", "shared_state",
         lambda v: k.implementations.UniswapV3NativeFactory().build("pool", sim_time(), v, POOL), None),
        ("kelvara.UniswapV3NativeFactory.build(config)", None, None, None,
         lambda v: k.implementations.UniswapV3NativeFactory().build("pool", sim_time(), shared_state(), v), None),
        ("kelvara.UniswapV3NativeFactory.build_from_config(time)", k.SimulationTime, None, "time",
         lambda v: k.implementations.UniswapV3NativeFactory().build_from_config(v, shared_state(), {"pool": POOL}),
         None),
        ("kelvara.UniswapV3NativeFactory.build_from_config(shared_state)", k.SharedStateBuilder, "alone",
         "shared_state",
         lambda v: k.implementations.UniswapV3NativeFactory().build_from_config(sim_time(), v, {"pool": POOL}), None),
        ("kelvara.UniswapV3NativeFactory.build_from_config(config)", None, None, None,
         lambda v: k.implementations.UniswapV3NativeFactory().build_from_config(sim_time(), shared_state(), v), None),
        ("kelvara.Wallet.__init__(tokens_metadata)", k.TokenMetadata, "dict", None,
         lambda v: k.Wallet({"ETH": 5}, v, [], "alice"), None),
        ("kelvara.Wallet.__init__(erc721_tokens)", k.LPTokenUniv3, "list", None,
         lambda v: k.Wallet({"ETH": 5}, {}, v, "alice"), None),
        ("kelvara.Wallet.__init__(tokens_metadata=)", k.TokenMetadata, "dict", None,
         lambda v: k.Wallet(holdings={"ETH": 5}, tokens_metadata=v, erc721_tokens=[], actor_name="alice"), None),
        ("kelvara.Wallet.__init__(erc721_tokens=)", k.LPTokenUniv3, "list", None,
         lambda v: k.Wallet(holdings={"ETH": 5}, tokens_metadata={}, erc721_tokens=v, actor_name="alice"), None),
        ("kelvara.Wallet.has_enough_liquidity(token)", k.LPTokenUniv3, "alone", "token",
         lambda v: made_wallet().has_enough_liquidity(v, 1), None),
        ("kelvara.Wallet.mint_erc721(token)", k.LPTokenUniv3, "alone", "token", lambda v: made_wallet().mint_erc721(v),
         None),
        ("kelvara.Wallet.replace_erc721_token(erc721_token)", k.LPTokenUniv3, "alone", "erc721_token",
         lambda v: made_wallet().replace_erc721_token(v), None),
        ("kelvara.Wallet.restore_from_state(state)", k.WalletState, None, None,
         lambda v: made_wallet().restore_from_state(v), None),
        ("kelvara.execution_cost.AlmgrenChrisEstimator.__init__(volatility)", ec.VolatilityEstimator, None,
         "volatility", lambda v: ec.AlmgrenChrisEstimator(v, 0.1, 1e6), None),
        ("kelvara.execution_cost.AlmgrenChrisEstimator.__init__(spread)", ec.SpreadEstimator, None, "spread",
         lambda v: ec.AlmgrenChrisEstimator(estimator(), 0.1, 1e6, v), None),
        ("kelvara.execution_cost.ExecutionCostModel.uniswap_almgren_chris(estimator)", ec.AlmgrenChrisEstimator,
         "alone", "estimator", lambda v: ec.ExecutionCostModel.uniswap_almgren_chris(v, False), None),
        ("kelvara.execution_cost.ExecutionCostModel.uniswap_constant(estimator)", ec.ConstantDeviationEstimator,
         "alone", "estimator", lambda v: ec.ExecutionCostModel.uniswap_constant(v, False), None),
        ("kelvara.execution_cost.ExecutionCostModel.uniswap_naive(estimator)", ec.NaiveSlippageEstimator,
         "alone", "estimator", lambda v: ec.ExecutionCostModel.uniswap_naive(v, False), None),
        ("kelvara.execution_cost.NaiveSlippageEstimator.__init__(volatility)", ec.VolatilityEstimator, None,
         "volatility", lambda v: ec.NaiveSlippageEstimator(v), None),
        ("kelvara.execution_cost.NaiveSlippageEstimator.__init__(volume_impact)", ec.VolumeImpactEstimator, None,
         "volume_impact", lambda v: ec.NaiveSlippageEstimator(estimator(), 0.1, v), None),
        ("kelvara.execution_cost.NaiveSlippageEstimator.__init__(spread)", ec.SpreadEstimator, None, "spread",
         lambda v: ec.NaiveSlippageEstimator(estimator(), 0.1, None, v), None),
        ("kelvara.fee.FeeModel.gas(gas_price)", fee.GasPriceModel, None, "gas_price",
         lambda v: fee.FeeModel.gas(21000, v, 2000.0), None),
        ("kelvara.test_common.assert_protocol_native(simulator)", k.Simulator, None, None,
         lambda v: k.test_common.assert_protocol_native(v, "p"), None),
        # What a user's callback hands back.
        ("callback generator.id", None, None, None, lambda v: run(Generator("id", lambda g: v)), None),
        ("callback generator.next", k.TxRequest, "list", None,
         lambda v: run(Generator("next", lambda g: (v, None)), Protocol()), None),
        ("callback generator.next (next block)", None, None, None,
         lambda v: run(Generator("next", lambda g: ([], v))), None),
        ("callback generator.describe", k.ObservableDescription, "alone", None,
         lambda v: run(Observing("describe", lambda g: v)), None),
        ("callback generator.observe", None, None, None,
         lambda v: run(Observing("observe", lambda g: {g.name: v})), None),
        ("callback generator.observe (the dict)", None, None, None,
         lambda v: run(Observing("observe", lambda g: v)), None),
        ("callback generator.consume", k.MetricName, "list", None,
         lambda v: run(Observing("consume", lambda g: (v, None))), None),
        ("callback protocol.id", None, None, None, lambda v: run(Protocol("id", lambda p: v)), None),
        ("callback protocol.build_tx_payload", k.TxRequest, "alone", None,
         lambda v: _testing.protocol_build_tx_payload(Protocol("build_tx_payload", lambda p: v),
                                                      '{"name": "a", "args": {}}'), None),
        ("callback protocol.describe", k.ObservableDescription, "alone", None,
         lambda v: run(ObservingProtocol("describe", lambda p: v)), None),
        ("callback protocol.observe", None, None, None,
         lambda v: run(ObservingProtocol("observe", lambda p: {p.name: v})), None),
    ]


CONFIG = json.dumps({"version": "1.0.0", "simulation_environment": {},
                     "common": {"block_number_start": 1, "block_number_end": 10, "numeraire": "USDC"}})


def class_parameters():
    """The places whose parameter the binding library's signature types with a class of the module."""
    names = {c.__name__ for c in object.__subclasses__() if type(c).__name__.startswith("nb_type")}
    out = set()
    for cls in module_classes():
        for attr, fn, _ in hostile_calls.members(cls):
            for signature in getattr(getattr(fn, "__nb_function__", fn), "__nb_signature__", None) or ():
                text = signature[0]
                tree = ast.parse("def f" + text[text.index("("):] + ": pass")
                args = tree.body[0].args
                for arg in args.posonlyargs + args.args + args.kwonlyargs:
                    nodes = list(ast.walk(arg.annotation)) if arg.annotation else []
                    used = {getattr(n, "id", None) for n in nodes} | {getattr(n, "attr", None) for n in nodes}
                    if used & names:
                        out.add(f"{qualified(cls)}.{attr}({arg.arg})")
    return out


def unmade_sweep(sweep):
    """Every place of `unmade_places` with each class's unmade instance in each form; the rows
    counted under "unmade values". Returns the places walked."""
    places = unmade_places()
    known = {place for place, *_ in places}
    for missing in sorted(class_parameters() - known):
        sweep.fault(missing, "a parameter taking a class of the module that the unmade walk does not reach")
    classes = [c for c in module_classes() if blank_maker(c) is not None]
    for place, accepted, shape, name, call, own in places:
        for cls in classes:
            for form, value in forms(blank(cls)):
                where = f"{place}[{form} {cls.__name__}.__new__]"
                ok, answer = sweep.call("unmade values", where, call, value)
                if cls is not accepted or form != shape:
                    continue
                if ok:
                    sweep.fault(where, "taken")
                    continue
                error, text = own or (TypeError, unmade_text(cls))
                if own is None and name is not None:
                    text = f"argument '{name}': {text}"
                got = " | ".join(texts(answer))
                # A callback's answer is the run's error, which holds the refusal's text.
                if place.startswith("callback") and text not in got:
                    sweep.fault(where, f"answered {got}, without {text!r}")
                elif not place.startswith("callback") and (not isinstance(answer, error) or str(answer) != text):
                    sweep.fault(where, f"answered {got}, not {error.__name__} {text!r}")
    return sorted(known)


def main():
    sweep = Sweep()
    classes = module_classes()
    lent = set()
    lent_sweeps(sweep, lent)
    made = made_instances()
    for cls in classes:
        if cls not in lent:
            sweep_class(sweep, cls, made.get(cls, []))
    sweep_functions(sweep)
    unmade = unmade_sweep(sweep)
    print(json.dumps({"rows": sweep.rows, "faults": sweep.faults, "unmade_places": unmade,
                      "unmade_classes": [qualified(c) for c in module_classes() if blank_maker(c) is not None],
                      "without_instance": sorted(c.__name__ for c in classes if c not in made and c not in lent),
                      "skipped": {**SKIPPED, **NOT_MADE}}), flush=True)


if __name__ == "__main__":
    sys.exit(main())
