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
