"""Saving, reading and copying simulators from Python: a run resumed from a snapshot in a fresh
process gives the observations of the uninterrupted run; deep copies run on their own; the stored
forms of Python protocols, generators and payloads and their reading errors; the builder's fee and
execution-cost methods."""

import builtins
import contextlib
import copy
import copyreg
import gc
import inspect
import io
import json
import locale
import logging
import os
import pathlib
import pickle
import re
import signal
import subprocess
import sys
import threading
import time
import warnings

import pytest

import kelvara
from kelvara import TxRequest
from sim_support import Recorder, actor, builder, raises_kelvara, read_snapshots_in_child

ConstantDeviationEstimator = kelvara.execution_cost.ConstantDeviationEstimator
ExecutionCostModel = kelvara.execution_cost.ExecutionCostModel
NaiveSlippageEstimator = kelvara.execution_cost.NaiveSlippageEstimator
VolatilityEstimator = kelvara.execution_cost.VolatilityEstimator
FeeModel = kelvara.fee.FeeModel
HERE = os.path.dirname(os.path.abspath(__file__))

# One market, run in separate processes: a native pool, a Python protocol keeping a tally in
# Python, a Python generator keeping its own random state, alice and bob with requests pending at
# the save, a gas fee on the pool and a seeded execution-cost model.
MARKET = r'''
import json, random, sys
import kelvara
from kelvara import TxRequest
from sim_support import actor, builder

ec, fee = kelvara.execution_cost, kelvara.fee

class Tally:
    def __init__(self):
        self.total = 0
    def id(self):
        return "tally"
    def build_tx_payload(self, source, sender, payload):
        return TxRequest("tally", source, sender, payload)
    def execute_tx(self, clock, state, tx):
        if tx.payload < 0:
            raise ValueError("negative")
        self.total += tx.payload

class Traders:
    def __init__(self):
        self.rng = random.Random(5)
        self.calls = 0
    def id(self):
        return "traders"
    def next(self, clock, state, metrics):
        self.calls += 1
        size = self.rng.uniform(100, 1000)
        # Unprotected swaps, which the execution-cost model limits: USDC in, then WETH in.
        down = self.calls % 2 == 0
        amount = int(size / 2000 * 10**18) if down else int(size * 10**6)
        swap = {"name": "raw_swap", "args": {"zero_for_one": down, "amount_specified": str(amount)}}
        return [TxRequest.new_random("pool", "bob", swap),
                TxRequest.new_random("tally", "bob", self.calls)], clock.current_block() + 1

def pending(handles, block):
    handles["alice"].submit_tx(TxRequest.new_random("tally", "alice", 1000 + block))
    handles["alice"].submit_tx(TxRequest.new_random("tally", "alice", -1))  # refused: no fee
    handles["bob"].submit_tx(TxRequest.new_random("pool", "bob", {"name": "swap", "args": {"amount0_in": 0.01 * block}}))

def market():
    b = builder(12, 1, True)
    handles = {name: b.add_actor(actor(name, USDC=1000000, WETH=1000)) for name in ("alice", "bob")}
    b.add_protocol(Tally())
    b.add_tx_generator(Traders())
    b.set_fee_model("pool", fee.FeeModel.gas(100000, fee.GasPriceModel.eip1559(30, 2), 2000))
    b.set_fee_model("tally", fee.FeeModel.constant(1.5))
    b.set_execution_cost("pool", ec.ExecutionCostModel.uniswap_naive(
        ec.NaiveSlippageEstimator(ec.VolatilityEstimator.constant(0.05), noise_sigma=0.004), True))
    b.with_rng_seed(77)
    sim = b.build()
    handles["alice"].submit_tx(TxRequest.new_random("pool", "alice", {"name": "mint", "args": {
        "price_lower": 1000, "price_upper": 4000, "amount0": 200}}))
    return sim, handles

def show(observation):
    print(json.dumps([observation.block, {k: str(v) for k, v in sorted(observation.observables.items())}]))

mode, n = sys.argv[1], int(sys.argv[2])
if mode in ("whole", "save"):
    sim, handles = market()
    for _ in range(n):
        show(next(sim))
    pending(handles, n)
    if mode == "save":
        with open(sys.argv[3], "w") as f:
            f.write(sim.to_json())
        sys.exit(0)
else:
    with open(sys.argv[3]) as f:
        sim = kelvara.Simulator.from_json(f.read())
for observation in sim:
    show(observation)
print(json.dumps(["tally", sim.get_py_protocol("tally").total]))
print(json.dumps(["end", sim.to_json()]))
'''


def without_pickles(text):
    """A snapshot's tree with the pickles of Python objects left out (a class pickled by value comes
    out differently in another process) and maps compared without their order."""
    def walk(node):
        if isinstance(node, dict):
            out = {}
            for key, value in node.items():
                if key == "PyObject":
                    out[key] = "pickle"
                elif key in ("ProtocolBinding", "TxGeneratorBinding"):
                    out[key] = {**walk(value), "inner": "pickle"}
                else:
                    out[key] = walk(value)
            return out
        if isinstance(node, list):
            return [walk(item) for item in node]
        return node
    return walk(json.loads(text))


def run_market(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, "-c", MARKET, *map(str, args)], capture_output=True, text=True,
                          timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    return [json.loads(line) for line in proc.stdout.splitlines()]


@pytest.mark.parametrize("n", [1, 6])
def test_a_run_resumed_in_a_fresh_process_gives_the_uninterrupted_observations(n, tmp_path):
    whole = run_market("whole", n)
    assert len(whole) == 13 + 2
    saved = tmp_path / "sim.json"
    first = run_market("save", n, saved)
    rest = run_market("resume", n, saved)
    assert first + rest[:-1] == whole[:-1]
    assert without_pickles(rest[-1][1]) == without_pickles(whole[-1][1])
    # What the run went through: observations of the pool and the actors, the tally of the Python
    # protocol (alice's refused requests left out).
    assert whole[-2][0] == "tally" and whole[-2][1] == sum(range(1, 14)) + 1000 + n


def simple_market(blocks=6):
    b = builder(blocks, 1, True)
    handle = b.add_actor(actor("alice", USDC=100000, WETH=100))
    tally = Recorder("tally")
    b.add_protocol(tally)
    b.set_fee_model("tally", FeeModel.constant(1.5))
    return b.build(), handle, tally


def holdings(sim, name="alice"):
    book = json.loads(sim.to_json())["inner"]["shared_state"]["address_book"]
    wallet = book["wallets"][book["actor_addrs"][name]]
    return {token: float(h["value"]) for token, h in wallet["holdings"].items()}


def test_a_deep_copy_runs_on_its_own():
    sim, handle, tally = simple_market()
    handle.submit_tx(TxRequest.new_random("tally", "alice", {"name": "swap", "args": {}}))
    next(sim)
    handle.submit_tx(TxRequest.new_random("tally", "alice", ("kept", 1)))
    before = sim.to_json()
    twin = copy.deepcopy(sim)
    assert json.loads(twin.to_json()) == json.loads(before)
    copied = twin.get_py_protocol("tally")
    assert copied is not tally and len(copied.seen) == len(tally.seen) == 1

    handle.submit_tx(TxRequest.new_random("tally", "alice", ("original only", 2)))
    list(twin)
    assert json.loads(sim.to_json()) != json.loads(before)  # the new request is queued in the original only
    assert [p for _, _, p in copied.seen][1:] == [("kept", 1)]
    assert len(tally.seen) == 1
    list(sim)
    assert [p for _, _, p in tally.seen][1:] == [("kept", 1), ("original only", 2)]
    # The fee is paid per successful request, in each simulator for its own requests.
    assert holdings(twin)["USDC"] - holdings(sim)["USDC"] == 1_500_000


def test_deepcopy_memo_must_be_a_dict():
    sim, _, _ = simple_market()
    with pytest.raises(TypeError, match="_memo"):
        sim.__deepcopy__([])
    shared = Recorder("other")
    memo = {id(shared): shared}
    assert isinstance(sim.__deepcopy__(memo), kelvara.Simulator)


def test_read_back_objects_are_new():
    sim, _, tally = simple_market()
    read = kelvara.Simulator.from_json(sim.to_json())
    assert read.get_py_protocol("tally") is not tally
    assert read.to_json() == sim.to_json()  # the same state, the same text (protocols in id order)
    assert copy.deepcopy(read).to_json() == sim.to_json()
    assert sorted(read.list_protocols()) == sorted(sim.list_protocols()) == ["pool", "tally"]


class Scaled:
    """A Python generator holding a function that dill writes by value (a lambda)."""

    def __init__(self):
        self.scale = lambda block: 2 * block + len(str(block))

    def id(self):
        return "scaled"

    def next(self, clock, state, metrics):
        return [], self.scale(clock.current_block())


def test_snapshots_from_several_threads_at_once_print_nothing_and_leave_stdout_alone(capfd):
    # The globals of a function written by value are found from its bytecode listing: snapshots
    # taken at once print none of it, and sys.stdout stays in place.

    stdout = sys.stdout
    barrier = threading.Barrier(6)
    texts, errors = [], []

    def save():
        b = builder()
        b.add_tx_generator(Scaled())
        sim = b.build()
        barrier.wait()
        try:
            for _ in range(40):
                texts.append(kelvara.Simulator.from_json(sim.to_json()).to_json())
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=save) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sys.stdout is stdout
    assert errors == [] and len(texts) == 240 and len(set(texts)) == 1
    print("after")
    assert capfd.readouterr() == ("after\n", "")


# A process whose thread snapshots a simulator holding a function dill writes by value, in a loop,
# while the main thread forks children (by os.fork and by a multiprocessing fork pool) that print.
FORKS_BESIDE_SNAPSHOTS = r'''
import multiprocessing, os, sys, threading, time
import kelvara
from sim_support import builder
from test_snapshots import Scaled

forks, pools, workers = map(int, sys.argv[1:4])
b = builder()
b.add_tx_generator(Scaled())
sim = b.build()
stop = threading.Event()

def snapshot():
    while not stop.is_set():
        sim.to_json()

def hello(what):
    sys.stdout.write(what + "\n")  # one write: the lines of processes printing at once stay whole
    sys.stdout.flush()

together = multiprocessing.get_context("fork").Barrier(workers)

def greet(pool):
    together.wait(60)  # every worker takes one
    hello(f"worker of {pool}")

thread = threading.Thread(target=snapshot)
thread.start()
sys.stdout.flush()
for child in range(forks):
    time.sleep(0.002)
    pid = os.fork()
    if pid == 0:
        hello(f"child {child}")
        os._exit(0)
    os.waitpid(pid, 0)
for pool in range(pools):
    time.sleep(0.002)
    with multiprocessing.get_context("fork").Pool(workers) as p:
        p.map(greet, [pool] * workers, chunksize=1)
stop.set()
thread.join()
print("parent")
'''


def test_children_forked_while_a_thread_snapshots_print_to_the_real_stdout():
    forks, pools, workers = 100, 6, 8
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, "-c", FORKS_BESIDE_SNAPSHOTS, str(forks), str(pools), str(workers)],
                          capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr[-4000:]
    lines = proc.stdout.splitlines()
    assert sorted(line for line in lines if line.startswith("child")) == sorted(f"child {c}" for c in range(forks))
    assert sorted(line for line in lines if line.startswith("worker")) == sorted(
        f"worker of {p}" for p in range(pools) for _ in range(workers))
    assert lines[-1] == "parent"


# What a snapshot leaves alone in the process while a thread writes and reads snapshots of a
# simulator whose Python objects hold functions written by value (their globals found from their
# bytecode, their code objects saved): the output, redirections and warnings of the other threads,
# and every hook of the interpreter.

STEP = 2


def stepped(block):
    return block + STEP


class Busy:
    """A Python protocol holding lambdas and a closure over module functions and constants."""

    def __init__(self):
        self.rules = [lambda block, k=k: stepped(block) * k for k in range(6)]
        base = len(self.rules)

        def spread(block):
            return [rule(block) + base for rule in self.rules]
        self.spread = spread

    def id(self):
        return "busy"

    def build_tx_payload(self, source, sender, payload):
        return TxRequest("busy", source, sender, payload)

    def execute_tx(self, clock, state, tx):
        self.spread(clock.current_block())


def functions_simulator():
    b = builder()
    b.add_protocol(Busy())
    b.add_tx_generator(Scaled())
    return b.build()


@pytest.fixture
def quick_turns():
    # Threads take turns often, so that each meets every step of the other.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


def pausing_in_with_blocks(frame, event, arg):
    # The trace function of a thread that gives up its turn for a moment in each with-block it
    # enters (once the block's __enter__ has returned): another thread runs inside the block.
    if frame.f_code.co_name == "__enter__":
        return pausing_on_return
    return None


def pausing_on_return(frame, event, arg):
    if event == "return":
        time.sleep(0.0005)
    return pausing_on_return


def beside_snapshots(activity, snapshots=10):
    """Runs `activity(i)` for i = 0, 1, … in a thread while another takes `snapshots` snapshots of
    functions_simulator() and reads each back (traced by pausing_in_with_blocks); returns how
    many times the activity ran."""
    sim = functions_simulator()
    kelvara.Simulator.from_json(sim.to_json())  # dill imported beforehand
    start, done = threading.Barrier(2), threading.Event()
    runs, errors = [0], []

    def snapshot():
        sys.settrace(pausing_in_with_blocks)
        start.wait()
        try:
            for _ in range(snapshots):
                kelvara.Simulator.from_json(sim.to_json())
        except BaseException as e:  # reported below
            errors.append(e)
        finally:
            sys.settrace(None)
            done.set()

    def act():
        start.wait()
        try:
            while not done.is_set():
                activity(runs[0])
                runs[0] += 1
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=snapshot), threading.Thread(target=act)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and runs[0] > 0
    return runs[0]


def printing(i):
    print(f"line {i}")


def redirecting(i):
    with contextlib.redirect_stdout(io.StringIO()):
        print("aside")


def logging_through_a_new_handler(i):
    logging.StreamHandler(sys.stdout).emit(logging.makeLogRecord({"msg": f"record {i}"}))


def asking_for_the_descriptor(i):
    sys.stdout.fileno()


def warning_once_per_place(i):
    warnings.warn("shown once", UserWarning)


def catching_warnings(i):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        warnings.warn("ignored", UserWarning)


ACTIVITIES = [
    # (what the thread does, the lines its stdout holds after n runs, the warnings shown)
    (printing, lambda n: [f"line {i}" for i in range(n)], []),
    (redirecting, lambda n: [], []),
    (logging_through_a_new_handler, lambda n: [f"record {i}" for i in range(n)], []),
    (asking_for_the_descriptor, lambda n: [], []),
    (warning_once_per_place, lambda n: [], ["shown once"]),
    (catching_warnings, lambda n: [], []),
]


@pytest.mark.parametrize("activity, lines, shown", ACTIVITIES, ids=[row[0].__name__ for row in ACTIVITIES])
def test_a_thread_beside_snapshots_keeps_its_output_and_warnings(activity, lines, shown, tmp_path, monkeypatch,
                                                                  quick_turns):
    with open(tmp_path / "stdout", "w", encoding="utf-8") as stdout:  # a file: it has a descriptor
        monkeypatch.setattr(sys, "stdout", stdout)
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("default")  # a warning is shown once per place
            filters, entries = warnings.filters, list(warnings.filters)
            runs = beside_snapshots(activity)
            assert warnings.filters is filters and warnings.filters == entries
        assert sys.stdout is stdout
        monkeypatch.undo()
    assert (tmp_path / "stdout").read_text(encoding="utf-8").splitlines() == lines(runs)
    assert [str(w.message) for w in seen] == shown


class Probe(Warning):
    """A warning filtered out, sent to read the version of the warnings filters (which a registry of
    warnings shown takes)."""


def filters_version():
    registry = {}
    warnings.warn_explicit("probe", Probe, "probe", 1, registry=registry)
    return registry["version"]


def dills_own():
    import dill
    return (dill.detect.globalvars, dill.detect.nestedglobals, dill.temp.capture, dill.Pickler.dispatch,
            dill._dill.save_function, dill._dill.save_code)


SAME, EQUAL = "the same objects", "equal values"
PROCESS_WIDE = [
    ("standard streams", SAME, lambda: (sys.stdin, sys.stdout, sys.stderr)),
    ("display and exception hooks", SAME,
     lambda: (sys.displayhook, sys.excepthook, sys.unraisablehook, threading.excepthook)),
    ("trace and profile hooks", SAME, lambda: (sys.gettrace(), sys.getprofile())),
    ("recursion limit and switch interval", EQUAL, lambda: (sys.getrecursionlimit(), sys.getswitchinterval())),
    ("import hooks", SAME, lambda: (sys.modules, builtins.__import__, sys.meta_path, *sys.meta_path, sys.path_hooks,
                                    *sys.path_hooks)),
    ("signal handlers", EQUAL, lambda: {s: signal.getsignal(s) for s in signal.valid_signals()}),
    ("warnings filters and registry of warnings shown once", SAME,
     lambda: (warnings.filters, *warnings.filters, warnings.onceregistry, warnings.showwarning,
              warnings.formatwarning)),
    ("warnings default action and warnings shown once", EQUAL,
     lambda: (warnings.defaultaction, dict(warnings.onceregistry))),
    ("version of the warnings filters", EQUAL, filters_version),
    ("garbage collector", EQUAL, lambda: (gc.isenabled(), gc.get_threshold())),
    ("logging", SAME, lambda: (logging.root, *logging.root.handlers)),
    ("environment, directory and locale", EQUAL,
     lambda: (dict(os.environ), os.getcwd(), locale.setlocale(locale.LC_ALL))),
    ("pickling tables", EQUAL, lambda: dict(copyreg.dispatch_table)),
    ("dill's own functions and dispatch table", SAME, lambda: (*dills_own(), *dills_own()[3].values())),
]


def test_a_snapshot_leaves_every_process_wide_object_as_it_was(quick_turns):
    def same(kind, now, then):
        if kind == EQUAL:
            return now == then
        return len(now) == len(then) and all(a is b for a, b in zip(now, then))

    changed = {}

    def sample(moment):
        for (name, kind, read), then in zip(PROCESS_WIDE, before):
            if not same(kind, read(), then):
                changed.setdefault(name, moment)

    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", category=Probe)
        kelvara.Simulator.from_json(functions_simulator().to_json())  # dill imported, its tables made
        before = [read() for _, _, read in PROCESS_WIDE]
        beside_snapshots(lambda i: sample("during"))
        sample("after")
    assert changed == {}


def far_lines_source():
    """A function whose line-number table holds every kind of step: a line of more than 255 bytes,
    lines more than 127 apart, and a jump back of more than 128 lines (the end of its `with`)."""
    lines = ["def far(path, n):", "    with open(path) as f:"]
    lines += [f"        n += {i} * len(path)" for i in range(120)]
    lines += ["        n += " + " + ".join(f"{i} * len(path)" for i in range(40))]
    lines += [""] * 300 + ["        n -= 1", "    return n"]
    return "\n".join(lines) + "\n"


def test_the_line_number_table_is_the_interpreters():
    from kelvara._pickling import _line_number_table

    def codes(code):
        yield code
        for const in code.co_consts:
            if isinstance(const, type(code)):
                yield from codes(const)

    modules = (copy, inspect, pickle)
    sources = [far_lines_source()] + [pathlib.Path(m.__file__).read_text(encoding="utf-8") for m in modules]
    found = [c for source in sources for c in codes(compile(source, "<table>", "exec"))]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # co_lnotab, from Python 3.12 on
        expected = [c.co_lnotab for c in found]
    assert len(found) > 300 and [_line_number_table(c) for c in found] == expected


# A script run as __main__ (its classes and functions are written by value): for each simulator,
# its snapshot, then the snapshot written by dill's own savers of functions and code objects;
# the first simulation of the examples, a simulator of functions found in odd ways, each stepped.
SAME_BYTES = r'''
import __main__, functools, json, sys
import kelvara
import kelvara._pickling as pickling
from kelvara import TxRequest
from sim_support import builder
from test_snapshots import far_lines_source

example = sys.argv[1]
exec(compile(open(example).read().replace('if __name__ == "__main__":\n    main()', ""), example, "exec"),
     __main__.__dict__)
exec(compile(far_lines_source(), "<far lines>", "exec"), __main__.__dict__)

SCALE = 3

def helper(x):
    return x * SCALE + other(x)

def other(x):
    return len(str(x)) + (other(x - 1) if x > 10 else 0)

def passed_on(f):
    @functools.wraps(f)
    def wrapped(*args):
        return f(*args)
    return wrapped

class Odd:
    LIMIT_GLOBAL = 7  # a name with _GLOBAL in it, as an attribute and in texts

    def __init__(self):
        self.f = lambda b: helper(b) + Odd.LIMIT_GLOBAL
        k = 5
        def inner(b):
            return [helper(i) + k for i in range(b % 3)]
        self.g = inner
        self.text = "LOAD_GLOBAL(helper) x_GLOBAL(SCALE)"
        self.far = far

    def id(self):
        return "odd"

    @passed_on
    def next(self, clock, state, metrics):
        async def later():
            return SCALE
        gen = (helper(i) for i in range(2))
        return [], clock.current_block() + self.f(1) % 2 + len(list(gen)) + len(self.g(2)) % 1

    @staticmethod
    def fixed(a):
        return helper(a)

    @property
    def shown(self):
        return other(2)

class Pp:
    def id(self):
        return "pp"
    def build_tx_payload(self, source, sender, payload):
        return TxRequest("pp", source, sender, payload)
    def execute_tx(self, clock, state, tx):
        tx.payload[1](clock.current_block())

def odd_simulator():
    b = builder(20, 5, True)
    handle = b.add_actor(kelvara.ActorBuilder("alice").with_balance("USDC", 1000))
    b.add_tx_generator(Odd())
    b.add_protocol(Pp())
    sim = b.build()
    handle.submit_tx(TxRequest.new_random("pp", "alice", ("rule", lambda b: helper(b) * SCALE)))
    return sim

def dills_own():
    dill, ours, reader = pickling._snapshot_pickling_of_dill()

    class DillsOwn(ours):
        def __init__(self, *args, **kwds):
            dill.Pickler.__init__(self, *args, **kwds)  # dill's dispatch table
    return dill, DillsOwn, reader

texts = []
for sim in (build(42), odd_simulator()):
    for _ in range(2):
        ours = sim.to_json()
        kept, pickling._snapshot_pickling = pickling._snapshot_pickling, dills_own()
        try:
            dills = sim.to_json()
        finally:
            pickling._snapshot_pickling = kept
        kelvara.Simulator.from_json(dills)
        texts.append([ours, dills])
        next(sim)
print(json.dumps(texts))
'''


@pytest.mark.parametrize("seed", ["0", "1"])
def test_a_snapshot_has_the_bytes_dill_writes(seed):
    env = dict(os.environ, PYTHONHASHSEED=seed,
               PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))
    example = pathlib.Path(HERE).parents[1] / "examples" / "first_simulation.py"
    proc = subprocess.run([sys.executable, "-c", SAME_BYTES, str(example)], capture_output=True, text=True,
                          env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr[-4000:]
    texts = json.loads(proc.stdout)
    assert [ours == dills for ours, dills in texts] == [True] * 4


# A script run as __main__ whose Python protocol and generator dill writes by value: a generator that
# draws its order sizes from its own random state, scales them with a lambda and notes each in a log
# file it keeps open (dill writes a file as its settings say). "write": with dill's
# settings as the script left them, a snapshot after two blocks, then the same snapshot with the
# user's own dill settings (a JSON object) in force, the settings as they stand after it, and the
# tallies of the rest of the run. "read" (another script, without these classes): with the user's
# settings in force, the snapshot read back and run to its end.
USER_SETTINGS = r'''
import json, random, sys
import dill
import kelvara
from kelvara import TxRequest
from sim_support import actor, builder

mode, wanted = sys.argv[1], json.loads(sys.argv[2])

def rest_of(sim):
    tally = sim.get_py_protocol("tally")
    for _ in sim:
        pass
    return tally.total

if mode == "read":
    dill.settings.update(wanted)
    with open(sys.argv[3]) as f:
        sim = kelvara.Simulator.from_json(f.read())
    print(json.dumps({"rest": rest_of(sim)}))
    sys.exit(0)

class Tally:
    def __init__(self):
        self.total = 0
    def id(self):
        return "tally"
    def build_tx_payload(self, source, sender, payload):
        return TxRequest("tally", source, sender, payload)
    def execute_tx(self, clock, state, tx):
        self.total += tx.payload

class Orders:
    def __init__(self, path):
        self.rng = random.Random(3)
        self.scale = lambda size: 3 * size + 1
        self.log = open(path, "a")
    def id(self):
        return "orders"
    def next(self, clock, state, metrics):
        size = self.rng.randrange(10)
        print(clock.current_block(), size, file=self.log, flush=True)
        return [TxRequest.new_random("tally", "alice", self.scale(size))], clock.current_block() + 1

b = builder(8, 1)
b.add_actor(actor("alice", USDC=1000))
b.add_protocol(Tally())
b.add_tx_generator(Orders(sys.argv[3]))
sim = b.build()
next(sim), next(sim)
default = sim.to_json()
dill.settings.update(wanted)
users = dict(dill.settings)
text = sim.to_json()
with open(sys.argv[4], "w") as f:
    f.write(text)
print(json.dumps({"keys": sorted(users), "same": text == default, "settings_kept": dict(dill.settings) == users,
                  "rest": rest_of(sim)}))
'''

# Every key of dill's settings, each set apart from its default (and all of them at once).
USER_DILL_SETTINGS = [
    {"byref": True},
    {"recurse": True},
    *({"protocol": p} for p in range(pickle.HIGHEST_PROTOCOL + 1) if p != pickle.DEFAULT_PROTOCOL),
    {"fmode": 1},  # CONTENTS_FMODE
    {"fmode": 2},  # FILE_FMODE
    {"ignore": True},
    {"byref": True, "recurse": True, "protocol": 2, "fmode": 2, "ignore": True},
]


def run_user_script(*args):
    env = dict(os.environ, PYTHONHASHSEED="0", PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, "-c", USER_SETTINGS, *args], capture_output=True, text=True, env=env,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout)


@pytest.mark.parametrize("wanted", USER_DILL_SETTINGS, ids=lambda w: ",".join(f"{k}={v}" for k, v in w.items()))
def test_a_snapshot_is_the_same_text_whatever_the_users_dill_settings_and_reads_in_another_script(wanted, tmp_path):
    orders, saved = tmp_path / "orders.log", tmp_path / "sim.json"
    written = run_user_script("write", json.dumps(wanted), str(orders), str(saved))
    assert set(written["keys"]) == {key for row in USER_DILL_SETTINGS for key in row}  # every key has its rows
    assert written["same"] is True
    assert written["settings_kept"] is True  # the snapshot left the user's settings as they were
    # Read back by another script with the same settings in force: the run goes on as it did.
    assert run_user_script("read", json.dumps(wanted), str(saved)) == {"rest": written["rest"]}


class Saver(Recorder):
    """A Python protocol that tries to save and copy the simulator running it."""

    def __init__(self):
        super().__init__("saver")
        self.sim = None
        self.errors = []

    def execute_tx(self, clock, state, tx):
        for attempt in (lambda: self.sim.to_json(), lambda: copy.deepcopy(self.sim)):
            try:
                attempt()
            except RuntimeError as e:
                self.errors.append(str(e))


def test_a_running_simulator_cannot_be_saved_or_copied_from_its_callbacks():
    b = builder(2, 1)
    handle = b.add_actor(actor("alice", USDC=10))
    saver = Saver()
    b.add_protocol(saver)
    sim = b.build()
    saver.sim = sim
    handle.submit_tx(TxRequest.new_random("saver", "alice", 1))
    list(sim)
    assert saver.errors == ["Already mutably borrowed", "Already mutably borrowed"]
    saver.sim = None


class Unpicklable:
    def __init__(self):
        self.items = (x for x in range(3))  # generators cannot be pickled

    def id(self):
        return "bad"

    def next(self, clock, state, metrics):
        return [], None


def test_a_python_object_that_cannot_be_pickled_fails_the_whole_write():
    b = builder(3, 1)
    b.add_tx_generator(Unpicklable())
    sim = b.build()
    with raises_kelvara("JsonError", r"^Error json: Error binding: TypeError: cannot pickle 'generator' object\n"
                                     r"Traceback"):
        sim.to_json()
    assert len(list(sim)) == 4  # the simulator goes on


def stored(sim):
    return json.loads(sim.to_json())


def with_change(tree, change):
    tree = copy.deepcopy(tree)
    change(tree["inner"])
    return json.dumps(tree)


class Quiet:
    def id(self):
        return "quiet"

    def next(self, clock, state, metrics):
        return [], None


def test_stored_forms_of_python_objects():
    b = builder(3, 1)
    handle = b.add_actor(actor("alice", USDC=10))
    b.add_protocol(Recorder("tally"))
    b.add_tx_generator(Quiet())
    sim = b.build()
    handle.submit_tx(TxRequest.new_random("tally", "alice", ["a", "payload"]))
    inner = stored(sim)["inner"]
    binding = inner["shared_state"]["protocols"]["tally"]
    assert list(binding) == ["ProtocolBinding"]
    assert list(binding["ProtocolBinding"]) == ["inner", "id", "is_observable"]
    pickle = binding["ProtocolBinding"]["inner"]
    assert pickle and all(type(b) is int and 0 <= b <= 255 for b in pickle)
    assert binding["ProtocolBinding"]["id"] == "tally" and binding["ProtocolBinding"]["is_observable"] is False
    assert inner["shared_state"]["protocol_states"]["tally"] == {"EmptyState": None}
    generator = [g for g in inner["generators"] if "TxGeneratorBinding" in g][0]["TxGeneratorBinding"]
    assert list(generator) == ["inner", "id", "is_observable", "is_observable_consumer"]
    queued = inner["generators"][0]["CoreObservables"]["actors"][0]["pending_txs"][0]["payload"]
    assert list(queued) == ["PyObject"] and isinstance(queued["PyObject"], list)


def protocol_form(change):
    def apply(inner):
        form = inner["shared_state"]["protocols"]["tally"]["ProtocolBinding"]
        inner["shared_state"]["protocols"]["tally"]["ProtocolBinding"] = change(form)
    return apply


def generator_form(change):
    def apply(inner):
        for g in inner["generators"]:
            if "TxGeneratorBinding" in g:
                g["TxGeneratorBinding"] = change(g["TxGeneratorBinding"])
    return apply


def without(key):
    return lambda form: {k: v for k, v in form.items() if k != key}


DUPLICATE_ID = object()


@pytest.mark.parametrize("change, error", [
    (protocol_form(lambda f: [f["inner"], f["id"], f["is_observable"]]), None),
    (protocol_form(lambda f: {**f, "note": [1, 2]}), None),
    (protocol_form(lambda f: [f["inner"], f["id"]]), "invalid length 2, expected struct ProtocolBinding with 3 elements"),
    (protocol_form(lambda f: {**f, "inner": "gASV"}), 'invalid type: string "gASV", expected a sequence'),
    (protocol_form(lambda f: {**f, "inner": f["inner"] + [256]}), "invalid value: integer `256`, expected u8"),
    (protocol_form(lambda f: {**f, "inner": [1, 2, 3]}), "Error binding: UnpicklingError"),
    (protocol_form(without("inner")), "missing field `inner`"),
    (protocol_form(lambda f: {**f, "id": "9tally"}), "does not match pattern"),
    (protocol_form(lambda f: 5), "invalid type: integer `5`, expected struct ProtocolBinding"),
    (generator_form(without("is_observable_consumer")), "missing field `is_observable_consumer`"),
    (generator_form(lambda f: [f["inner"], f["id"], f["is_observable"], f["is_observable_consumer"]]), None),
    (generator_form(lambda f: [f["inner"], f["id"], f["is_observable"]]),
     "invalid length 3, expected struct TxGeneratorBinding with 4 elements"),
    (generator_form(lambda f: {**f, "id": "0x0000000000000000000000000000000000000001"}), "does not match pattern"),
])
def test_reading_stored_python_objects(change, error):
    b = builder(3, 1)
    b.add_protocol(Recorder("tally"))
    b.add_tx_generator(Quiet())
    text = with_change(stored(b.build()), change)
    if error is None:
        assert isinstance(kelvara.Simulator.from_json(text), kelvara.Simulator)
    else:
        with raises_kelvara("JsonError") as raised:
            kelvara.Simulator.from_json(text)
        assert error in str(raised.value)


def test_a_duplicate_member_of_a_binding_is_refused():
    b = builder(3, 1)
    b.add_protocol(Recorder("tally"))
    text = b.build().to_json()
    doubled = text.replace('"id":"tally",', '"id":"tally","id":"tally",', 1)
    assert doubled != text
    with raises_kelvara("JsonError", "duplicate field `id`"):
        kelvara.Simulator.from_json(doubled)


@pytest.mark.parametrize("shape, error", [
    (lambda inner: "[" + inner + "]", None),
    (lambda inner: '{"before":1,"inner":' + inner + ',"after":[2]}', None),
    (lambda inner: '{"outer":' + inner + "}", "missing field `inner`"),
    (lambda inner: '{"inner":' + inner + ',"inner":' + inner + "}", "duplicate field `inner`"),
    (lambda inner: "[]", "invalid length 0, expected struct PySimulator with 1 element"),
    (lambda inner: "[" + inner + "," + inner + "]", "trailing"),
    (lambda inner: '{"inner":' + inner + "} x", "trailing"),
    (lambda inner: "not json", "expected"),
    (lambda inner: "5", "invalid type: integer `5`, expected struct PySimulator"),
])
def test_snapshot_shapes(shape, error):
    sim, _, _ = simple_market(2)
    inner = json.dumps(stored(sim)["inner"])
    text = shape(inner)
    if error is None:
        assert json.loads(kelvara.Simulator.from_json(text).to_json()) == json.loads(sim.to_json())
    else:
        with raises_kelvara("JsonError", "^Error json: ") as raised:
            kelvara.Simulator.from_json(text)
        assert error in str(raised.value)


def test_from_json_takes_a_str_and_the_guide_warns_about_untrusted_sources():
    with pytest.raises(TypeError, match="json"):
        kelvara.Simulator.from_json(b"{}")
    # The three have no doc; the guide says that reading a snapshot runs code.
    methods = [kelvara.Simulator.to_json, kelvara.Simulator.from_json, kelvara.Simulator.__deepcopy__]
    assert [(m.__text_signature__, m.__doc__) for m in methods] == [("($self)", None), ("(json)", None),
                                                                    ("($self, _memo)", None)]
    guide = " ".join((pathlib.Path(__file__).parents[2] / "docs" / "python-guide.md").read_text().split())
    assert ("`from_json` unpickles the Python objects the snapshot holds, which runs the code it names: read "
            "snapshots only from trusted sources.") in guide


# ---- what a user's copy or pickle gives back --------------------------------------------------------------

class NotCallable:
    """Every method a protocol or generator needs, as a value that cannot be called."""
    build_tx_payload = execute_tx = next = id = 1


class PlainGenerator:
    """A generator without the observable or metric-consuming methods."""

    def id(self):
        return "gg"

    def next(self, clock, state, metrics):
        return [], None


# What a copy or an unpickling gives back: the value and the `__reduce__` tuple that makes it.
GIVES = {
    "None": (lambda: None, (copy.copy, (None,))),
    "7": (lambda: 7, (int, (7,))),
    "object()": (object, (object, ())),
    "not callable": (NotCallable, (NotCallable, ())),
    "a plain protocol": (lambda: Recorder("pp"), (Recorder, ("pp",))),
    "a plain generator": (PlainGenerator, (PlainGenerator, ())),
    "a dict without a name": (lambda: {"x": 1}, (dict, ((("x", 1),),))),
}


class GivesBack:
    """An object whose deep copy and whose pickle give back GIVES[gives]."""

    def __deepcopy__(self, memo):
        return GIVES[self.gives][0]()

    def __reduce__(self):
        return GIVES[self.gives][1]


class CopiedProtocol(GivesBack, Recorder):
    def __init__(self, gives):
        super().__init__("pp")
        self.gives = gives


class CopiedObservableProtocol(CopiedProtocol):
    def register(self, registration):
        pass

    def describe(self, registry):
        return kelvara.ObservableDescription([], [], [])

    def observe(self, wanted, clock, state):
        return {}


class CopiedGenerator(GivesBack, PlainGenerator):
    def __init__(self, gives):
        self.gives = gives


class CopiedObservableGenerator(CopiedGenerator):
    register, describe, observe = CopiedObservableProtocol.register, CopiedObservableProtocol.describe, \
        CopiedObservableProtocol.observe


class CopiedConsumer(CopiedGenerator):
    def initialize(self, registry):
        pass

    def consume(self, registry, clock):
        return [], None


class CopiedPayload(GivesBack):
    def __init__(self, gives):
        self.gives = gives


def holding(kind, gives):
    """A simulator holding a user object of `kind` whose copy and pickle give back GIVES[gives], and
    the protocol `tally` that records the requests it runs."""
    b = builder(3, 1)
    handle = b.add_actor(actor("alice", USDC=10))
    tally = Recorder("tally")
    b.add_protocol(tally)
    if kind == "payload":
        sim = b.build()
        handle.submit_tx(TxRequest.new_random("tally", "alice", CopiedPayload(gives)))
        return sim
    made = {"protocol": CopiedProtocol, "observable protocol": CopiedObservableProtocol, "generator": CopiedGenerator,
            "observable generator": CopiedObservableGenerator, "consumer": CopiedConsumer}[kind](gives)
    (b.add_protocol if "protocol" in kind else b.add_tx_generator)(made)
    return b.build()


def added_refusal(kind, gives):
    """The refusal of the value itself where a builder takes an object of `kind`: (class, text)."""
    with pytest.raises(Exception) as raised:
        (builder().add_protocol if "protocol" in kind else builder().add_tx_generator)(GIVES[gives][0]())
    return type(raised.value).__name__, str(raised.value)


NAMES = {"protocol": "protocol `pp`", "observable protocol": "protocol `pp`", "generator": "generator `gg`",
         "observable generator": "generator `gg`", "consumer": "generator `gg`",
         "payload": "the payload of a pending request"}
ROADS = {"deepcopy": copy.deepcopy, "snapshot": lambda sim: kelvara.Simulator.from_json(sim.to_json())}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("kind, gives, refusal", [
    *[(kind, gives, None) for kind in ("protocol", "generator") for gives in ("None", "7", "object()", "not callable")],
    ("observable protocol", "a plain protocol",
     ("BindingError", "Error binding: AttributeError: 'Recorder' object has no attribute 'register'")),
    ("observable generator", "a plain generator",
     ("BindingError", "Error binding: AttributeError: 'PlainGenerator' object has no attribute 'register'")),
    ("consumer", "a plain generator",
     ("BindingError", "Error binding: AttributeError: 'PlainGenerator' object has no attribute 'initialize'")),
    ("payload", "a dict without a name", ("PyConvertError", "Error PyConvert: missing field `name`")),
])
def test_a_copy_or_a_read_back_object_is_checked_as_the_one_it_replaces_was_when_added(road, kind, gives, refusal):
    # A protocol or generator is checked for the methods its binding relies on, a payload as a
    # request's payload is read; the refusal names the object, and the source simulator still runs.
    cls, text = refusal or added_refusal(kind, gives)
    sim = holding(kind, gives)
    if road == "deepcopy":
        with raises_kelvara(cls) as raised:
            copy.deepcopy(sim)
        assert str(raised.value) == f"{text}, in the copy of {NAMES[kind]} made by copy.deepcopy"
    else:
        with raises_kelvara("JsonError") as raised:
            kelvara.Simulator.from_json(sim.to_json())
        assert re.fullmatch(f"Error json: {re.escape(NAMES[kind])} as read back: {re.escape(text)} "
                            r"at line 1 column \d+", str(raised.value)), str(raised.value)
    assert [o.block for o in sim] == [0, 1, 2, 3]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("gives", ["None", "7", "object()"])
def test_a_payload_copy_that_a_request_could_carry_is_taken(road, gives):
    # Any object but a dict is a payload a request carries as it is: its copy runs in the copy.
    sim = holding("payload", gives)
    twin = ROADS[road](sim)
    list(twin)
    [(_, _, payload)] = twin.get_py_protocol("tally").seen
    assert type(payload) is type(GIVES[gives][0]())


# ---- builder --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("bad_id", ["1abc", "0x12", "with space"])
def test_set_fee_model_refuses_bad_ids_and_keeps_the_builder(bad_id):
    b = builder(3, 1)
    with raises_kelvara("SimulatorBuilderError", f"Invalid protocol id '{bad_id}': "):
        b.set_fee_model(bad_id, FeeModel.constant(1.0))
    with raises_kelvara("SimulatorBuilderError", "Invalid protocol id"):
        b.set_execution_cost(bad_id, ExecutionCostModel.uniswap_constant(ConstantDeviationEstimator(0.1), True))
    b.set_fee_model("nobody_has_it", FeeModel.constant(1.0))
    b.build()


def test_model_arguments_are_checked():
    b = builder(3, 1)
    recorder = Recorder("tally")
    with pytest.raises(TypeError, match="argument 'model'"):
        b.set_fee_model("tally", ExecutionCostModel.uniswap_constant(ConstantDeviationEstimator(0.1), True))
    with pytest.raises(TypeError, match="argument 'model'"):
        b.set_execution_cost("tally", FeeModel.constant(1.0))
    with pytest.raises(TypeError, match="argument 'model'"):
        b.add_protocol_with_cost_model(recorder, FeeModel.constant(1.0))
    assert recorder.id_calls == 0  # the model is checked before the protocol is asked its id
    with pytest.raises(TypeError, match="argument 'protocol_id'"):
        b.set_fee_model(5, FeeModel.constant(1.0))


def test_set_fee_model_documents_that_failed_requests_pay_nothing():
    doc = kelvara.SimulatorBuilder.set_fee_model.__doc__
    assert doc.startswith("Attach a fee model to an already-registered protocol.\n\n")
    assert "regardless" not in doc and "succeeds" in doc


def test_fees_are_paid_by_successful_requests_only_and_the_last_model_counts():
    b = builder(3, 1)
    handle = b.add_actor(actor("alice", USDC=100))
    b.add_protocol(Recorder("tally", fail_on=lambda tx: tx.payload == "fail"))
    b.set_fee_model("tally", FeeModel.constant(9.0))
    b.set_fee_model("tally", FeeModel.constant(1.5))
    sim = b.build()
    for payload in ("ok", "fail", "ok"):
        handle.submit_tx(TxRequest.new_random("tally", "alice", payload))
    list(sim)
    assert holdings(sim)["USDC"] == 100_000_000 - 2 * 1_500_000


def test_add_protocol_with_cost_model_equals_add_protocol_then_set_execution_cost():
    model = ExecutionCostModel.uniswap_naive(NaiveSlippageEstimator(VolatilityEstimator.constant(0.1)), False)
    one = builder(3, 1)
    one.add_protocol_with_cost_model(Recorder("tally"), model)
    two = builder(3, 1)
    two.add_protocol(Recorder("tally"))
    two.set_execution_cost("tally", model)
    assert json.loads(one.build().to_json()) == json.loads(two.build().to_json())
    three = builder(3, 1)
    three.add_protocol_with_cost_model(Recorder("tally"), model)
    three.add_protocol_with_cost_model(Recorder("tally"), model)
    with raises_kelvara("SimulatorBuildError", "Protocol tally already exists"):
        three.build()


def test_uniswap_constant_sets_the_price_limit_of_unprotected_swaps():
    def final_price(model, own_limit=None):
        b = builder(2, 1, True)
        handle = b.add_actor(actor("alice", USDC=10_000_000, WETH=10_000))
        if model is not None:
            b.set_execution_cost("pool", model)
        sim = b.build()
        handle.submit_tx(TxRequest.new_random("pool", "alice", {"name": "mint", "args": {
            "price_lower": 1000, "price_upper": 4000, "amount0": 10}}))
        start = next(sim).observables["pool.dex_spot"]
        # 5 WETH in, with or without a price limit of its own.
        args = {"zero_for_one": True, "amount_specified": str(5 * 10**18)}
        if own_limit is not None:
            args["sqrt_price_limit_x96"] = str(own_limit)
        handle.submit_tx(TxRequest.new_random("pool", "alice", {"name": "raw_swap", "args": args}))
        return float(start), float(next(sim).observables["pool.dex_spot"])

    model = ExecutionCostModel.uniswap_constant(ConstantDeviationEstimator(-0.01), True)
    start, free = final_price(None)
    _, limited = final_price(model)
    assert free < start * 0.98  # the swap alone moves the price by more than 2 %
    assert limited == pytest.approx(start * 0.99, rel=1e-9)
    # A swap with a limit of its own (the lowest there is) is left alone.
    lowest = 4295128740
    assert final_price(model, lowest) == (start, free)
    every_swap = ExecutionCostModel.uniswap_constant(ConstantDeviationEstimator(0.01), False)
    assert final_price(every_swap, lowest)[1] == pytest.approx(start * 0.99, rel=1e-9)


# ---- the native pool's protocol record ------------------------------------------------------------

def pool_snapshot():
    document = {
        "version": "1.0.0",
        "common": {"block_number_start": 1000, "block_number_end": 1002, "numeraire": "USDC"},
        "spot": {"spot_list": [{"name": "WETH/USDC", "custom": {"timestamps": [0, 4000000000], "path": ["2000", "2000"]}}]},
        "simulation_environment": {"seed": 1, "protocols_to_simulate": {"uniswap_v3": {"initial_state": {
            "custom_state": {"pools": [{"pool_name": "pool", "symbol_token0": "WETH", "symbol_token1": "USDC",
                                        "fee_tier": 0.003, "initial_balance": {"amount": 1000000, "unit": "token1"},
                                        "decimals0": 18, "decimals1": 6}]}}}}},
        "actors": [{"name": "alice", "wallet": {"WETH": 1, "USDC": 1000}}],
    }
    sim = kelvara.SimulatorConfig.from_json(json.dumps(document)).build()
    sim.run_to_dict()
    return sim.to_json()


def pool_records(node):
    """Every protocol record of a native pool in a snapshot's JSON value."""
    if isinstance(node, dict):
        if "UniswapV3Native" in node:
            yield node["UniswapV3Native"]
        for value in node.values():
            yield from pool_records(value)
    elif isinstance(node, list):
        for value in node:
            yield from pool_records(value)


def test_pool_record_writes_fee_and_tick_spacing_as_texts():
    records = list(pool_records(json.loads(pool_snapshot())))
    assert records and all((r["fee"], r["tick_spacing"]) == ("0xbb8", "1") for r in records)
    assert all(list(r)[:6] == ["id", "token", "token_decimals", "fee", "tick_spacing", "max_liquidity_per_tick"]
               for r in records)


@pytest.mark.parametrize("fee, spacing", [
    (3000, 1),            # the JSON integers older snapshots hold
    ("0xbb8", "1"),
    ("3000", "+1"),
    ("0XBB8", "0x1"),
])
def test_pool_record_reads_every_form_of_fee_and_tick_spacing(fee, spacing):
    text = pool_snapshot()
    written = '"fee":"0xbb8","tick_spacing":"1","max_liquidity_per_tick"'
    assert written in text
    read = text.replace(written, f'"fee":{json.dumps(fee)},"tick_spacing":{json.dumps(spacing)},"max_liquidity_per_tick"')
    assert kelvara.Simulator.from_json(read).to_json() == text


@pytest.mark.parametrize("fee, spacing, error", [
    ('"0x1000000"', '"1"', "a 3 byte hex string"),
    ("3000", '"8388608"', "a 24 bit signed integer"),
    ("3000", '"-0x800001"', "a 24 bit signed integer"),
])
def test_pool_record_refuses_values_beyond_their_width(fee, spacing, error):
    text = pool_snapshot().replace('"fee":"0xbb8","tick_spacing":"1","max_liquidity_per_tick"',
                                   f'"fee":{fee},"tick_spacing":{spacing},"max_liquidity_per_tick"')
    with raises_kelvara("JsonError", f"^Error json: invalid value: string .*, expected {error} at line 1"):
        kelvara.Simulator.from_json(text)


@pytest.mark.parametrize("payload, error", [
    ('["go", {"a": 1}, 7]', "invalid length 3, expected fewer elements in array"),
    ('["go", {"a": 1}, 7, 8]', "invalid length 4, expected fewer elements in array"),
    ('["go"]', "invalid length 1, expected struct GenericPayload with 2 elements"),
    ('["go", {"a": 1}]', None),
    ('{"name": "go", "args": {"a": 1}, "other": [1, 2, 3]}', None),
])
def test_a_pending_generic_payload_in_array_form_is_checked_for_its_length_first(payload, error):
    tx = ('{"protocol":"pool","source":"alice","sender":"0x1b1b569bc799682257848a97973a27ab021a4ca1","order":1.0,'
          f'"payload":{{"GenericPayload":{payload}}}}}')
    text = pool_snapshot()
    assert '"mem_pool":{"tx":[]' in text
    text = text.replace('"mem_pool":{"tx":[]', '"mem_pool":{"tx":[' + tx + "]")
    if error is None:
        assert '"GenericPayload":{"name":"go","args":{"a":1}}' in kelvara.Simulator.from_json(text).to_json()
    else:
        with raises_kelvara("JsonError", f"^Error json: {re.escape(error)} at line 1 column \\d+$"):
            kelvara.Simulator.from_json(text)


# A pending raw pool call names its call by its tag or by its index (0 raw_mint to 3 raw_collect).
@pytest.mark.parametrize("name, error", [
    ('"raw_swap"', None),
    ("2", None),
    ("4", "invalid value: integer `4`, expected variant index 0 <= i < 4"),
    ("-1", "invalid type: integer `-1`, expected string or map"),
    ('"swap"', "unknown variant `swap`, expected one of `raw_mint`, `raw_burn`, `raw_swap`, `raw_collect`"),
    ("1", "missing field `tick_lower`"),
])
def test_a_pending_raw_pool_call_is_named_by_its_tag_or_its_index(name, error):
    args = '{"zero_for_one":true,"amount_specified":"5"}'
    tx = ('{"protocol":"pool","source":"alice","sender":"0x1b1b569bc799682257848a97973a27ab021a4ca1","order":1.0,'
          f'"payload":{{"RawUniswapV3Action":{{"name":{name},"args":{args}}}}}}}')
    text = pool_snapshot().replace('"mem_pool":{"tx":[]', '"mem_pool":{"tx":[' + tx + "]")
    if error is None:
        written = '"RawUniswapV3Action":{"name":"raw_swap","args":' + args + "}"
        assert written in kelvara.Simulator.from_json(text).to_json()
    else:
        with raises_kelvara("JsonError", f"^Error json: {re.escape(error)} at line 1 column \\d+$"):
            kelvara.Simulator.from_json(text)



# Pending pool actions, raw and user-level, read their outer form alike: the map form's "name" is the
# tag or the variant index (0 to 3), and a sequence longer than [tag, args] is refused by its length.
RAW_SWAP_ARGS = '{"zero_for_one":true,"amount_specified":"5"}'
USER_SWAP_ARGS = '{"amount1_in":4}'


@pytest.mark.parametrize("payload, written, error", [
    ('{"RawUniswapV3Action":["raw_swap",%s,7]}' % RAW_SWAP_ARGS, None,
     "invalid length 3, expected 2 elements in sequence"),
    ('{"RawUniswapV3Action":[2,%s,7,8]}' % RAW_SWAP_ARGS, None, "invalid length 4, expected 2 elements in sequence"),
    ('{"PyUniswapV3Action":["swap",%s,7]}' % USER_SWAP_ARGS, None,
     "invalid length 3, expected 2 elements in sequence"),
    ('{"PyUniswapV3Action":{"name":2,"args":%s}}' % USER_SWAP_ARGS,
     '{"PyUniswapV3Action":{"name":"swap","args":{"amount1_in":"4"}}}', None),
    ('{"PyUniswapV3Action":{"args":%s,"name":2}}' % USER_SWAP_ARGS,
     '{"PyUniswapV3Action":{"name":"swap","args":{"amount1_in":"4"}}}', None),
    ('{"PyUniswapV3Action":{"name":4,"args":%s}}' % USER_SWAP_ARGS, None,
     "invalid value: integer `4`, expected variant index 0 <= i < 4"),
    ('{"PyUniswapV3Action":{"name":3,"args":%s}}' % USER_SWAP_ARGS, None,
     "data did not match any variant of untagged enum PyUniswapV3Ticks"),  # 3 is collect
], ids=["raw_three", "raw_four", "user_three", "user_index", "user_index_after_args", "user_index_4",
        "user_index_3_collect"])
def test_a_pending_pool_action_reads_its_outer_form_as_a_raw_call_does(payload, written, error):
    tx = ('{"protocol":"pool","source":"alice","sender":"0x1b1b569bc799682257848a97973a27ab021a4ca1","order":1.0,'
          f'"payload":{payload}}}')
    text = pool_snapshot().replace('"mem_pool":{"tx":[]', '"mem_pool":{"tx":[' + tx + "]")
    if error is None:
        assert '"payload":' + written in kelvara.Simulator.from_json(text).to_json()
    else:
        with raises_kelvara("JsonError", f"^Error json: {re.escape(error)} at line 1 column \\d+$"):
            kelvara.Simulator.from_json(text)


# Every float of a saved run reads back from the form its NaN is written in: null (read back as NaN)
# everywhere, the text "NaN" in the fee and execution-cost models. Saved runs of the fuzz corpus: a
# historical replay (its exchange rates, its pool description's tvl, the replayed requests' order)
# and a native pool with pending requests, a stochastic process and fee and execution-cost models.
NAN_FORMS = r'''
import json, sys
import kelvara

def floats(node, path=()):
    if isinstance(node, float):
        yield path
    elif isinstance(node, (dict, list)):
        for key, value in (node.items() if isinstance(node, dict) else enumerate(node)):
            yield from floats(value, path + (key,))

def at(node, path):
    for key in path:
        node = node[key]
    return node

checked, faults = [], []
for name in sys.argv[1:]:
    with open(name) as f:
        saved = json.load(f)
    for path in floats(saved):
        nan = "NaN" if {"fee_models", "execution_cost_models"} & set(path) else None
        doc = json.loads(json.dumps(saved))
        at(doc, path[:-1])[path[-1]] = nan
        try:
            back = at(json.loads(kelvara.Simulator.from_json(json.dumps(doc)).to_json()), path)
        except Exception as e:  # noqa: BLE001
            back = "error: " + str(e)
        checked.append("/".join(map(str, path)))
        if back != nan:
            faults.append(["/".join(map(str, path)), back])
print(json.dumps({"checked": checked, "faults": faults}), flush=True)
'''


def test_every_float_of_a_saved_run_reads_back_from_its_nan_form(tmp_path):
    corpus = pathlib.Path(HERE, "..", "fuzz", "corpus", "simulator_snapshot")
    (tmp_path / "cache").mkdir()
    config = tmp_path / "tarvix.toml"
    config.write_text('[grpc]\nurl = "http://127.0.0.1:9"\n')  # never contacted: the cache is only read
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
    env.update({"TARVIX_CONFIG": str(config), "TARVIX_CACHE_DIR": str(tmp_path / "cache"),
                "TARVIX_CACHE_ACTION": "Read"})
    proc = subprocess.run([sys.executable, "-c", NAN_FORMS, str(corpus / "historical_replay_run.json"),
                           str(corpus / "pool_models_pending.json")],
                          capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout.splitlines()[-1])
    assert result["faults"] == []
    names = {[key for key in path.split("/") if not key.isdigit()][-1] for path in result["checked"]}
    assert {"rates", "tvl", "order", "s0", "total_volume", "volatility", "eth_usd_price", "noise_sigma"} <= names


# A held token without metadata stops the wallet's net position whether the oracle can price it
# (WETH) or not (ZZZ).
@pytest.mark.parametrize("token", ["ZZZ", "WETH"])
def test_a_held_token_without_metadata_fails_the_net_position_priced_or_not(token):
    saved = json.loads(pool_snapshot())
    saved["inner"]["time"]["stop_block"] += 3
    book = saved["inner"]["shared_state"]["address_book"]
    wallet = book["wallets"][book["actor_addrs"]["alice"]]
    wallet["holdings"][token] = {"type": "Unscaled", "value": "7"}
    wallet["tokens_metadata"].pop(token, None)
    sim = kelvara.Simulator.from_json(json.dumps(saved))
    with raises_kelvara("SimulatorError", "^Error running simulator: Generic error: " + re.escape(
            f"Token {token} metadata not initialized in actor alice wallet [cf issue #555]") + "$"):
        next(sim)


# ---- every reading error of a saved form names its place ------------------------------------------

SAVED_RUN = pathlib.Path(__file__).resolve().parents[1] / "fuzz" / "corpus" / "simulator_snapshot" / \
    "historical_replay_nan_rate.json"


def _saved_at(path, value):
    tree = json.loads(SAVED_RUN.read_text())
    target = tree
    for step in path[:-1]:
        target = target[step]
    target[path[-1]] = value(target[path[-1]]) if callable(value) else value
    return json.dumps(tree)


GEN = ("inner", "generators", 0, "TarvixHistoricalGenerator", "cache", "gen")
HISTORICAL = ("inner", "shared_state", "spot_oracle", "processes", "UNI/WETH", "Historical")


# The market-data handles of a saved run bind to the process's data source, which a process reads
# once: each table is read in a child given an offline one.
@pytest.mark.parametrize("path, value, message", [
    (GEN + ("name",), "9pool", '[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found "9pool")\n'),
    (GEN + ("name",), "0x12", "The address 0x12 should be a valid crypto address (^0x[0-9a-fA-F]{40}$)"),
    (GEN + ("name",), 5, "invalid type: integer `5`, expected a string"),
    (GEN + ("source",), 5, "invalid type: integer `5`, expected a string"),
    (HISTORICAL + ("cache", "gen", "data_source"), 5, "invalid type: integer `5`, expected a string"),
    (HISTORICAL + ("runtime",), 5, "invalid type: integer `5`, expected a string"),
    (HISTORICAL + ("rates",), lambda rates: [[rates[0][0], 5, rates[0][2]]] + rates[1:],
     "invalid type: integer `5`, expected a string"),
    (HISTORICAL + ("rates",), lambda rates: [[rates[0][0], "soon", rates[0][2]]] + rates[1:], None),
    (HISTORICAL + ("rates",), lambda rates: [rates[1], rates[0]] + rates[2:],
     "historical rates out of order: block 9 follows block 10"),
], ids=["generator_name", "generator_name_address", "generator_name_type", "generator_source", "spot_source",
        "spot_runtime", "spot_rate_time_type", "spot_rate_time", "spot_rates_order"])
def test_a_saved_historical_form_refused_names_its_place(path, value, message, tmp_path):
    config = tmp_path / "tarvix.toml"
    config.write_text('[grpc]\nurl = "http://127.0.0.1:9"\n[eth-rpc]\nurl = "http://127.0.0.1:9"\n')
    (tmp_path / "cache").mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
    env.update(TARVIX_CONFIG=str(config), TARVIX_CACHE_DIR=str(tmp_path / "cache"), TARVIX_CACHE_ACTION="Read")
    texts = [SAVED_RUN.read_text(), _saved_at(path, value)]
    unchanged, changed = read_snapshots_in_child(texts, env, timeout=300)
    assert unchanged is None
    assert re.fullmatch(r"Error json: (.*) at line 1 column \d+", changed, re.S), changed
    if message is not None:
        assert changed.startswith("Error json: " + message + " at line 1 column "), changed
