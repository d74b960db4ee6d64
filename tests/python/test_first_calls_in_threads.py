"""The module looks some Python objects up on their first use (decimal.Decimal, the datetime types,
collections.abc's Sequence and Mapping, copy.deepcopy, the main thread's id) and keeps them. Many
threads making that first call at the same moment all go on: none waits for another forever."""

import os
import signal
import subprocess
import sys
import time

import pytest

# A fresh process (the objects are looked up once per process) that makes THREADS threads each
# prepare its own object, then make the same first call at the same moment, and prints "ok" when
# every thread returned.
CHILD = r"""
import builtins, sys, threading, time
from kelvara import (ActorBuilder, SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder,
                     TxRequest, tarvix)

kind, threads = sys.argv[1], int(sys.argv[2])


class Generator:
    def id(self):
        return "gen"

    def next(self, clock, state, metrics):
        return [], None


def builder(python=False):
    span = SimulationTime.block_range(0, 5, False)
    spot = SpotOracleBuilder("USDC")
    spot.add_gbm_process(3, span, "WETH/USDC", 2000.0, 0.0, 0.5)
    b = SimulatorBuilder(span, SharedStateBuilder(spot))
    if python:
        b.add_tx_generator(Generator())
    return b


def refused(exception, call):  # the exception's class by name (not every class is a module attribute)
    def run(target):
        try:
            call(target)
        except Exception as e:
            if type(e).__name__ != exception:
                raise
            return
        raise AssertionError("accepted")
    return run


ALICE = TxRequest.new_random("p", "alice", None).sender
KINDS = {  # what each thread prepares, and its call
    "decimal": (lambda: ActorBuilder("alice").with_balance("WETH", 1), lambda a: a.get_wallet()),
    "datetime": (lambda: next(builder().build()), lambda o: o.time),
    "utc check": (tarvix.TarvixDataProvider,
                  refused("TypeError", lambda p: p.blocks_by_timestamp("ethereum", 0))),
    "mapping check": (lambda: builder().add_actor(ActorBuilder("alice")),
                      refused("PyConvertError", lambda h: h.submit_tx(
                          TxRequest("pool", "alice", ALICE, {"name": "swap", "args": 1})))),
    "sequence check": (builder, refused("TypeError", lambda b: b.add_protocols(1))),
    "deepcopy": (lambda: builder(python=True).build(), lambda s: s.__deepcopy__({})),
    "main thread": (lambda: builder(python=True).build(), next),
}
make, call = KINDS[kind]

original_import = builtins.__import__


def import_letting_others_run(*args, **kwargs):
    # As the first import of a module from disk does (it reads its files without the GIL), and at
    # every import: the moment when one thread makes an object and others ask for it is then
    # certain rather than likely.
    time.sleep(0.01)
    return original_import(*args, **kwargs)


def slow_imports():
    builtins.__import__ = import_letting_others_run


start = threading.Barrier(threads, action=slow_imports)  # every thread has prepared its object
failures = []


def work():
    try:
        target = make()
        start.wait()
        call(target)
    except BaseException as e:
        failures.append(repr(e))
        start.abort()


workers = [threading.Thread(target=work) for _ in range(threads)]
for w in workers:
    w.start()
for w in workers:
    w.join()
print("ok" if not failures else failures[0])
"""

THREADS = 16
PROCESSES = 20
# Each process takes about a second; one that still runs after this waits for good.
BOUND = 60.0


@pytest.fixture
def child_env(tmp_path):
    config = tmp_path / "data_source.toml"
    config.write_text('[grpc]\nurl = "http://127.0.0.1:9"\n')  # read only; never called
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TARVIX_", "KELVARA_"))}
    env["TARVIX_CONFIG"] = str(config)
    return env


@pytest.mark.parametrize("kind", ["decimal", "datetime", "utc check", "mapping check", "sequence check",
                                  "deepcopy", "main thread"])
def test_threads_making_the_first_call_together_all_return(kind, child_env):
    children = [subprocess.Popen([sys.executable, "-c", CHILD, kind, str(THREADS)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=child_env, start_new_session=True)
                for _ in range(PROCESSES)]
    deadline = time.monotonic() + BOUND
    outcomes = []
    for child in children:
        try:
            out, err = child.communicate(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
            outcomes.append("hung")
            continue
        lines = out.strip().splitlines()
        outcomes.append("ok" if child.returncode == 0 and lines == ["ok"] else (child.returncode, out, err[-2000:]))
    assert outcomes == ["ok"] * PROCESSES, f"{outcomes.count('hung')} of {PROCESSES} hung: {outcomes}"
