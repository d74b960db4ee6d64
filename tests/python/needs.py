"""Test dependencies on optional Python packages.

Outside CI a missing package skips the tests that need it; under CI=true every dependency is
installed by scripts/setup, so a missing one fails instead of hiding tests that never ran."""
import importlib
import os

import pytest

IN_CI = os.environ.get("CI", "").lower() == "true"


def missing(reason, module_level=True):
    """Skips for `reason`, something CI always provides: under CI=true the test fails instead."""
    if IN_CI:
        pytest.fail(f"{reason} (required in CI)", pytrace=False)
    pytest.skip(reason, allow_module_level=module_level)


def require_modules(what, *modules, module_level=True):
    """Skips (fails under CI=true) `what` unless every one of `modules` imports."""
    for module in modules:
        try:
            importlib.import_module(module)
        except ImportError:
            missing(f"{what} need the Python package {module}", module_level)


class _Missing:
    """Stands for a module that does not import: a test that uses it is skipped (fails under CI=true)."""

    def __init__(self, what, module):
        self._reason = f"{what} need the Python package {module}"

    def __getattr__(self, name):
        if name.startswith("_") or name.startswith("pytest"):  # pytest's collection looking at the file's names
            raise AttributeError(name)
        missing(self._reason, module_level=False)


def optional_module(what, module):
    """The module `module`, or, when it does not import, a stand-in whose first use skips the test
    using it (fails it under CI=true): the file's other tests still run."""
    try:
        return importlib.import_module(module)
    except ImportError:
        return _Missing(what, module)
