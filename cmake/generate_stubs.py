"""Writes the type stub of the package `kelvara` from the compiled module, with nanobind's stub
generator.

    python generate_stubs.py MODULE_FILE PACKAGE_DIR OUTPUT

MODULE_FILE is the built native module, PACKAGE_DIR the package's Python sources (python/kelvara).
The package is assembled in a temporary directory and imported from there. The stub says only what
is true of the package at run time (tests/python/test_stub.py checks it with mypy and stubtest):

- The module's methods carry the interpreter's text signatures; the generator is shown the
  nanobind functions inside them, whose signatures carry the types. Static methods are static.
- Classes that Python cannot subclass are `@final`.
- The constructors that take `(*args, **kwargs)` at run time are declared with the forms they
  accept (CONSTRUCTORS below).
- The holdings view and its iterator are no attributes of any module, but `Wallet.holdings`
  returns one: the stub declares them under private names, as `@type_check_only` classes, so
  that nothing offers them for import.
- The data provider's result classes (`TokenInfo`, the column sets, ...) are no attributes of any
  module either: the stub declares them under their own names, as `@type_check_only` classes, for
  annotations.
- The submodules (`fee`, `execution_cost`, ...) are attributes of the module only, not importable
  modules: the stub declares each as a name whose type is a private module type holding the
  submodule's `__all__` (its classes nested, its functions as static methods). Annotations name
  the nested classes through that type (`_fee_module.FeeModel`).
- Functions written against the interpreter's C interface carry no types of their own; their
  types are in FUNCTION_TYPES and RETURN_TYPES, and a function missing there stops the build.
- What a user writes and what the module hands back without a class of the package's own is
  declared for type checkers only (TYPE_CHECK_ONLY below, `@type_check_only`, private names): a
  series of `run_to_dict`, the protocols a Python protocol and a Python generator implement, and
  the native protocols and generators a factory builds.
"""

import inspect
import re
import shutil
import sys
import tempfile
import types
from pathlib import Path

from nanobind.stubgen import StubGen

# Parameter types of the functions written against the C interface, by parameter name.
FUNCTION_TYPES = {
    **dict.fromkeys(["prices", "returns", "benchmark", "a", "b", "values", "normal", "antithetic", "target",
                     "control", "sorted"], "Sequence[float]"),
    **dict.fromkeys(["threshold", "confidence", "mean", "std", "skewness", "kurtosis", "z_normal", "target_mean",
                     "target_std", "p", "periods_per_year", "rfr", "risk_free_rate", "expected_control",
                     "blocks_per_year"], "float"),
    **dict.fromkeys(["observe_interval", "n"], "int"),
    "simulator": "Simulator",
    "value": "dict[str, str]",
}
# Their return types, by qualified name; "*" stands for every function of a submodule not named.
RETURN_TYPES = {
    "version": "str",
    "full_version": "str",
    "activate_log": "None",
    "calibration.calibrate_gbm": "_calibration_module.CalibrationParams",
    "calibration.log_returns": "list[float]",
    "calibration.*": "float",
    "mc_stats.antithetic_estimator": "tuple[list[float], float]",
    "mc_stats.confidence_interval_95": "tuple[float, float]",
    "mc_stats.control_variate_adjust": "tuple[list[float], float, float]",
    "mc_stats.moment_match": "list[float]",
    "mc_stats.percentile_summary": "dict[str, float]",
    "mc_stats.running_mean": "list[float]",
    "mc_stats.running_stderr": "list[float]",
    "mc_stats.*": "float",
    "risk_metrics.returns": "list[float]",
    "risk_metrics.*": "float",
    "test_common.assert_protocol_native": "None",
}

AMOUNT = "int | float | decimal.Decimal | str"
# The forms of the constructors that read `(*args, **kwargs)` themselves: each by position or
# by keyword (not both at once, which the stub cannot say).
CONSTRUCTORS = {
    "Wallet": [
        "@overload\ndef __init__(self) -> None:\n"
        '    """An empty wallet, to be filled by `__setstate__` (unpickling)."""',
        f"@overload\ndef __init__(self, holdings: dict[str, {AMOUNT}], tokens_metadata: dict[str, TokenMetadata], "
        "erc721_tokens: Sequence[LPTokenUniv3], actor_name: str) -> None: ...",
    ],
    "LPTokenUniv3": [
        "def __init__(self, token_id: str, tick_lower: int, tick_upper: int, liquidity: int, pool_name: str, "
        "fee_growth_inside_0_last_x128: float, fee_growth_inside_1_last_x128: float, tokens_owed_0: int, "
        "tokens_owed_1: int) -> None: ...",
    ],
    "StateERC721": ["def __init__(self, token_id: str, pool_name: str) -> None: ..."],
    "TokenMetadata": ["def __init__(self, name: str, symbol: str, decimals: int) -> None: ..."],
}
# A class that Python may derive from makes its object in `__new__` from the same forms, which a
# derived class's own `__new__` passes on (`super().__new__(cls, ...)`).
def new_forms(init_forms):
    return [form.replace("def __init__(self", "def __new__(cls").replace("-> None", "-> Self")
            for form in init_forms]

# Declared for type checkers only: the names exist in no module at run time.
TYPE_CHECK_ONLY = '''
@type_check_only
class _Series(TypedDict):
    """One metric's observations in `Simulator.run_to_dict`, in block order."""

    block_timestamps: list[int]
    """The observed blocks' times, in seconds since 1970-01-01T00:00:00Z."""

    values: list[float]
    """The values; NaN where the metric had no value at that block."""


@final
@type_check_only
class _NativeProtocol:
    """A protocol built by a native factory (`kelvara.implementations`), to add to a `SimulatorBuilder`."""


@final
@type_check_only
class _NativeTxGenerator:
    """A transaction generator built by a native factory, to add to a `SimulatorBuilder`."""


@type_check_only
class _PyProtocol(Protocol):
    """What a Python object implements to act as a protocol (`SimulatorBuilder.add_protocol`). It may
    also be an observable: `register`, `describe` and `observe`."""

    def id(self) -> str:
        """The protocol id: an identifier or an address text."""

    def build_tx_payload(self, source: str, sender: str, payload: Any, /) -> TxRequest:
        """A request for this protocol."""

    def execute_tx(self, clock: SimulationClock, state: RevertibleSharedState, tx: TxRequest, /) -> object:
        """Carries out one request; raising refuses it (its changes to the state are undone)."""


@type_check_only
class _PyTxGenerator(Protocol):
    """What a Python object implements to act as a transaction generator
    (`SimulatorBuilder.add_tx_generator`). It may also consume metrics (`initialize`, `consume`) and
    be an observable (`register`, `describe`, `observe`)."""

    def id(self) -> str:
        """The generator id, an identifier."""

    def next(self, clock: SimulationClock, state: MutSharedState, metrics: Metrics, /) -> tuple[Sequence[TxRequest], int | None]:
        """The requests of this block and the next block the generator needs (None: none). It is called
        at every block the simulator processes."""


@type_check_only
class _PyObservable(Protocol):
    """What a Python protocol or generator implements to be an observable as well: all three of
    `register`, `describe` and `observe`, in these shapes."""

    def register(self, registration: ObservableRegistration, /) -> object:
        """Adds the protocol descriptions whose metrics the observable reports."""

    def describe(self, registry: MetricRegistry, /) -> ObservableDescription:
        """The protocol ids it reports on and its aggregations, once the metrics are known."""

    def observe(self, requested: list[MetricName] | None, clock: SimulationClock, state: RefSharedState, /) -> Mapping[MetricName, int | float | decimal.Decimal | str | None]:
        """The values of its metrics at an observation block (None or a non-finite float: no value);
        `requested` is None when every metric is wanted."""


@type_check_only
class _PyObservableProtocol(_PyProtocol, _PyObservable, Protocol):
    """A Python protocol that is an observable as well."""


@type_check_only
class _PyObservableTxGenerator(_PyTxGenerator, _PyObservable, Protocol):
    """A Python transaction generator that is an observable as well."""


@type_check_only
class _ObservableNames(Protocol):
    """Any object with the three names of an observable, whatever their shapes."""

    @property
    def register(self) -> object: ...

    @property
    def describe(self) -> object: ...

    @property
    def observe(self) -> object: ...


@final
@type_check_only
class _ObservableMethodsOfAnotherShape:
    """Not a value: what adding an observable whose methods have other shapes than `_PyObservable`'s
    gives to a type checker, which reports it as a coroutine left unused."""
'''

# The builder's methods that take Python protocols and generators, each written as three overloads:
# an observable of the right shapes (or a native object); any other object with the three names of
# an observable, which type checkers refuse (a deprecated overload giving a coroutine: mypy reports
# the unused coroutine; checkers that show deprecations show the reason); any other protocol or
# generator. A protocol cannot make members optional, so the refusal is an overload of its own.
OBSERVABLE_REFUSAL = ("an observable's register, describe and observe take the shapes of "
                      "kelvara._PyObservable")
OBSERVABLE_METHODS = {
    "def add_protocol(self, protocol: _PyProtocol | _NativeProtocol) -> None: ...":
        ("def add_protocol(self, protocol: {}) -> {}: ...", "_PyObservableProtocol | _NativeProtocol",
         "_PyProtocol | _NativeProtocol"),
    "def add_protocols(self, protocols: Sequence[_PyProtocol | _NativeProtocol]) -> None: ...":
        ("def add_protocols(self, protocols: Sequence[{}]) -> {}: ...", "_PyObservableProtocol | _NativeProtocol",
         "_PyProtocol | _NativeProtocol"),
    "def add_protocol_with_cost_model(self, protocol: _PyProtocol | _NativeProtocol, "
    "model: _execution_cost_module.ExecutionCostModel) -> None: ...":
        ("def add_protocol_with_cost_model(self, protocol: {}, model: _execution_cost_module.ExecutionCostModel) -> {}: ...",
         "_PyObservableProtocol | _NativeProtocol", "_PyProtocol | _NativeProtocol"),
    "def add_tx_generator(self, tx_gen: _PyTxGenerator | _NativeTxGenerator) -> None: ...":
        ("def add_tx_generator(self, tx_gen: {}) -> {}: ...", "_PyObservableTxGenerator | _NativeTxGenerator",
         "_PyTxGenerator | _NativeTxGenerator"),
    "def add_tx_generators(self, tx_gens: Sequence[_PyTxGenerator | _NativeTxGenerator]) -> None: ...":
        ("def add_tx_generators(self, tx_gens: Sequence[{}]) -> {}: ...", "_PyObservableTxGenerator | _NativeTxGenerator",
         "_PyTxGenerator | _NativeTxGenerator"),
}


def observable_overloads(text: str) -> str:
    """The builder's methods of OBSERVABLE_METHODS as their three overloads."""
    for line, (form, observable, plain) in OBSERVABLE_METHODS.items():
        match = re.search(rf"^( +){re.escape(line)}$", text, flags=re.M)
        if not match:
            raise SystemExit(f"generate_stubs: the builder no longer declares {line!r}; update OBSERVABLE_METHODS")
        pad = match.group(1)
        refused = "Coroutine[Any, Any, _ObservableMethodsOfAnotherShape]"
        block = "\n".join([
            f"{pad}@overload",
            f"{pad}{form.format(observable, 'None')}  # type: ignore[overload-overlap]",
            f"{pad}@overload",
            f"{pad}@deprecated({OBSERVABLE_REFUSAL!r})",
            f"{pad}{form.format('_ObservableNames', refused)}",
            f"{pad}@overload",
            f"{pad}{form.format(plain, 'None')}",
        ])
        text = text[:match.start()] + block + text[match.end():]
    return text

# Read-only mapping view: item assignment and deletion always fail, so the stub leaves them out.
# The result classes of the data provider: in no module at run time, in the stub for annotations.
RESULT_TYPES = ["AllTokenColumns", "BlockInfoColumns", "FieldDesc", "TokenInfo", "UniswapV3PoolCallsRowDataColumns",
                "UniswapV3PoolExchangeRateRowDataColumns", "UniswapV3PoolInfo",
                "UniswapV3PoolLiquidityPositionsRowDataColumns", "UniswapV3PoolSlot0Data",
                "UniswapV3TokenPairPoolsRowDataColumns"]
HIDDEN_MEMBERS = {"HoldingsMap": {"__setitem__", "__delitem__"}}
PRIVATE_NAMES = {"HoldingsMap": "_HoldingsMap", "HoldingsMapIterator": "_HoldingsMapIterator"}


def is_final(tp: type) -> bool:
    """Whether Python refuses to derive a class from `tp` (the binding library refuses it when the
    class is made, whatever the type's flags say)."""
    try:
        type("Derived", (tp,), {})
    except TypeError:
        return True
    return False


class KelvaraStubGen(StubGen):
    in_submodule = None  # the short name of the submodule being written
    private_types = ()

    def put(self, value, name=None, parent=None):
        if isinstance(parent, type) and name in HIDDEN_MEMBERS.get(parent.__name__, ()):
            return
        if isinstance(parent, type) and name == "__init__" and parent.__name__ in CONSTRUCTORS:
            return self.put_constructor(value, parent)
        if isinstance(value, staticmethod):
            function = value.__func__
            if type(function).__name__ == "method":
                function = function.__nb_function__
            if type(function).__name__ == "nb_func":
                return self.put_nb_func(function, name)  # written with @staticmethod
        if type(value).__name__ in ("method", "checked_function"):
            value = value.__nb_function__
        if isinstance(value, types.ModuleType) and value is not self.module and name == "kelvara":
            return  # the native module inside the package: its names are the package's
        if isinstance(value, types.ModuleType) and value is not self.module and value.__name__ == name:
            # A submodule of the native module (kelvara.implementations, ...): an attribute only.
            return self.put_submodule(value, name)
        if isinstance(parent, type) and type(value).__name__ in ("nb_func", "nb_method"):
            # Methods report the native module's name; they belong to their class.
            return self.put_nb_func(value, name)
        if isinstance(value, types.BuiltinFunctionType) and not (name or "_").startswith("_"):
            return self.put_builtin(value, name or value.__name__, static=self.in_submodule is not None)
        return super().put(value, name, parent)

    def put_property(self, prop, name):
        # The getter and setter behind the receiver check: the binding library's functions inside.
        def inner(function):
            return function.__nb_function__ if type(function).__name__ == "checked_function" else function
        return super().put_property(property(inner(prop.fget), inner(prop.fset), prop.fdel, prop.__doc__), name)

    def put_type(self, tp, name):
        if not (name and (name != tp.__name__ or self.module.__name__ != tp.__module__)):
            if is_final(tp):
                self.write_ln("@" + self.bind("typing", "final"))
            if tp in self.private_types:
                self.write_ln("@" + self.bind("typing", "type_check_only"))
        super().put_type(tp, name)

    def put_constructor(self, value, parent):
        runtime = str(inspect.signature(value))
        if runtime != "(self, /, *args, **kwargs)":
            raise SystemExit(f"generate_stubs: {parent.__name__}.__init__ is {runtime}; update CONSTRUCTORS")
        if any(form.startswith("@overload") for form in CONSTRUCTORS[parent.__name__]):
            self.bind("typing", "overload")
        forms = CONSTRUCTORS[parent.__name__]
        if not is_final(parent):
            self.bind("typing", "Self")
            forms = forms + new_forms(forms)
        for form in forms:
            for line in form.splitlines():
                self.write_ln(line)
            self.write("\n")

    def put_builtin(self, value, name, static):
        """A function written against the C interface: its text signature, with the types of
        FUNCTION_TYPES and RETURN_TYPES."""
        qualified = f"{self.in_submodule}.{name}" if self.in_submodule else name
        returns = RETURN_TYPES.get(qualified) or RETURN_TYPES.get(f"{self.in_submodule}.*")
        if returns is None:
            raise SystemExit(f"generate_stubs: no return type for {qualified}; add it to RETURN_TYPES")
        params = []
        for p in inspect.signature(value).parameters.values():
            if p.name not in FUNCTION_TYPES:
                raise SystemExit(f"generate_stubs: no type for parameter {p.name} of {qualified}")
            text = f"{p.name}: {FUNCTION_TYPES[p.name]}"
            if p.default is not inspect.Parameter.empty:
                text += " = ..." if p.default is Ellipsis else f" = {p.default!r}"
            params.append(text)
        if any("Sequence" in p for p in params):
            self.bind("collections.abc", "Sequence")
        if static:
            self.write_ln("@staticmethod")
        header = f"def {name}({', '.join(params)}) -> {returns}:"
        if value.__doc__:
            self.write_ln(header)
            self.depth += 1
            self.put_docstr(value.__doc__)
            self.depth -= 1
        else:
            self.write_ln(header + " ...")
        self.write("\n")

    def put_submodule(self, module, name):
        holder = f"_{name}_module"
        self.write_ln("@" + self.bind("typing", "final"))
        self.write_ln("@" + self.bind("typing", "type_check_only"))
        self.write_ln(f"class {holder}({self.bind('types')}.ModuleType):")
        self.depth += 1
        self.in_submodule = name
        for member in getattr(module, "__all__", []):
            value = getattr(module, member)
            if type(value).__name__ == "nb_func":
                self.put_nb_func(value, member)  # written as a static method inside the class
            elif isinstance(value, type):
                # Declared in place like the module's own classes (this process only).
                module_name = value.__module__
                value.__module__ = self.module.__name__
                try:
                    self.put_type(value, name=member)
                finally:
                    value.__module__ = module_name
            else:
                self.put(value, name=member)
        self.in_submodule = None
        self.depth -= 1
        self.write_ln(f"{name}: {holder}")
        self.write("\n")


def qualify_submodule_names(text: str, submodules: dict) -> str:
    """Annotations name a submodule's classes through its private module type: `fee.FeeModel`
    and, inside the submodule's block, a bare `GasPriceModel` become `_fee_module.FeeModel` and
    `_fee_module.GasPriceModel`. Only signature lines change, never docstrings."""
    lines = text.split("\n")
    block = None
    for i, line in enumerate(lines):
        stripped = line.strip()
        match = re.match(r"class _(\w+)_module\(", line)
        if match:
            block = match.group(1)
            continue
        if block and re.match(rf"{block}: _{block}_module$", line):
            block = None
            continue
        if not stripped.startswith("def "):
            continue
        for short, classes in submodules.items():
            line = re.sub(rf"(?<![\w.]){short}\.(\w+)", rf"_{short}_module.\1", line)
            if short == block:
                for cls in classes:
                    line = re.sub(rf"(?<![\w.]){cls}\b", f"_{short}_module.{cls}", line)
        lines[i] = line
    return "\n".join(lines)


def main(module_file: str, package_dir: str, output: str) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        package = Path(tmp) / "kelvara"
        package.mkdir()
        for source in Path(package_dir).glob("*.py"):
            shutil.copy(source, package / source.name)
        shutil.copy(module_file, package / Path(module_file).name)
        sys.path.insert(0, tmp)
        import kelvara

        holdings_map = type(kelvara.Wallet({}, {}, [], "stub").holdings)
        iterator = type(iter(kelvara.Wallet({}, {}, [], "stub").holdings))
        # No module holds the result classes: they are found among the classes derived from object.
        results = {cls.__name__: cls for cls in object.__subclasses__()
                   if cls.__module__ == "kelvara" and cls.__name__ in RESULT_TYPES}
        if sorted(results) != sorted(RESULT_TYPES):
            raise SystemExit(f"generate_stubs: result classes not found: {sorted(set(RESULT_TYPES) - set(results))}")
        result_types = tuple(results[name] for name in RESULT_TYPES)
        generator = KelvaraStubGen(module=kelvara, include_docstrings=True)
        generator.private_types = (holdings_map, iterator, *result_types)
        generator.put(kelvara)
        for cls in (holdings_map, iterator):
            cls.__module__ = "kelvara"  # this process only: declared like the module's classes
            generator.put(cls, name=cls.__name__)
        for cls in result_types:
            generator.put(cls, name=cls.__name__)
        generator.bind("typing", "ClassVar")  # for the classes without hash (below)
        for name in ("TypedDict", "Protocol", "final", "type_check_only"):
            generator.bind("typing", name)  # for TYPE_CHECK_ONLY
        generator.bind("collections.abc", "Sequence")
        generator.bind("typing", "Any")  # the values of the data provider's dicts
        generator.bind("typing", "overload")  # for OBSERVABLE_METHODS
        generator.bind("collections.abc", "Coroutine")
        generator.bind("collections.abc", "Mapping")
        generator.bind("typing_extensions", "deprecated")
        text = generator.get()
        # Classes of the package are named without the package inside its own stub.
        local = set(kelvara.__all__) | {holdings_map.__name__, iterator.__name__, "SingleStepObservables", *RESULT_TYPES}
        text = re.sub(r"\bkelvara\.(\w+)", lambda m: m.group(1) if m.group(1) in local else m.group(0), text)
        for runtime_name, stub_name in PRIVATE_NAMES.items():
            text = re.sub(rf"(?<![\w.]){runtime_name}\b", stub_name, text)
        submodules = {name: [n for n in value.__all__ if isinstance(getattr(value, n), type)]
                      for name, value in vars(kelvara).items()
                      if name in kelvara.__all__ and isinstance(value, types.ModuleType)}
        text = qualify_submodule_names(text, submodules)
        # A class without hash: the form type checkers know from the standard library's stubs.
        text = re.sub(r"^( +)__hash__: None = None$",
                      r"\1__hash__: ClassVar[None]  # type: ignore[assignment]", text, flags=re.M)
        text = re.sub(r"^__all__: list = ", "__all__: list[str] = ", text, flags=re.M)
        text = observable_overloads(text)
        text = text.rstrip("\n") + "\n\n" + TYPE_CHECK_ONLY
        text = re.sub(r"\n{4,}", "\n\n\n", text)
    Path(output).parent.mkdir(parents=True, exist_ok=True)
    Path(output).write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main(*sys.argv[1:4])
