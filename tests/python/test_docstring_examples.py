"""Every example in a docstring of the module runs as written: the docstrings of its modules, of every
class (those of no module too, reached only as results), and of every function, method and attribute
of them are walked for `>>>` examples, and each example is run by doctest line by line, its printed
lines compared with those the docstring shows. The examples of the data provider's results make
their objects with queries: they run in a process of their own (the data source is read once per
process) whose configuration names the loopback market-data service."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

from needs import require_modules
from peers import market_service

HERE = pathlib.Path(__file__).resolve().parent

CHILD = textwrap.dedent("""
    import doctest, io, json, sys, types
    import kelvara
    import kelvara._testing
    sys.path.insert(0, %(here)r)
    from surface_texts import module_classes

    def documented():
        # (name, docstring) of every object of the module that has one with an example.
        found, seen = {}, set()

        def look(name, obj):
            doc = getattr(obj, "__doc__", None)
            if isinstance(doc, str) and ">>>" in doc and name not in found:
                found[name] = doc

        modules = [m for m in sys.modules.values() if isinstance(m, types.ModuleType)
                   and (m.__name__ == "kelvara" or m.__name__.startswith("kelvara."))]
        classes = list(module_classes())
        for module in modules:
            look(module.__name__, module)
            for attr, value in vars(module).items():
                if isinstance(value, type):
                    classes.append(value)
                elif callable(value):
                    look(f"{module.__name__}.{attr}", value)
        for cls in classes:
            if cls in seen or not cls.__module__.startswith("kelvara"):
                continue
            seen.add(cls)
            look(f"{cls.__module__}.{cls.__qualname__}", cls)
            for attr, value in vars(cls).items():
                # As the class gives it (a static method's function), and as it is stored (a property).
                look(f"{cls.__module__}.{cls.__qualname__}.{attr}", getattr(cls, attr, value))
                look(f"{cls.__module__}.{cls.__qualname__}.{attr}", value)
        return found

    found = documented()
    results = {}
    for name, doc in sorted(found.items()):
        test = doctest.DocTestParser().get_doctest(doc, {}, name, None, 0)
        shown = io.StringIO()
        outcome = doctest.DocTestRunner(verbose=False).run(test, out=shown.write)
        results[name] = [len(test.examples), outcome.attempted, outcome.failed, shown.getvalue()]
    print(json.dumps(results))
""")

COLUMN_CLASSES = ["AllTokenColumns", "BlockInfoColumns", "UniswapV3PoolCallsRowDataColumns",
                  "UniswapV3TokenPairPoolsRowDataColumns", "UniswapV3PoolExchangeRateRowDataColumns",
                  "UniswapV3PoolLiquidityPositionsRowDataColumns"]


def test_every_docstring_example_runs_as_written(tmp_path):
    require_modules("the docstrings' examples", "pandas")  # a data frame of the results' example
    server = market_service.start()
    try:
        config = tmp_path / "tarvix.toml"
        config.write_text(server.config())
        env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
        env.update(TARVIX_CONFIG=str(config), PYTHONPATH=os.pathsep.join([str(HERE), env.get("PYTHONPATH", "")]))
        proc = subprocess.run([sys.executable, "-c", CHILD % {"here": str(HERE)}], env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=300)
    finally:
        server.stop()
    assert proc.returncode == 0, proc.stderr[-4000:]
    results = json.loads(proc.stdout.splitlines()[-1])
    # The walk reaches the examples of the classes that no module has.
    expected = {f"kelvara.{cls}.{method}" for cls in COLUMN_CLASSES for method in ("describe", "move_as_dict")}
    assert expected <= set(results), sorted(expected - set(results))
    failed = {name: shown for name, (examples, attempted, failures, shown) in results.items()
              if failures or attempted != examples or not examples}
    assert not failed, "\n".join(f"{name}:\n{shown}" for name, shown in failed.items())
    # Every line ran: doctest ran each example (a statement, with its continuation lines), and the
    # queries reached the service.
    assert {c.method for c in server.service.calls} >= {"GetBlocksByNumber", "GetTraces", "GetExchangeRates",
                                                        "GetPoolPositions"}
