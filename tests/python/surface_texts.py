"""Walks every callable of the module's surface with every kind of argument and records each answer
whose text is not the module's own (run by test_surface_texts.py in a subprocess of its own).

Walked: every class of the module (also those found only among the interpreter's classes, and the
objects a run lends to Python, swept while they are lent), each method, static method, attribute
getter and setter and dunder of its namespace, and the public functions of the module and its
submodules. Each parameter in turn is given None, an int, a str, a float NaN, `object()` and an
object of another class of the module, the other parameters a str; receivers are an instance made
by its constructor (or lent) and a new instance made by `cls.__new__(cls)` where the class has one.
On both receivers: `==` and `!=` with each value (both ways) must answer a bool; repr, str, len,
bool, iter, hash, copy, deepcopy and pickling may fail but only in the module's words.

A fault is an answer (the exception, its causes, or a warning) holding one of FOREIGN, or a
comparison that does not give a bool. Prints one JSON line: {"rows": {place: count}, "faults": [...],
"skipped": {callable: reason}}.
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

FOREIGN = ("incompatible function arguments", "nanobind", "std::", "kelvara.kelvara.")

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
        (True, result) or (False, None)."""
        self.count(place)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                result = fn(*args)
                ok = True
            except BaseException as e:  # noqa: BLE001 - internal failures are answers too
                result, ok = None, False
                answer = " | ".join(texts(e))
                if any(word in answer for word in FOREIGN):
                    self.fault(where, answer)
            for w in caught:
                if any(word in str(w.message) for word in FOREIGN):
                    self.fault(where, f"warning {w.message}")
        return ok, result


def values_for(cls):
    other = kelvara.StateERC721("1", "p") if cls is not kelvara.StateERC721 else kelvara.TokenMetadata("a", "A", 1)
    return [None, 5, "x", float("nan"), object(), other]


def show(value):
    if isinstance(value, float) and math.isnan(value):
        return "nan"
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
    print(json.dumps({"rows": sweep.rows, "faults": sweep.faults,
                      "without_instance": sorted(c.__name__ for c in classes if c not in made and c not in lent),
                      "skipped": {**SKIPPED, **NOT_MADE}}), flush=True)


if __name__ == "__main__":
    sys.exit(main())
