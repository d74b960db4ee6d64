"""Runs a user can stop: Ctrl-C (SIGINT) stops a long run at a block boundary with KeyboardInterrupt,
and the simulator then goes on or is saved as if nothing had happened; a BaseException that is no
Exception, raised by a Python protocol or generator, reaches the caller as it was raised, and no block
is lost or handed over twice for it."""

import collections
import collections.abc
import concurrent.futures
import functools
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import kelvara
from kelvara import TxRequest
from sim_support import Recorder, Scripted, actor, builder

HERE = os.path.dirname(os.path.abspath(__file__))


def child_env():
    """The environment of a child program that imports the tests' helpers (sim_support)."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))


# Long enough that the run is still under way when the signal comes on a loaded machine (an empty
# block costs a fraction of a microsecond: 10^7 of them take seconds). A run that is only stopped
# runs ten times as long: tens of seconds, which no delay of a busy machine between "running" and
# the signal reaches; one that goes on to its end after being stopped runs BLOCKS.
BLOCKS = 10_000_000
STOPPED_BLOCKS = 10 * BLOCKS

# A child process: builds a document-only simulation of BLOCKS blocks, every one of them observed
# (so that every block is processed), says "running", runs it in
# the given way and, once interrupted, prints the monotonic time it caught KeyboardInterrupt at
# (one clock for every process of the machine). With "resume" it then saves the simulator, goes
# on with it to the end and runs a simulator read from the saved text to the end, and prints both
# final states; with "reference" it runs uninterrupted and prints the final state.
CHILD = textwrap.dedent("""
    import collections, json, signal, sys, time
    import kelvara

    # A process started with SIGINT ignored (nohup, a background job, some CI runners) hands that on
    # to its children, and Python then installs no handler of its own: Ctrl-C must reach this run.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    mode, blocks = sys.argv[1], int(sys.argv[2])
    doc = {"version": "1.0.0", "simulation_environment": {},
           "common": {"block_number_start": 1, "block_number_end": blocks, "numeraire": "USDC",
                      "block_step_metrics": 1}}
    sim = kelvara.SimulatorConfig.from_json(json.dumps(doc)).build()
    runs = {"run": sim.run, "run_to_dict": sim.run_to_dict, "iterate": lambda: collections.deque(sim, maxlen=0),
            "resume": sim.run}
    if mode == "reference":
        sim.run()
        print("state", json.dumps(sim.to_json()), flush=True)
        sys.exit(0)
    print("running", flush=True)
    try:
        runs[mode]()
    except KeyboardInterrupt:
        print("interrupted", repr(time.monotonic()), flush=True)
    else:
        print("finished", flush=True)
        sys.exit(0)
    if mode == "resume":
        saved = sim.to_json()
        sim.run()
        print("state", json.dumps(sim.to_json()), flush=True)
        resumed = kelvara.Simulator.from_json(saved)
        resumed.run()
        print("state", json.dumps(resumed.to_json()), flush=True)
""")


def ignore_sigint():
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def start_child(mode, blocks=BLOCKS):
    """The child, started with SIGINT ignored as under nohup or in a background job, whatever the
    way this test run was started."""
    return subprocess.Popen([sys.executable, "-c", CHILD, mode, str(blocks)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=ignore_sigint)


def interrupt(child):
    """Sends SIGINT once the child's run is under way; the delay until the child caught
    KeyboardInterrupt, in seconds, and the rest of its output."""
    assert child.stdout.readline() == "running\n", child.stderr.read()
    time.sleep(0.1)  # well inside the run, which takes seconds
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    line = child.stdout.readline().split()
    assert line[:1] == ["interrupted"], (line, child.stderr.read())
    return float(line[1]) - sent


def states(output):
    return [json.loads(line.split(" ", 1)[1]) for line in output.splitlines() if line.startswith("state ")]


# How long after SIGINT the run may raise here: far more than it takes (milliseconds: the figure is
# measured by bench/python/interrupt_latency.py), so that a busy machine passes. A run that did not
# look for signals would finish instead of raising.
SIGINT_BOUND = 20.0


@pytest.mark.parametrize("mode", ["run", "run_to_dict", "iterate"])
def test_sigint_stops_a_long_run_at_a_block_boundary(mode):
    child = start_child(mode, STOPPED_BLOCKS)
    try:
        delay = interrupt(child)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, err
    assert 0 <= delay < SIGINT_BOUND, f"KeyboardInterrupt {delay * 1000:.1f} ms after SIGINT"


def test_an_interrupted_run_goes_on_or_resumes_from_its_saved_form_to_the_same_end():
    reference = start_child("reference")
    child = start_child("resume")
    try:
        interrupt(child)
        out, err = child.communicate(timeout=600)
        ref_out, ref_err = reference.communicate(timeout=600)
    finally:
        child.kill()
        reference.kill()
    assert child.returncode == 0 and reference.returncode == 0, err + ref_err
    [expected] = states(ref_out)
    went_on, resumed = states(out)
    assert went_on == expected
    assert resumed == expected


# A child process running a simulation whose one generator draws from its own random state: how
# many numbers it draws at a call and the block it asks to be called at next depend on every draw
# before. With "interrupted", the generator's `next` sends its own process Ctrl-C halfway through
# its draws at four of its calls (two of them in a row); each interrupt is caught and the run goes
# on (in the given way), so that it ends where a run that was never stopped does, as long as each
# call of `next` ran whole, once. With "twice", one call sends Ctrl-C twice and then never returns
# (for 30 s): the second interrupt breaks into it. The child prints its calls, its interrupts and
# where the last one was raised.
DRAWING_CHILD = textwrap.dedent("""
    import collections, json, random, signal, sys, time, traceback
    from kelvara import SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder

    signal.signal(signal.SIGINT, signal.default_int_handler)
    mode, how = sys.argv[1], sys.argv[2]
    INTERRUPTED_CALLS = {10, 11, 40, 90}

    class Drawing:
        def __init__(self):
            self.rng = random.Random(7)
            self.calls = []
            self.sent = set()  # the calls that sent Ctrl-C

        def id(self):
            return "drawing"

        def next(self, clock, state, metrics):
            block = clock.current_block()
            count = self.rng.randint(2, 400)
            draws = [self.rng.random() for _ in range(count // 2)]
            call = len(self.calls)
            if call in self.sent:
                pass
            elif mode == "interrupted" and call in INTERRUPTED_CALLS:
                self.sent.add(call)
                signal.raise_signal(signal.SIGINT)
            elif mode == "twice" and call == 10:
                self.sent.add(call)
                signal.raise_signal(signal.SIGINT)
                signal.raise_signal(signal.SIGINT)
                give_up = time.monotonic() + 30
                while time.monotonic() < give_up:
                    pass
            draws += [self.rng.random() for _ in range(count - count // 2)]
            self.calls.append([block, sum(draws)])
            return [], block + self.rng.randint(1, 3)

    time_ = SimulationTime.block_range(0, 400, False)
    shared = SharedStateBuilder(SpotOracleBuilder("USDC"))
    b = SimulatorBuilder(time_, shared)
    generator = Drawing()
    b.add_tx_generator(generator)
    b.set_observe_all_interval(7)
    sim = b.build()
    run = {"run": sim.run, "run_to_dict": sim.run_to_dict, "iterate": lambda: collections.deque(sim, maxlen=0)}[how]
    interrupts, where = 0, None
    while True:
        try:
            run()
            break
        except KeyboardInterrupt as e:
            interrupts += 1
            where = [frame.name for frame in traceback.extract_tb(e.__traceback__)]
            if mode == "twice":
                break
    print(json.dumps({"calls": generator.calls, "interrupts": interrupts, "where": where}))
""")


def drawing_run(mode, how):
    proc = subprocess.run([sys.executable, "-c", DRAWING_CHILD, mode, how], capture_output=True, text=True,
                          timeout=120, preexec_fn=ignore_sigint)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize("how", ["run", "run_to_dict", "iterate"])
def test_ctrl_c_inside_a_generators_next_waits_for_the_block_boundary_and_the_run_ends_as_if_never_stopped(how):
    reference = drawing_run("reference", "run")
    assert reference["interrupts"] == 0 and len(reference["calls"]) > 90
    interrupted = drawing_run("interrupted", how)
    assert interrupted["interrupts"] == 4
    # Each call of `next` ran once (a call interrupted halfway and made again would draw anew).
    blocks = [block for block, _ in interrupted["calls"]]
    assert blocks == sorted(set(blocks))
    assert interrupted["calls"] == reference["calls"]
    # Raised at the boundary: by the run, not inside the generator.
    assert "next" not in interrupted["where"]


def test_a_second_ctrl_c_in_one_block_breaks_into_a_callback_that_never_returns():
    out = drawing_run("twice", "run")
    assert out["interrupts"] == 1
    assert out["where"][-1] == "next"
    assert len(out["calls"]) == 10  # the interrupted call never ended


# A child process iterating with `next(simulator)` over blocks 0 to 12, observed every INTERVAL
# blocks, beside a generator called at every block that sends its own process Ctrl-C at block AT
# (the first time it runs that block; -1: never). Each KeyboardInterrupt is caught and the
# iteration goes on; the child prints the blocks observed, those observed before the interrupt,
# the interrupts and the generator's calls.
NEXT_CHILD = textwrap.dedent("""
    import json, signal, sys
    from kelvara import SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder
    from sim_support import SignallingAt

    signal.signal(signal.SIGINT, signal.default_int_handler)
    interval, at = int(sys.argv[1]), int(sys.argv[2])

    b = SimulatorBuilder(SimulationTime.block_range(0, 12, False), SharedStateBuilder(SpotOracleBuilder("USDC")))
    generator = SignallingAt(at)
    b.add_tx_generator(generator)
    b.set_observe_all_interval(interval)
    sim = b.build()
    observed, interrupts, before = [], 0, None
    while True:
        try:
            observed.append(next(sim).block)
        except KeyboardInterrupt:
            interrupts += 1
            before = list(observed)
        except StopIteration:
            break
    print(json.dumps({"observed": observed, "before": before, "interrupts": interrupts, "calls": generator.calls}))
""")


def iterated(interval, at):
    env = child_env()
    proc = subprocess.run([sys.executable, "-c", NEXT_CHILD, str(interval), str(at)], capture_output=True,
                          text=True, timeout=120, env=env, preexec_fn=ignore_sigint)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.splitlines()[-1])


# The block that signals ends its step (observed every block; block 6 of every third) or lies inside
# one (block 5 of blocks 4 to 6).
@pytest.mark.parametrize("interval, at", [(1, 5), (3, 6), (3, 5)])
def test_ctrl_c_during_next_is_raised_by_that_call_and_no_observation_is_lost(interval, at):
    reference = iterated(interval, -1)
    assert reference["interrupts"] == 0 and reference["observed"] == list(range(0, 13, interval))
    out = iterated(interval, at)
    assert out["interrupts"] == 1
    # Raised by the call whose step the Ctrl-C came in, not by a later one.
    assert out["before"] == [block for block in reference["observed"] if block < at]
    assert out["observed"] == reference["observed"]
    assert out["calls"] == reference["calls"]  # every block's `next` ran once


# A child process as above (blocks 0 to 12 observed every block, beside a generator that sends Ctrl-C
# at block AT), with an actor so that observations hold values. It takes observations with
# `next(simulator)` until it is interrupted and then does as HOW says; it prints the blocks observed
# before the interrupt, what it did after it, and the generator's calls.
AT = 5
STOPPED_CHILD = textwrap.dedent("""
    import copy, json, os, signal, sys, time
    from sim_support import SignallingAt, actor, builder

    signal.signal(signal.SIGINT, signal.default_int_handler)
    how, at = sys.argv[1], int(sys.argv[2])

    b = builder(12, 1)
    b.add_actor(actor("alice", USDC=1000))
    generator = SignallingAt(at)
    b.add_tx_generator(generator)
    sim = b.build()
    out = {"before": [], "calls": generator.calls}

    def rest(sim):
        blocks = []
        for o in sim:
            blocks.append(o.block)
        return blocks

    if how == "break":
        # The interrupt comes out of the loop; once the loop is left, Python work goes on unstopped.
        try:
            for o in sim:
                out["before"].append(o.block)
                if o.block == at:
                    break
            out["after"] = "loop left"
            total = sum(range(3_000_000))
        except KeyboardInterrupt:
            out["after"] = "interrupted"
    elif how == "sleep":
        try:
            while True:
                o = next(sim)
                out["before"].append(o.block)
                if o.block == at:
                    time.sleep(30)
                    out["after"] = "slept"
                    break
        except KeyboardInterrupt:
            out["after"] = "interrupted"
    elif how == "end":
        # The program's last statement: it ends with the interrupt.
        while next(sim).block != at:
            pass
    else:
        try:
            while True:
                out["before"].append(next(sim).block)
        except KeyboardInterrupt:
            pass
        if how == "fork":
            pid = os.fork()
            out["process"] = "child" if pid == 0 else "parent"
            try:
                out["after"] = rest(sim)
            except KeyboardInterrupt:
                out["after"] = "interrupted"
            if pid == 0:
                print(json.dumps(out), flush=True)
                os._exit(0)
            os.waitpid(pid, 0)
        elif how == "deepcopy":
            copied = copy.deepcopy(sim)
            out["after"] = [rest(copied), rest(sim)]
        elif how == "run_to_dict":
            series = sim.run_to_dict()
            out["after"] = {name: len(s["values"]) for name, s in series.items()}
        elif how == "run":
            sim.run()
            out["after"] = json.loads(sim.to_json())["inner"]["current_block"]
    print(json.dumps(out), flush=True)
""")


def stopped(how, at=AT):
    env = child_env()
    return subprocess.run([sys.executable, "-c", STOPPED_CHILD, how, str(at)], capture_output=True, text=True,
                          env=env, timeout=120, preexec_fn=ignore_sigint)


def stopped_output(how):
    proc = stopped(how)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return [json.loads(line) for line in proc.stdout.splitlines()]


BEFORE = list(range(AT))
EVERY_BLOCK_ONCE = list(range(13))


@pytest.mark.parametrize("how", ["break", "sleep"])
def test_ctrl_c_in_the_last_block_of_next_reaches_python_without_another_step(how):
    [out] = stopped_output(how)
    assert out["after"] == "interrupted"
    assert out["before"] == BEFORE
    assert out["calls"] == BEFORE + [AT]


def test_ctrl_c_in_the_last_block_of_the_programs_last_next_ends_the_program_with_it():
    proc = stopped("end")
    assert proc.returncode == -signal.SIGINT, (proc.returncode, proc.stderr[-4000:])
    assert proc.stderr.rstrip().endswith("KeyboardInterrupt"), proc.stderr[-4000:]


def test_the_observation_of_an_interrupted_next_is_handed_over_in_a_forked_child_and_no_ctrl_c_crosses():
    outs = stopped_output("fork")
    assert sorted(out["process"] for out in outs) == ["child", "parent"]
    for out in outs:
        assert out["before"] == BEFORE
        assert out["after"] == list(range(AT, 13))  # no interrupt after the fork, nothing lost
        assert out["calls"] == EVERY_BLOCK_ONCE


def test_the_observation_of_an_interrupted_next_goes_with_a_deep_copy_and_into_run_to_dict():
    [out] = stopped_output("deepcopy")
    assert out["after"] == [list(range(AT, 13))] * 2
    # run_to_dict holds it, as the observations after it: one sample per block from AT on.
    [out] = stopped_output("run_to_dict")
    assert out["after"] and set(out["after"].values()) == {13 - AT}, out["after"]
    [out] = stopped_output("run")
    assert out["after"] == 13 and out["calls"] == EVERY_BLOCK_ONCE


# A child process iterating with `next(simulator)` over blocks of a generator that computes for
# about 200 ms each (observed every block: a step long enough that a busy machine's delays in
# sending leave most Ctrl-Cs inside it). Once it says "ready", it takes one observation and
# waits (for 30 s: only an interrupt ends that early); the test sends it Ctrl-C after a delay of
# its own, mostly while the generator computes the block that ends the step. It prints when it
# caught KeyboardInterrupt (the machine's monotonic clock), what the interrupt stopped, and then,
# iterating on, every block observed and every call of the generator.
BUSY_CHILD = textwrap.dedent("""
    import json, os, select, signal, sys, time
    from kelvara import SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder

    signal.signal(signal.SIGINT, signal.default_int_handler)
    # The wait after the observation: time.sleep would miss a Ctrl-C whose handler ran just before
    # its system call began (the interpreter looks at signals only when the call is interrupted),
    # and sleep its 30 s; a wait on the signal wake-up pipe ends at once, whenever the signal came.
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_w, False)
    signal.set_wakeup_fd(wake_w)

    class Busy:
        def __init__(self):
            self.calls = []

        def id(self):
            return "busy"

        def next(self, clock, state, metrics):
            block = clock.current_block()
            self.calls.append(block)
            until = time.perf_counter() + 0.2
            while time.perf_counter() < until:
                pass
            return [], block + 1

    b = SimulatorBuilder(SimulationTime.block_range(0, 6, False), SharedStateBuilder(SpotOracleBuilder("USDC")))
    generator = Busy()
    b.add_tx_generator(generator)
    b.set_observe_all_interval(1)
    sim = b.build()
    observed = [next(sim).block]
    stopped, caught = "nothing", None
    try:
        print("ready", flush=True)
        for o in sim:  # stored before the interpreter looks at signals again
            observed.append(o.block)
            break
        select.select([wake_r], [], [], 30)
    except KeyboardInterrupt:
        caught = time.monotonic()
        stopped = "next" if len(observed) == 1 else "sleep"
    for o in sim:
        observed.append(o.block)
    print(json.dumps({"caught": caught, "stopped": stopped, "observed": observed, "calls": generator.calls}))
""")


def interrupted_busy_child(delay):
    """BUSY_CHILD sent Ctrl-C `delay` seconds after it says "ready"; its output, and the delay from
    Ctrl-C until it caught KeyboardInterrupt."""
    child = subprocess.Popen([sys.executable, "-c", BUSY_CHILD], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, preexec_fn=ignore_sigint)
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == 0, err[-4000:]
    result = json.loads(out)
    return result, result["caught"] - sent if result["caught"] else None


def test_ctrl_c_from_outside_during_next_reaches_python_at_once_in_twenty_processes():
    """Twenty children, five at a time, each sent Ctrl-C at its own moment: from the start of the
    `next` call (whose step is one block of about 200 ms) to past its end."""
    with concurrent.futures.ThreadPoolExecutor(5) as pool:
        results = list(pool.map(interrupted_busy_child, [0.02 * n for n in range(20)]))
    for result, delay in results:
        assert result["stopped"] in ("next", "sleep"), result
        assert delay < SIGINT_BOUND, result
        assert result["observed"] == list(range(7)), result
        assert result["calls"] == list(range(7)), result
    assert "next" in [result["stopped"] for result, _ in results]


# A child process that runs NEXT_CHILD's program (read from stdin, with Ctrl-C sent at block 5) on its
# main thread, and then forks from a second thread and runs it again in the child, where that
# thread is the main thread, the one Python runs signal handlers on. Each prints its line.
THREAD_FORK_CHILD = textwrap.dedent("""
    import os, sys, threading

    sys.argv = ["", "1", "5"]
    code = sys.stdin.read()
    exec(code, {})
    sys.stdout.flush()  # else the forked child writes the parent's buffered line again

    def fork():
        pid = os.fork()
        if pid == 0:
            exec(code, {})
            sys.stdout.flush()
            os._exit(0)
        os.waitpid(pid, 0)

    thread = threading.Thread(target=fork)
    thread.start()
    thread.join()
""")


def test_ctrl_c_in_a_child_forked_from_another_thread_waits_for_the_block_boundary():
    env = child_env()
    proc = subprocess.run([sys.executable, "-c", THREAD_FORK_CHILD], input=NEXT_CHILD, capture_output=True, text=True,
                          env=env, timeout=120, preexec_fn=ignore_sigint)
    assert proc.returncode == 0, proc.stderr[-4000:]
    outs = [json.loads(line) for line in proc.stdout.splitlines()]
    assert len(outs) == 2  # the parent's and the child's
    for out in outs:
        assert out["interrupts"] == 1
        assert out["observed"] == list(range(13))
        assert out["calls"] == list(range(13))  # block 5's `next` ran once


# A child process iterating with `next(simulator)` over a document-only simulation of slow blocks
# (a thousand wallets observed at every block: milliseconds each, so that a Ctrl-C from outside
# nearly always comes while a step runs), catching KeyboardInterrupt until it has caught INTERRUPTS
# (its loop catches one wherever it comes: the test sends from the first observation on); then,
# ignoring SIGINT (the test sends until the child ends), it takes one observation more and prints
# the blocks observed.
INTERRUPTS = 10
SLOW_BLOCKS_CHILD = textwrap.dedent("""
    import json, signal, sys
    import kelvara

    signal.signal(signal.SIGINT, signal.default_int_handler)
    doc = {"version": "1.0.0", "simulation_environment": {},
           "common": {"block_number_start": 0, "block_number_end": 1000000, "numeraire": "USDC",
                      "block_step_metrics": 1},
           "actors": [{"name": f"actor{i}", "wallet": {"WETH": 1, "USDC": 1000}} for i in range(1000)]}
    sim = kelvara.SimulatorConfig.from_json(json.dumps(doc)).build()
    observed, interrupts, wanted = [], 0, int(sys.argv[1])
    while True:
        try:
            if interrupts >= wanted:
                # Inside the try: a Ctrl-C that comes before SIGINT is ignored is caught as well.
                signal.signal(signal.SIGINT, signal.SIG_IGN)
                break
            # A for loop stores each observation before the interpreter looks at signals again
            # (`observed.append(next(sim).block)` would leave it a moment to raise in between).
            for o in sim:
                observed.append(o.block)
                if len(observed) == 1:
                    print("running", flush=True)
        except KeyboardInterrupt:
            interrupts += 1
    observed.append(next(sim).block)
    print(json.dumps(observed), flush=True)
""")


def test_ctrl_c_from_outside_during_next_of_a_document_run_loses_no_observation():
    child = subprocess.Popen([sys.executable, "-c", SLOW_BLOCKS_CHILD, str(INTERRUPTS)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, preexec_fn=ignore_sigint)
    try:
        assert child.stdout.readline() == "running\n", child.stderr.read()
        give_up = time.monotonic() + 120
        while child.poll() is None and time.monotonic() < give_up:
            child.send_signal(signal.SIGINT)
            time.sleep(0.05)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, err[-4000:]
    observed = json.loads(out)
    assert observed == list(range(len(observed)))


# ---- interrupts raised by Python code the engine calls ------------------------------------------

class Stop(BaseException):
    """A BaseException of the caller's own, as a framework might use to unwind."""


def base_exceptions():
    return [KeyboardInterrupt("from the test"), SystemExit(3), Stop("unwind")]


def simulator_with(generators=(), protocols=(), blocks=20, interval=5):
    b = builder(blocks, interval)
    handles = {"alice": b.add_actor(actor("alice", USDC=1000, WETH=10))}
    for p in protocols:
        b.add_protocol(p)
    for g in generators:
        b.add_tx_generator(g)
    return b.build(), handles


RUNS = {
    "next": next,
    "run": lambda sim: sim.run(),
    "run_with_gil": lambda sim: sim.run_with_gil(),
    "run_to_dict": lambda sim: sim.run_to_dict(),
}


@pytest.mark.parametrize("how", RUNS)
@pytest.mark.parametrize("raised", base_exceptions(), ids=lambda e: type(e).__name__)
def test_a_generators_base_exception_propagates_unchanged_and_the_run_goes_on(how, raised):
    def once(clock):
        raise raised

    generator = Scripted([([], 3), once])
    sim, _ = simulator_with(generators=[generator])
    with pytest.raises(BaseException) as info:
        RUNS[how](sim)
        RUNS[how](sim)  # `next` stops at the first observation, block 0
    assert info.value is raised
    assert len(generator.calls) == 2
    # The failed generator runs again at the same block; the run ends normally.
    assert [o.block for o in sim][-1] == 20
    assert generator.calls[2] == generator.calls[1]


@pytest.mark.parametrize("raised", base_exceptions(), ids=lambda e: type(e).__name__)
def test_a_protocols_base_exception_skips_its_transaction_and_stops_the_run_after_the_block(raised):
    class Raising(Recorder):
        def execute_tx(self, clock, state, tx):
            super().execute_tx(clock, state, tx)
            if len(self.seen) == 1:
                raise raised

    protocol = Raising("py")
    sim, handles = simulator_with(protocols=[protocol], interval=1)
    for _ in range(2):
        handles["alice"].submit_tx(TxRequest.new_random("py", "alice", None))
    with pytest.raises(BaseException) as info:
        sim.run()
    assert info.value is raised
    # Both requests of block 0 ran (the first one undone); the run stopped before block 1.
    assert [block for block, _, _ in protocol.seen] == [0, 0]
    assert json.loads(sim.to_json())["inner"]["current_block"] == 1
    sim.run()
    assert json.loads(sim.to_json())["inner"]["current_block"] == 21


# Every piece of user code a step runs, raising once at block 1 through `trap`: `TRAP` names the
# piece and what it raises. The simulation pays 1 USDC from alice to bob per request through a
# Python protocol (observable: how many payments it made), driven by a Python generator that is also
# a metric consumer and an observable (the block it observed).
TRAP = {}
CALLS = []  # (where, block) of every call of the user code, in order


def trap(where, block):
    CALLS.append((where, block))
    if TRAP.get("where") == where and block == 1:
        raised = TRAP.pop("raised")
        ctrl_c = TRAP.pop("ctrl_c", False)
        TRAP.clear()
        if ctrl_c:
            signal.raise_signal(signal.SIGINT)  # held for the block boundary
        raise raised


def description(name, metric):
    return json.dumps({"name": name, "components": [], "protocol_metrics": [{"symbol": metric}],
                       "actor_metrics": []})


class Payments:
    def __init__(self):
        self.paid = 0

    def id(self):
        return "pp"

    def build_tx_payload(self, source, sender, payload):
        return TxRequest("pp", source, sender, payload)

    def execute_tx(self, clock, state, tx):
        payer, payee = state.actor_name_to_addr("alice"), state.actor_name_to_addr("bob")
        paying, paid = state.get_wallet(payer), state.get_wallet(payee)
        paying.transfer_from("USDC", 10**6)
        paid.transfer_to("USDC", 10**6)
        state.insert_wallet(payer, paying)
        state.insert_wallet(payee, paid)
        trap("execute_tx", clock.current_block())  # the payment is undone
        self.paid += 1

    def register(self, registration):
        registration.add_json_protocol(description("pp", "paid"), "pp", [])

    def describe(self, registry):
        self.metric = registry.str_to_metric("pp.paid")
        return kelvara.ObservableDescription(["pp"], [], [])

    def observe(self, requested, clock, state):
        trap("protocol observe", clock.current_block())
        return {self.metric: self.paid}


class RequestRead:
    """A request read by its attributes: its payload is user code."""

    def __init__(self, block, sender):
        self.protocol, self.source, self.sender, self.order, self.block = "pp", "gen", sender, 0.0, block

    @property
    def payload(self):
        trap("request read", self.block)
        return None


class Args(collections.abc.Mapping):
    """A dict payload's arguments as a mapping of the user's: reading them is user code."""

    def __init__(self, block):
        self.block = block

    def __getitem__(self, key):
        return {"amount": 1}[key]

    def __iter__(self):
        trap("payload conversion", self.block)
        return iter(["amount"])

    def __len__(self):
        return 1


class Payer:
    def __init__(self):
        self.calls = 0

    def id(self):
        return "gen"

    def initialize(self, registry):
        self.wanted = [kelvara.MetricName(registry, text) for text in
                       ("pp.paid", "gen.block", 'alice.all.wallet_holdings:{token="USDC"}')]

    def consume(self, registry, clock):
        trap("consume", clock.current_block())
        return self.wanted, clock.current_block() + 1

    def next(self, clock, state, metrics):
        b = clock.current_block()
        trap("next", b)
        self.calls += 1
        alice = state.actor_name_to_addr("alice")
        return [TxRequest("pp", "gen", alice, None), RequestRead(b, alice),
                TxRequest("pp", "gen", alice, {"name": "pay", "args": Args(b)})], b + 1

    def register(self, registration):
        registration.add_json_protocol(description("gen", "block"), "gen", [])

    def describe(self, registry):
        self.metric = registry.str_to_metric("gen.block")
        return kelvara.ObservableDescription(["gen"], [], [])

    def observe(self, requested, clock, state):
        trap("generator observe", clock.current_block())
        return {self.metric: clock.current_block()}


STEP_CODE = ["next", "consume", "request read", "payload conversion", "execute_tx", "protocol observe",
             "generator observe"]


def paying_simulator(collect_all):
    b = builder(4, 1)
    for name in ("alice", "bob"):
        b.add_actor(actor(name, USDC=1000))
    b.add_protocol(Payments())
    b.add_tx_generator(Payer())
    b.set_collect_all_observables(collect_all)
    return b.build()


def observed(observation):
    return observation.block, observation.time, observation.observables


def as_dict(observations):
    """What run_to_dict gives for these observations."""
    out = {}
    for block, time, values in observations:
        for name, value in values.items():
            entry = out.setdefault(name, {"block_timestamps": [], "values": []})
            entry["block_timestamps"].append(int(time.timestamp()))
            entry["values"].append(float("nan") if value is None else float(value))
    return out


def comparable(series):
    """run_to_dict's series with every value as its text (a NaN equals no NaN)."""
    return {name: (entry["block_timestamps"], [repr(v) for v in entry["values"]]) for name, entry in series.items()}


@functools.cache
def uninterrupted(where, collect_all):
    """The observations and final snapshot of the run whose user code fails at the same place with
    an Exception: an interrupt is that failure, raised to the caller as itself."""
    sim = paying_simulator(collect_all)
    TRAP.update(where=where, raised=ValueError("refused once"))
    out = []
    for _ in range(20):
        try:
            out.append(observed(next(sim)))
        except StopIteration:
            break
        except Exception:  # a failure of a generator or an observable: the next call takes the block up
            pass
    assert not TRAP, "the trap was never reached"
    return out, sim.to_json()


@pytest.mark.parametrize("collect_all", [True, False], ids=["all metrics", "consumed metrics"])
@pytest.mark.parametrize("how", RUNS)
@pytest.mark.parametrize("raised", base_exceptions(), ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("where", STEP_CODE)
def test_an_interrupt_from_user_code_loses_no_block_and_hands_none_twice(where, raised, how, collect_all):
    expected, final = uninterrupted(where, collect_all)
    assert [block for block, _, _ in expected] == [0, 1, 2, 3, 4]
    sim = paying_simulator(collect_all)
    TRAP.update(where=where, raised=raised)
    handed = []
    with pytest.raises(BaseException) as info:
        while True:
            CALLS.clear()
            result = RUNS[how](sim)
            if how != "next":
                break
            handed.append(observed(result))
    assert info.value is raised
    assert not TRAP
    # The call ends at once; a protocol's only ends its transaction, and the block goes on.
    if where != "execute_tx":
        assert CALLS[-1] == (where, 1)
    # The block it came in is either over, its observation kept, or run again: whichever, the
    # following calls hand it over first, and then the rest, as a run that was never stopped.
    if how == "run_to_dict":
        assert comparable(sim.run_to_dict()) == comparable(as_dict(expected[1:]))
    else:
        handed += [observed(o) for o in sim]
        assert handed == (expected if how == "next" else expected[1:])
    assert sim.to_json() == final


def test_exceptions_keep_their_wrapping_in_the_modules_errors():
    def boom(clock):
        raise ValueError("generator failed")

    sim, _ = simulator_with(generators=[Scripted([boom])])
    with pytest.raises(Exception) as info:
        sim.run()
    assert type(info.value).__name__ == "SimulatorError" and "ValueError: generator failed" in str(info.value)


@pytest.mark.parametrize("raised", base_exceptions(), ids=lambda e: type(e).__name__)
def test_a_base_exception_while_adding_a_python_object_propagates_unchanged(raised):
    class BadId(Recorder):
        def id(self):
            raise raised

    with pytest.raises(BaseException) as info:
        builder().add_protocol(BadId())
    assert info.value is raised

    class BadGeneratorId(Scripted):
        def id(self):
            raise raised

    with pytest.raises(BaseException) as info:
        builder().add_tx_generator(BadGeneratorId([]))
    assert info.value is raised


# ---- interrupts while a simulator with Python objects is saved or read ---------------------------

def saved_market():
    """A simulator with a Python protocol and generator, and a Python payload pending, run 3 blocks."""
    sim, handles = simulator_with(generators=[Scripted([([], 1)] * 3)], protocols=[Recorder("py")], interval=1)
    for _ in range(3):
        next(sim)
    handles["alice"].submit_tx(TxRequest.new_random("py", "alice", ["pending", 1]))
    return sim


class RaisingFinder:
    """Imports of `name` raise `raised`, as a Ctrl-C does when it comes while the module is imported."""

    def __init__(self, name, raised):
        self.name, self.raised = name, raised

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            raise self.raised
        return None


@pytest.mark.parametrize("call", ["to_json", "from_json"])
@pytest.mark.parametrize("raised", base_exceptions(), ids=lambda e: type(e).__name__)
def test_a_base_exception_while_dill_is_imported_for_a_snapshot_propagates_unchanged(call, raised, monkeypatch):
    sim = saved_market()
    text = sim.to_json()
    for name in [m for m in sys.modules if m == "dill" or m.startswith("dill.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setattr(sys, "meta_path", [RaisingFinder("dill", raised), *sys.meta_path])
    with pytest.raises(BaseException) as info:
        sim.to_json() if call == "to_json" else kelvara.Simulator.from_json(text)
    assert info.value is raised


class SwallowingFinder(RaisingFinder):
    """Imports of `name` fail as a module that catches everything while it is imported does when a
    Ctrl-C comes: with an ImportError raised while the interrupt is handled."""

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            try:
                raise self.raised
            except BaseException:
                raise ModuleNotFoundError("No module named 'version'", name="version")
        return None


@pytest.mark.parametrize("call", ["to_json", "from_json"])
def test_an_interrupt_an_import_turned_into_an_import_error_stays_the_interrupt(call, monkeypatch):
    sim = saved_market()
    text = sim.to_json()
    for name in [m for m in sys.modules if m == "dill" or m.startswith("dill.")]:
        monkeypatch.delitem(sys.modules, name)
    raised = KeyboardInterrupt()
    monkeypatch.setattr(sys, "meta_path", [SwallowingFinder("dill", raised), *sys.meta_path])
    with pytest.raises(KeyboardInterrupt) as info:
        sim.to_json() if call == "to_json" else kelvara.Simulator.from_json(text)
    assert info.value is raised


class SubmoduleInterrupt:
    """The first import of `name` raises `raised` when the module is looked for: an import of its
    package that a Ctrl-C cuts short after the submodules before it are finished."""

    def __init__(self, name, raised):
        self.name, self.raised, self.fired = name, raised, False

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name and not self.fired:
            self.fired = True
            raise self.raised
        return None


@pytest.mark.parametrize("call", ["to_json", "from_json"])
@pytest.mark.parametrize("submodule", ["dill._dill", "dill.session", "dill.settings", "dill.objtypes"])
def test_an_import_of_dill_cut_short_is_made_afresh_by_the_next_snapshot(call, submodule, monkeypatch):
    sim = saved_market()
    text = sim.to_json()
    for name in [m for m in sys.modules if m == "dill" or m.startswith("dill.")]:
        monkeypatch.delitem(sys.modules, name)
    raised = KeyboardInterrupt()
    monkeypatch.setattr(sys, "meta_path", [SubmoduleInterrupt(submodule, raised), *sys.meta_path])
    snapshot = sim.to_json if call == "to_json" else lambda: kelvara.Simulator.from_json(text)
    with pytest.raises(KeyboardInterrupt) as info:
        snapshot()
    assert info.value is raised
    assert "dill" not in sys.modules and not [m for m in sys.modules if m.startswith("dill.")]
    snapshot()
    assert kelvara.Simulator.from_json(sim.to_json()).to_json() == text


# ---- a Ctrl-C held while the module's call runs code that raises an interrupt of its own ----------

# A child process whose code WHERE (one of STEP_CODE, or the first import of dill for a snapshot)
# sends its own process Ctrl-C and then raises an interrupt of its own, once, on each road (each
# way to step, or to_json and from_json) for each kind of interrupt, under Python's SIGINT handler
# and under one of the program's own that records its call and raises KeyboardInterrupt as Python's
# does. (It imports this module for its simulations.) For each case it prints what it saw, in
# order: the handler's calls, what the call raised, that the statements after the caller's `except`
# ran, anything raised after it, and whether the program's next use of the simulator went through.
ONE_INTERRUPT_CHILD = textwrap.dedent("""
    import collections, json, signal, sys
    import kelvara
    import test_interrupt as t

    where = sys.argv[1]
    seen = []

    def own_handler(signum, frame):
        seen.append("handler")
        raise KeyboardInterrupt("from the handler")

    class SignallingFinder(t.SubmoduleInterrupt):
        def find_spec(self, fullname, path=None, target=None):
            if fullname == self.name and not self.fired:
                signal.raise_signal(signal.SIGINT)  # held while dill is imported
            return super().find_spec(fullname, path, target)

    def step_cases(raised):
        for how in t.RUNS:
            sim = t.paying_simulator(True)
            t.TRAP.update(where=where, raised=raised, ctrl_c=True)

            def call(how=how, sim=sim):
                for _ in range(20):
                    t.RUNS[how](sim)

            yield how, call, lambda sim=sim: collections.deque(sim, maxlen=0)

    def snapshot_cases(raised):
        sim = t.saved_market()
        text = sim.to_json()
        for name, call in {"to_json": sim.to_json, "from_json": lambda: kelvara.Simulator.from_json(text)}.items():
            for module in [m for m in sys.modules if m == "dill" or m.startswith("dill.")]:
                del sys.modules[module]
            sys.meta_path.insert(0, SignallingFinder("dill", raised))
            yield name, call, call

    out = {}
    for handler_name, handler in {"python's": signal.default_int_handler, "own": own_handler}.items():
        signal.signal(signal.SIGINT, handler)
        for raised in t.base_exceptions():
            for name, call, rest in (snapshot_cases if where == "dill import" else step_cases)(raised):
                seen.clear()
                try:
                    try:
                        call()
                        seen.append("nothing raised")
                    except BaseException as e:
                        seen.append("the code's own" if e is raised else "raised " + repr(e))
                        # Calls and jumps back: a signal handed to Python is raised at the first.
                        for _ in range(1000):
                            len(seen)
                        seen.append("after")
                    rest()
                    seen.append("went on")
                except BaseException as e:
                    seen.append("then " + repr(e))
                out[f"{handler_name} {name} {type(raised).__name__}"] = list(seen)
    print(json.dumps(out))
""")


@pytest.mark.parametrize("where", STEP_CODE + ["dill import"])
def test_a_ctrl_c_held_while_code_raises_an_interrupt_of_its_own_gives_the_call_that_interrupt_alone(where):
    """The Ctrl-C is taken by the interrupt the call raises: the program's handler runs before the
    call returns (a KeyboardInterrupt it raises gives way), and nothing is raised after the call."""
    proc = subprocess.run([sys.executable, "-c", ONE_INTERRUPT_CHILD, where], capture_output=True, text=True,
                          env=child_env(), timeout=120, preexec_fn=ignore_sigint)
    assert proc.returncode == 0, proc.stderr[-4000:]
    cases = json.loads(proc.stdout.splitlines()[-1])
    roads = 2 if where == "dill import" else len(RUNS)
    assert len(cases) == 2 * roads * len(base_exceptions())
    expected = {"python's": ["the code's own", "after", "went on"],
                "own": ["handler", "the code's own", "after", "went on"]}
    wrong = {case: seen for case, seen in cases.items() if seen != expected[case.split(" ")[0]]}
    assert not wrong


# A child process that saves and reads back a simulator with a Python protocol, generator and
# payload while a timer thread sends it Ctrl-C after the given delay (none: "never"): "save" saves
# first (the save imports dill), "read" first reads a snapshot from stdin (the read imports dill),
# then saves the result. It prints what came of the round trip ("ok" or the exception's class and
# text), on a line of its own how long the round trip took when uninterrupted, and on a third what
# came of a second round trip made after it (dill imported afresh when the first import was cut
# short).
SNAPSHOT_CHILD = textwrap.dedent("""
    import os, signal, sys, time
    import kelvara
    from kelvara import TxRequest
    from sim_support import Recorder, Scripted, actor, builder, wait_for_ctrl_c

    signal.signal(signal.SIGINT, signal.default_int_handler)
    mode, delay = sys.argv[1], sys.argv[2]
    if mode == "read":
        text = sys.stdin.read()
    else:
        b = builder(20, 1)
        alice = b.add_actor(actor("alice", USDC=1000))
        b.add_protocol(Recorder("py"))
        b.add_tx_generator(Scripted([([], 1)] * 3))
        sim = b.build()
        for _ in range(3):
            next(sim)
        alice.submit_tx(TxRequest.new_random("py", "alice", ["pending", 1]))
    outcome = "ok"
    try:
        if delay != "never":
            print("ready", flush=True)  # the test sends Ctrl-C `delay` seconds after this line
        started = time.perf_counter()
        if mode == "read":
            kelvara.Simulator.from_json(text).to_json()
        else:
            kelvara.Simulator.from_json(sim.to_json())
        took = time.perf_counter() - started
        if delay != "never":
            wait_for_ctrl_c(60)  # a Ctrl-C that comes after the round trip is raised here
    except BaseException as e:
        outcome, took = f"{type(e).__name__}: {e}".replace("\\n", " "), None
    print(outcome)
    print(took)
    try:
        kelvara.Simulator.from_json(kelvara.Simulator.from_json(text).to_json() if mode == "read" else sim.to_json())
        print("ok")
    except BaseException as e:
        print(f"{type(e).__name__}: {e}".replace("\\n", " "))
""")


def snapshot_round_trip(mode, delay, text):
    """SNAPSHOT_CHILD's output for one round trip, sent Ctrl-C `delay` seconds after it says "ready"
    (never with "never"). The Ctrl-C comes from here, not from a thread of the child: in the
    interpreter, a signal that a thread other than the main one receives may reach the main thread
    late, after the statement it came during."""
    env = child_env()
    child = subprocess.Popen([sys.executable, "-c", SNAPSHOT_CHILD, mode, str(delay)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                             preexec_fn=ignore_sigint)
    try:
        child.stdin.write(text if mode == "read" else "")
        child.stdin.close()
        child.stdin = None  # all written: communicate below only reads
        if delay != "never":
            assert child.stdout.readline() == "ready\n", child.stderr.read()[-4000:]
            time.sleep(delay)
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == 0, err[-4000:]
    return out.splitlines()


def snapshot_round_trips(runs, text):
    """Runs the child once for each (mode, delay) of `runs`, four at a time; their outputs."""
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        return list(pool.map(lambda run: snapshot_round_trip(*run, text), runs))


def test_ctrl_c_during_snapshot_round_trips_raises_keyboard_interrupt_never_a_json_error():
    text = saved_market().to_json()
    # How long a fresh process's first round trip takes each way (importing dill is most of it),
    # timed by children that are never interrupted: the Ctrl-Cs below come at moments spread over it.
    spans = {}
    for mode, (outcome, took, _) in zip(["save", "read"], snapshot_round_trips([("save", "never"), ("read", "never")], text)):
        assert outcome == "ok"
        spans[mode] = float(took)
    runs = [(mode, spans[mode] * 1.25 * n / 20) for n in range(20) for mode in ("save", "read")]
    results = snapshot_round_trips(runs, text)
    outcomes = [outcome for outcome, _, _ in results]
    assert len(outcomes) == 40
    kinds = collections.Counter(o if o == "ok" else o.split(":")[0] for o in outcomes)
    assert set(kinds) <= {"ok", "KeyboardInterrupt"}, (kinds, outcomes)
    # An import of dill that a Ctrl-C cut short leaves nothing half-made: the next snapshot imports it
    # afresh and works.
    assert [after for _, _, after in results] == ["ok"] * 40, results


class RaisingReduce:
    """An attribute that cannot be pickled: pickling it raises `raised`."""

    def __init__(self, raised):
        self.raised = raised

    def __reduce__(self):
        raise self.raised


class Account(kelvara.Wallet):
    pass


class Position(kelvara.TokenMetadata):
    pass


def wallet_with_attribute(value):
    wallet = Account({"USDC": 1}, {"USDC": kelvara.TokenMetadata("USD Coin", "USDC", 6)}, [], "a")
    wallet.note = value
    return wallet


def wallet_with_metadata_attribute(value):
    position = Position("USD Coin", "USDC", 6)
    position.note = value
    return kelvara.Wallet({"USDC": 1}, {"USDC": position}, [], "a")


@pytest.mark.parametrize("make", [wallet_with_attribute, wallet_with_metadata_attribute])
@pytest.mark.parametrize("raised", base_exceptions(), ids=lambda e: type(e).__name__)
def test_a_base_exception_while_a_wallet_is_pickled_for_the_shared_state_propagates_unchanged(make, raised):
    caught = []

    class Inserting(Recorder):
        def execute_tx(self, clock, state, tx):
            try:
                state.insert_wallet("0x" + "22" * 20, make(RaisingReduce(raised)))
            except BaseException as e:  # noqa: B036 - what the insert raised is the subject
                caught.append(e)

    sim, handles = simulator_with(protocols=[Inserting("py")], interval=1)
    handles["alice"].submit_tx(TxRequest.new_random("py", "alice", None))
    sim.run()
    assert caught == [raised] and caught[0] is raised


THREADS_CHILD = textwrap.dedent("""
    import os, sys, threading
    import kelvara
    kelvara.Simulator.from_json(sys.stdin.read()).to_json()  # starts the process-wide workers
    python_threads = {t.native_id for t in threading.enumerate()}
    for tid in os.listdir("/proc/self/task"):
        if int(tid) in python_threads:
            continue
        status = open(f"/proc/self/task/{tid}/status").read()
        print(next(line.split()[1] for line in status.splitlines() if line.startswith("SigBlk:")))
""")


def test_the_module_s_own_threads_leave_ctrl_c_to_the_interpreter_s_thread():
    """A Ctrl-C taken by one of the module's worker threads would reach the interpreter only when it
    next runs Python code: a main thread asleep (time.sleep, a lock) would sleep on. Every thread the
    module starts blocks SIGINT, so the kernel hands it to the interpreter's thread. (In a process of
    its own: other tests' peers run threads of other libraries here.)"""
    env = child_env()
    done = subprocess.run([sys.executable, "-c", THREADS_CHILD], input=saved_market().to_json(), text=True,
                          capture_output=True, timeout=120, env=env, preexec_fn=ignore_sigint)
    assert done.returncode == 0, done.stderr[-4000:]
    masks = [int(line, 16) for line in done.stdout.split()]
    assert masks, "no thread of the module's own"
    assert all(mask & (1 << (signal.SIGINT - 1)) for mask in masks), masks
