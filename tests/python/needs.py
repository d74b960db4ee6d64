"""Test dependencies on optional Python packages.

Outside CI a missing package skips the tests that need it; under CI=true every dependency is
installed by scripts/setup, so a missing one fails instead of hiding tests that never ran.

A need is always a test's own: a test, a fixture or a peer it starts asks for its packages when it
runs (`require_modules`), or uses a module through `optional_module`, so that the tests of the same
file that need nothing are never skipped with it. Nothing here skips a whole file. The peers of
tests/python ask for theirs when they start, so every test that starts one asks."""
import importlib
import os

IN_CI = os.environ.get("CI", "").lower() == "true"


def missing(reason):
    """Skips the running test for `reason`, something CI always provides: under CI=true it fails instead.
    (pytest is imported here, not above: the peers ask through this module, and the benchmarks, which
    run them without pytest, import them.)"""
    import pytest

    if IN_CI:
        pytest.fail(f"{reason} (required in CI)", pytrace=False)
    pytest.skip(reason)


def _import(module):
    """The module, or the name of the module whose absence stops its import (the package itself, or
    one it needs in turn)."""
    try:
        return importlib.import_module(module), None
    except ModuleNotFoundError as e:
        return None, e.name or module
    except ImportError:
        return None, module


def require_modules(what, *modules):
    """Skips the running test (fails it under CI=true) unless every one of `modules` imports."""
    for module in modules:
        _, absent = _import(module)
        if absent is not None:
            missing(f"{what} need the Python package {absent}")


class _Missing:
    """Stands for a module that does not import: a test that uses it is skipped (fails under CI=true)."""

    def __init__(self, what, module):
        self._reason = f"{what} need the Python package {module}"

    def __getattr__(self, name):
        if name.startswith("_") or name.startswith("pytest"):  # pytest's collection looking at the file's names
            raise AttributeError(name)
        missing(self._reason)

    def __call__(self, *args, **kwargs):
        missing(self._reason)


def optional_module(what, module):
    """The module `module`, or, when it does not import, a stand-in whose first use skips the test
    using it (fails it under CI=true): the file's other tests still run. `module` may be a helper of
    the tests that imports optional packages itself; the skip names the package that is missing."""
    found, absent = _import(module)
    return found if absent is None else _Missing(what, absent)
