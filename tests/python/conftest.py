"""Session hooks shared by the Python tests."""

import gc

import pytest


def pytest_unconfigure(config):
    # hypothesis times the garbage collector through a callback it adds to gc.callbacks once and never
    # removes. The interpreter lets go of that list only after its last collection at shutdown, and
    # through the callback's module globals the test session stays reachable during that collection;
    # the cycles of the session (test items with their parametrize values) are then never collected, so
    # module objects held in a parametrize list outlive the extension's exit check and are reported as
    # leaked (a plain Python object in the same list is never finalised either). The session is over
    # here: the callback has nothing left to time.
    gc.callbacks[:] = [cb for cb in gc.callbacks if not getattr(cb, "__module__", "").startswith("hypothesis.")]


@pytest.fixture(autouse=True, scope="module")
def _collect_garbage_of_the_module():
    # Thread-bound objects of the module (a HoldingsMap) refuse to be dropped on another thread, as
    # they must. One kept in a reference cycle by a test (a traceback's frames hold its locals) would
    # otherwise be collected wherever the collector next runs: perhaps on a server thread of a later
    # test, which then reports an unraisable error and leaks the object. Each file's garbage is
    # collected on the thread that made it, when the file's tests are over.
    yield
    gc.collect()
