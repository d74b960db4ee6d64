"""The installed type stub against mypy and against the package itself: the stub passes
`mypy --strict` on its own; a user's program (user_program.py) passes `mypy --strict` against it and
runs; `python -m mypy.stubtest kelvara` finds nothing but the entries of stubtest_allowlist.txt.

Without mypy the tests that run it are skipped, except in CI (CI=true), where they fail."""

import ast
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import kelvara
from kelvara import _testing
from needs import require_modules

HERE = pathlib.Path(__file__).resolve().parent
STUB = pathlib.Path(kelvara.__file__).with_name("__init__.pyi")
ALLOWLIST = HERE / "stubtest_allowlist.txt"


def mypy_run(args, cwd):
    require_modules("the type checks", "mypy")
    # A cache of its own per test, so that no stale or shared cache decides anything.
    command = [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(cwd / ".cache"),
               *args]
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=600)


def test_stub_passes_strict_mypy_on_its_own(tmp_path):
    package = tmp_path / "kelvara"
    package.mkdir()
    shutil.copy(STUB, package / "__init__.pyi")
    shutil.copy(STUB.with_name("kelvara.pyi"), package / "kelvara.pyi")  # the native module's
    proc = mypy_run(["kelvara/__init__.pyi", "kelvara/kelvara.pyi"], tmp_path)
    assert (proc.returncode, proc.stdout) == (0, ""), proc.stdout + proc.stderr


def test_user_program_passes_strict_mypy_and_runs(tmp_path):
    program = tmp_path / "user_program.py"
    shutil.copy(HERE / "user_program.py", program)
    proc = mypy_run([program.name], tmp_path)
    assert (proc.returncode, proc.stdout) == (0, ""), proc.stdout + proc.stderr
    run = subprocess.run([sys.executable, program.name], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr


# A generator and protocol that is an observable as well; its three methods filled from RIGHT, with
# one replaced by its WRONG shape.
OBSERVABLE = """\
class G:
    def id(self) -> str: return 'g'
    def next(self, c: object, s: object, m: object) -> tuple[list[kelvara.TxRequest], None]: return [], None
    def build_tx_payload(self, source: str, sender: str, payload: object) -> kelvara.TxRequest: raise ValueError
    def execute_tx(self, clock: object, state: object, tx: object) -> None: pass
    {register}
    {describe}
    {observe}
"""
RIGHT = {
    "register": "def register(self, registration: kelvara.ObservableRegistration) -> None: pass",
    "describe": "def describe(self, registry: kelvara.MetricRegistry) -> kelvara.ObservableDescription: "
                "return kelvara.ObservableDescription([], [], [])",
    "observe": "def observe(self, requested: object, clock: object, state: object) -> dict[kelvara.MetricName, float]: "
               "return {}",
}
WRONG = {
    "register": "def register(self) -> None: pass",
    "describe": "def describe(self, registry: kelvara.MetricRegistry) -> int: return 1",
    "observe": "def observe(self, requested: object, clock: object, state: object) -> dict[str, float]: return {}",
}


def test_an_observable_of_the_right_shapes_passes(tmp_path):
    # The wrong programs below differ from this one in a single method.
    calls = ["b.add_tx_generator(G())", "b.add_tx_generators([G()])", "b.add_protocol(G())", "b.add_protocols([G()])"]
    program = "import kelvara\n" + OBSERVABLE.format(**RIGHT) + "def f(b: kelvara.SimulatorBuilder) -> None:\n" + "".join(
        f"    {call}\n" for call in calls)
    (tmp_path / "right.py").write_text(program)
    proc = mypy_run(["right.py"], tmp_path)
    assert (proc.returncode, proc.stdout) == (0, ""), proc.stdout + proc.stderr


@pytest.mark.parametrize("error, line", [
    ("a fee amount is a number", 'kelvara.fee.FeeModel.constant("one")'),
    ("holdings are read-only", 'kelvara.Wallet().holdings["USDC"] = 1'),
    ("no subclass of a final class", "class Sub(kelvara.Simulator): pass"),
    ("the view is not importable", "from kelvara import HoldingsMap"),
    ("balance is an int", 'text: str = kelvara.Wallet().get_balance_of("USDC")'),
    ("a series' values are floats",
     'def f(s: kelvara.Simulator) -> list[str]: return s.run_to_dict()["pool.dex_spot"]["values"]'),
    ("a series has no other key", 'def f(s: kelvara.Simulator) -> object: return s.run_to_dict()["m"]["times"]'),
    ("a generator has next", 'def f(b: kelvara.SimulatorBuilder) -> None: b.add_tx_generator(kelvara.Wallet())'),
    ("a protocol has execute_tx", 'def f(b: kelvara.SimulatorBuilder) -> None: b.add_protocols([object()])'),
    ("next returns requests and a block",
     "class G:\n    def id(self) -> str: return 'g'\n    def next(self, c: object, s: object, m: object) -> int: return 1\n"
     "def f(b: kelvara.SimulatorBuilder) -> None: b.add_tx_generator(G())"),
    *[(f"an observable's {wrong} has its shape", OBSERVABLE.format(**{**RIGHT, wrong: shape}) + call)
      for wrong, shape in WRONG.items()
      for call in ("def f(b: kelvara.SimulatorBuilder) -> None: b.add_tx_generator(G())",
                   "def f(b: kelvara.SimulatorBuilder) -> None: b.add_tx_generators([G()])",
                   "def f(b: kelvara.SimulatorBuilder) -> None: b.add_protocol(G())")],
])
def test_stub_refuses_wrong_programs(tmp_path, error, line):
    # The stub is no blanket `Any`: each line is a mistake that mypy must report.
    (tmp_path / "wrong.py").write_text(f"import kelvara\n{line}\n")
    proc = mypy_run(["wrong.py"], tmp_path)
    assert proc.returncode == 1 and "error:" in proc.stdout, (error, proc.stdout + proc.stderr)
    last = line.count("\n") + 2  # the mistake is on the program's last line
    assert f"wrong.py:{last}: error:" in proc.stdout, (error, proc.stdout)


def test_stubtest_finds_only_the_allowlisted_entries(tmp_path):
    require_modules("the type checks", "mypy")
    entries = [line for line in ALLOWLIST.read_text().splitlines() if line.strip() and not line.startswith("#")]
    assert entries and all("  # " in line for line in entries), "each allowlist entry carries its reason"
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", "kelvara", "--allowlist", str(ALLOWLIST)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600,
                          env={**os.environ, "MYPY_CACHE_DIR": str(tmp_path / ".cache")})
    assert proc.returncode == 0, proc.stdout + proc.stderr


# The data provider's result classes, each by a result made from a row.
RESULT_CLASSES = {
    "TokenInfo": lambda: _testing.tarvix_token_info(
        '{"address": "0x%s", "name": "n", "symbol": "S", "decimals": 18, "verified": true}' % ("ab" * 20)),
    "UniswapV3PoolInfo": lambda: _testing.tarvix_pool_info(
        '{"token0": "0x%s", "token1": "0x%s", "token0_symbol": "A", "token1_symbol": "B", "token0_decimals": 18, '
        '"token1_decimals": 6, "created_at_timestamp": "2021-05-04T23:10:00Z", "created_at_block": 1, '
        '"fee_tier": 3000, "tick_spacing": 60}' % ("ab" * 20, "cd" * 20)),
    "UniswapV3PoolSlot0Data": lambda: _testing.tarvix_slot0("2021-05-04T23:10:00Z", 1, 2, "3"),
    "FieldDesc": lambda: _testing.tarvix_columns("BlockInfoColumns", "[]").describe()[0],
    **{kind: (lambda kind=kind: _testing.tarvix_columns(kind, "[]"))
       for kind in ("AllTokenColumns", "BlockInfoColumns", "UniswapV3PoolCallsRowDataColumns",
                    "UniswapV3TokenPairPoolsRowDataColumns", "UniswapV3PoolExchangeRateRowDataColumns",
                    "UniswapV3PoolLiquidityPositionsRowDataColumns")},
}


def stub_classes():
    """Every class the stub declares, by its runtime object, with the node that declares it."""
    tree = ast.parse(STUB.read_text())
    holders = {node.target.id: node.annotation.id for node in tree.body if isinstance(node, ast.AnnAssign)
               and isinstance(node.annotation, ast.Name)}
    found = []
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        if node.name in holders.values():  # a submodule: its classes nested
            submodule = getattr(kelvara, next(k for k, v in holders.items() if v == node.name))
            found += [(getattr(submodule, c.name), c) for c in node.body if isinstance(c, ast.ClassDef)]
        elif node.name in ("_Series", "_PyProtocol", "_PyTxGenerator", "_PyObservable", "_PyObservableProtocol",
                           "_PyObservableTxGenerator", "_ObservableNames", "_ObservableMethodsOfAnotherShape"):
            continue  # what a user writes or reads, or what only a type checker sees: no class of the module
        elif node.name in ("_NativeProtocol", "_NativeTxGenerator"):
            # Classes of no module: found among the classes the interpreter knows.
            name = "ProtocolAdapter" if node.name == "_NativeProtocol" else "TxGeneratorAdapter"
            [native] = [c for c in object.__subclasses__() if c.__name__ == name and c.__module__ == "kelvara"]
            found.append((native, node))
        elif node.name in ("_HoldingsMap", "_HoldingsMapIterator"):
            view = kelvara.Wallet({}, {}, [], "a").holdings
            found.append((type(view) if node.name == "_HoldingsMap" else type(iter(view)), node))
        elif node.name in RESULT_CLASSES:  # in no module: declared for type checkers only
            assert "type_check_only" in [ast.unparse(d) for d in node.decorator_list], node.name
            assert not hasattr(kelvara, node.name)
            found.append((type(RESULT_CLASSES[node.name]()), node))
        else:
            found.append((getattr(kelvara, node.name), node))
    return found


def test_stub_marks_exactly_the_final_classes_final():
    # stubtest's own check of @final is masked by the class entries of the allowlist; this is it.
    def final_at_run_time(cls):
        try:
            type("Derived", (cls,), {})
        except TypeError:
            return True
        return False

    classes = stub_classes()
    assert {"Wallet", "FeeModel", "CalibrationParams", "HoldingsMap", *RESULT_CLASSES} <= {
        cls.__name__ for cls, _ in classes}
    wrong = [node.name for cls, node in classes
             if final_at_run_time(cls) != any(ast.unparse(d) == "final" for d in node.decorator_list)]
    assert wrong == []
