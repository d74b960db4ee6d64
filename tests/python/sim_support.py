"""Small simulations for the tests of the simulator classes, and a check of the module's exception
classes by name (they are no module attributes)."""

import collections.abc
import contextlib
import inspect
import json
import os
import re
import signal
import subprocess
import sys

import pytest

import kelvara
from kelvara import ActorBuilder, SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder

POOL_CONFIG = {"Custom": {"symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
                          "initial_balance": {"amount": 100, "unit": "token0"}, "decimals0": 18, "decimals1": 6}}


@contextlib.contextmanager
def raises_kelvara(name, match=None):
    """Expects an exception of the class kelvara.<name> whose message matches `match` (a regex)."""
    with pytest.raises(Exception) as info:
        yield info
    cls = type(info.value)
    assert (cls.__module__, cls.__name__) == ("kelvara", name), repr(info.value)
    if match is not None:
        assert re.search(match, str(info.value)), str(info.value)


def environment(blocks=20, start=0):
    """A fresh time and shared-state builder with a WETH/USDC GBM price starting at 2000."""
    time = SimulationTime.block_range(start, start + blocks, False)
    spot = SpotOracleBuilder("USDC")
    spot.add_gbm_process(3, time, "WETH/USDC", 2000.0, 0.0, 0.5)
    return time, SharedStateBuilder(spot)


def builder(blocks=20, interval=5, pool=False):
    """A SimulatorBuilder over `blocks` blocks observing every `interval`, with a native pool `pool`
    when asked."""
    time, shared = environment(blocks)
    adapter = None
    if pool:
        adapter, _ = kelvara.implementations.UniswapV3NativeFactory().build("pool", time, shared, POOL_CONFIG)
    b = SimulatorBuilder(time, shared)
    if adapter is not None:
        b.add_protocol(adapter)
    b.set_observe_all_interval(interval)
    return b


def actor(name, **balances):
    a = ActorBuilder(name)
    for token, amount in balances.items():
        a.with_balance(token, amount)
    return a


class Recorder:
    """A Python protocol that records every request it executes (block, sender, payload)."""

    def __init__(self, name="py", fail_on=None):
        self.name = name
        self.seen = []
        self.fail_on = fail_on
        self.id_calls = 0

    def id(self):
        self.id_calls += 1
        return self.name

    def build_tx_payload(self, source, sender, payload):
        return kelvara.TxRequest(self.name, source, sender, payload)

    def execute_tx(self, clock, state, tx):
        self.seen.append((clock.current_block(), tx.sender, tx.payload))
        if self.fail_on is not None and self.fail_on(tx):
            raise ValueError("refused by the test protocol")


def wait_for_ctrl_c(seconds):
    """Waits up to `seconds` for a Ctrl-C, raised here as KeyboardInterrupt, in a child program of
    the tests. time.sleep would miss one whose handler ran just before its system call began (the
    interpreter looks at signals there only when the call is interrupted) and sleep on; a wait on
    the signal wake-up pipe ends at once whenever the signal came."""
    import select
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_w, False)
    previous = signal.set_wakeup_fd(wake_w)
    try:
        select.select([wake_r], [], [], seconds)
    finally:
        signal.set_wakeup_fd(previous)
        os.close(wake_r)
        os.close(wake_w)


class SignallingAt:
    """A Python generator called at every block that sends its own process Ctrl-C the first time it
    runs block `at` (-1: never); `calls` lists the blocks it was called for."""

    def __init__(self, at):
        self.at = at
        self.calls = []

    def id(self):
        return "signalling"

    def next(self, clock, state, metrics):
        block = clock.current_block()
        first = block not in self.calls
        self.calls.append(block)
        if block == self.at and first:
            os.kill(os.getpid(), signal.SIGINT)
        return [], block + 1


class Scripted:
    """A Python generator returning, at each call, the next item of `steps` (a callable taking the
    clock or a fixed result), then ([], None)."""

    def __init__(self, steps, name="gen"):
        self.steps = list(steps)
        self.name = name
        self.calls = []

    def id(self):
        return self.name

    def next(self, clock, state, metrics):
        self.calls.append(clock.current_block())
        if not self.steps:
            return [], None
        step = self.steps.pop(0)
        return step(clock) if callable(step) else step


def class_signature(cls):
    """The text of inspect.signature(cls). Python 3.11.2 (Debian 12's /usr/bin/python3) finds no
    signature for a class whose __dict__ holds a native __new__, although its __init__ has one
    (later 3.11 releases look further); the signature of __init__ without `self` is what those give."""
    try:
        return str(inspect.signature(cls))
    except ValueError:
        init = inspect.signature(cls.__init__)
        return str(init.replace(parameters=list(init.parameters.values())[1:]))


_READ_EACH = """
import json, sys
import kelvara
for text in json.load(sys.stdin):
    try:
        kelvara.Simulator.from_json(text)
        print(json.dumps(None))
    except Exception as e:
        print(json.dumps(str(e)))
"""


def read_snapshots_in_child(texts, env, timeout):
    """Each snapshot text read back by `Simulator.from_json` in one child process with environment
    `env` (the market-data handles of a saved run bind to the process's data source, which a process
    reads once): None where it reads, else the text of its error, in order."""
    proc = subprocess.run([sys.executable, "-c", _READ_EACH], input=json.dumps(texts), env=env, capture_output=True,
                          text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return [json.loads(line) for line in proc.stdout.splitlines()]


class MappingNoDict(collections.abc.Mapping):
    """A mapping that is no dict."""

    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)
