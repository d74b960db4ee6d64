"""Python objects as protocols and generators: binding, the calls the engine makes into them, what
their results must be, failures (a failed transaction is undone), and views kept past their call."""

import gc
import os
import subprocess
import sys
import textwrap
import weakref

import pytest

import kelvara
from kelvara import MetricName, TxRequest
from sim_support import Recorder, Scripted, actor, builder, raises_kelvara

HERE = os.path.dirname(__file__)
ADDRESS = "0x" + "12" * 20


def simulate(protocols=(), generators=(), actors=("alice",), blocks=10, interval=5, requests=()):
    b = builder(blocks, interval)
    handles = {name: b.add_actor(actor(name, USDC=100)) for name in actors}
    for p in protocols:
        b.add_protocol(p)
    for g in generators:
        b.add_tx_generator(g)
    sim = b.build()
    for name, payload in requests:
        handles[name].submit_tx(TxRequest.new_random(protocols[0].name if protocols else "py", name, payload))
    return sim, handles


# ---- binding -----------------------------------------------------------------------------------------------

class NoExecute:
    id = "x"

    def build_tx_payload(self):
        pass


class IdAttribute:
    id = "x"
    build_tx_payload = execute_tx = lambda *a: None  # noqa: E731


class IdReturns:
    def __init__(self, value):
        self.value = value

    def id(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value

    def build_tx_payload(self, *a):
        pass

    def execute_tx(self, *a):
        pass

    def next(self, *a):
        return [], None


@pytest.mark.parametrize("obj, add, error, message", [
    (NoExecute(), "add_protocol", "BindingError", r"^Error binding: AttributeError: .*'execute_tx'"),
    (IdAttribute(), "add_protocol", "AttrNotCallableError", r"^Error binding impl: id attr is not callable$"),
    (IdReturns(7), "add_protocol", "SimulatorBuildError", r"^Error when building simulator: "),
    (IdReturns("0x1234"), "add_protocol", "SimulatorBuildError", r"should be a valid crypto address"),
    (IdReturns(KeyError("no id")), "add_protocol", "StackBindingError",
     r"^Error binding: KeyError: 'no id'\nTraceback \(most recent call last\):\n.*in id\n"),
    (IdReturns(ADDRESS), "add_tx_generator", "SimulatorBuildError", r"^Error when building simulator: "),
    (object(), "add_tx_generator", "BindingError", r"'next'"),
])
def test_binding_refusals(obj, add, error, message):
    b = builder()
    with raises_kelvara(error, message):
        getattr(b, add)(obj)
    b.build()  # the builder is untouched


def test_binding_reads_the_id_once_and_keeps_the_object():
    by_address = Recorder(ADDRESS)
    plain = Recorder("plain")
    sim, handles = simulate(protocols=[by_address, plain], blocks=10, interval=1)
    handles["alice"].submit_tx(TxRequest.new_random(ADDRESS.upper().replace("0X", "0x"), "alice", None))
    sim.run()
    assert (by_address.id_calls, plain.id_calls) == (1, 1)
    assert len(by_address.seen) == 1
    assert sim.get_py_protocol(ADDRESS) is by_address


# ---- protocols ------------------------------------------------------------------------------------------------

def test_execute_tx_receives_the_request_as_python_values():
    marker = object()
    py = Recorder()
    sim, h = simulate(protocols=[py])
    lower = TxRequest.new_random("py", "alice", None).sender.lower()
    for payload in ([1, 2], None, marker, {"name": "act", "args": {"b": [True, None], "a": 2**64 - 1}, "extra": 0}):
        h["alice"].submit_tx(TxRequest("py", "alice", lower, payload))
    next(sim)
    assert [p for _, _, p in py.seen] == [[1, 2], None, marker, {"name": "act", "args": {"b": [True, None], "a": 2**64 - 1}}]
    assert py.seen[2][2] is marker
    assert list(py.seen[3][2]["args"]) == ["b", "a"], "the arguments keep their order"
    assert py.seen[0][1] == TxRequest.new_random("py", "alice", None).sender  # checksummed form


def test_failed_transaction_is_undone_and_its_traceback_logged():
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {HERE!r})
        import kelvara
        from kelvara import TxRequest
        from sim_support import actor, builder
        kelvara.activate_log()

        class Pays:
            name = "py"
            def id(self): return "py"
            def build_tx_payload(self, *a): pass
            def execute_tx(self, clock, state, tx):
                wallet = state.get_wallet(tx.sender)
                wallet.transfer_to("USDC", 5)
                state.insert_wallet(tx.sender, wallet)
                if tx.payload == "fail":
                    raise ValueError("refused after paying")

        b = builder(blocks=3, interval=1)
        b.add_protocol(Pays())
        h = b.add_actor(actor("alice", USDC=100))
        sim = b.build()
        usdc = 'alice.all.wallet_holdings:{{token="USDC"}}'
        h.submit_txs([TxRequest.new_random("py", "alice", p) for p in ("ok", "fail", "ok")])
        print("holdings", next(sim).observables[usdc])
        h.submit_tx(TxRequest.new_random("py", "alice", "fail"))
        print("holdings", next(sim).observables[usdc])
        h.submit_tx(TxRequest.new_random("py", "alice", {{"name": "x", "args": {{"b": [True, None], "a": 1.5}}}}))
        print("holdings", next(sim).observables[usdc])
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "KELVARA_LOG": "simulator::simulator=warn", "NO_COLOR": "1"})
    assert proc.returncode == 0, proc.stderr
    holdings = [line for line in proc.stdout.splitlines() if line.startswith("holdings")]
    # transfer_to counts raw units (USDC has 6 decimals): two payments of 5 succeed, the failed one is undone
    assert holdings == ["holdings 100.00001", "holdings 100.00001", "holdings 100.000015"]
    out = proc.stdout
    assert out.count("Error binding: ValueError: refused after paying") == 2
    assert "Traceback (most recent call last):" in out and "in execute_tx" in out


def test_kept_views_are_refused_after_their_call():
    kept = {}

    class Keeps(Recorder):
        def execute_tx(self, clock, state, tx):
            kept["state"], kept["clock"] = state, clock
            state.list_wallets()  # usable during the call

    class KeepsGen(Scripted):
        def next(self, clock, state, metrics):
            kept["gen_state"] = state
            return [], None

    sim, h = simulate(protocols=[Keeps()], generators=[KeepsGen([])], requests=[("alice", None)])
    next(sim)
    for view in (lambda: kept["state"].list_wallets(), lambda: kept["clock"].current_time(),
                 lambda: kept["gen_state"].list_wallets()):
        with pytest.raises(BaseException) as info:
            view()
        assert type(info.value).__module__ == "kelvara"
    assert kept["clock"].current_block() == 0, "the block number is a copy"


def test_objects_kept_from_one_call_are_not_those_of_a_later_call():
    """Calls that keep some of their objects (or a view made from one) mix with calls that keep none
    and scribble on theirs: each call sees its own values and live views, and whatever was kept
    keeps the values of its own call while its views are refused."""
    seen, kept = [], []

    class Keeps(Recorder):
        def execute_tx(self, clock, state, tx):
            i = len(seen)
            seen.append((clock.current_block(), tx.source, tx.sender, tx.order, tx.payload))
            assert state.list_wallets() and clock.current_time() is not None
            assert clock.simulation_time().start_block() == 0
            keep = {"tx": tx} if i % 2 else {}
            if i % 3 == 0:
                keep["clock"] = clock
            if i % 4 == 1:
                keep["state"] = state
            if i % 5 == 2:
                keep["span"] = clock.simulation_time()
            kept.append((i, keep))
            tx.source, tx.order, tx.payload = "scribbled", -1.0, "scribbled"

    generator_kept = []

    class KeepsGen(Scripted):
        def next(self, clock, state, metrics):
            block = clock.current_block()
            assert state.list_wallets() and clock.current_time() is not None
            generator_kept.append((block, {"clock": clock} if block % 2 else {"state": state, "metrics": metrics}))
            return [], block + 1

    sim, h = simulate(protocols=[Keeps()], generators=[KeepsGen([])], blocks=3, interval=1)
    sender = TxRequest.new_random("py", "alice", None).sender
    expected = []
    for block in range(3):
        requests = [TxRequest.new_with_order("py", "alice", sender, float(k), ("payload", block, k)) for k in range(4)]
        h["alice"].submit_txs(requests)
        expected += [(block, "alice", sender, float(k), ("payload", block, k)) for k in range(4)]
        next(sim)
    assert seen == expected
    assert [block for block, _ in generator_kept] == [0, 1, 2]
    for block, keep in generator_kept:
        if "clock" in keep:
            assert keep["clock"].current_block() == block
    kept += [(None, keep) for _, keep in generator_kept]
    for i, keep in kept:
        if "tx" in keep:
            assert (keep["tx"].source, keep["tx"].order, keep["tx"].payload) == ("scribbled", -1.0, "scribbled")
        if "clock" in keep and i is not None:
            assert keep["clock"].current_block() == expected[i][0]
        for view in (lambda: keep["clock"].current_time(), lambda: keep["state"].list_wallets(),
                     lambda: keep["span"].start_block()):
            try:
                view()
            except KeyError:
                continue  # not kept from this call
            except BaseException as e:  # noqa: B036
                assert type(e).__module__ == "kelvara", repr(e)
            else:
                pytest.fail(f"a view kept from a call is still usable: {keep}")


# ---- generators -------------------------------------------------------------------------------------------------

def req(payload, protocol="py"):
    return TxRequest.new_random(protocol, "alice", payload)


@pytest.mark.parametrize("result, message", [
    ([req(1)], r"Error binding: TypeError: .*'tuple'"),
    (([req(1)], None, 3), r"expected tuple of length 2, but got tuple of length 3"),
    (("abc", None), r"a str is not accepted where a sequence is expected"),
    (([req(1)], -1), r"Error binding: OverflowError"),
    (([req(1)], "7"), r"Error binding: TypeError"),
    (([req(1), object()], None), r"Error binding: AttributeError"),
    (([req(1), req(2, protocol="1bad")], None), r"Generic error: "),
])
def test_generator_results_that_are_refused(result, message):
    py = Recorder()
    gen = Scripted([result])
    sim, _ = simulate(protocols=[py], generators=[gen])
    with raises_kelvara("SimulatorError", message):
        next(sim)
    assert py.seen == [], "nothing of a refused result is executed"


def test_generator_requests_in_list_order_and_next_block():
    py = Recorder()
    gen = Scripted([([req("a"), req("b")], 3), ([req("c")], None)])
    sim, _ = simulate(protocols=[py], generators=[gen], actors=(), blocks=6, interval=6)
    sim.run()
    assert [(block, payload) for block, _, payload in py.seen] == [(0, "a"), (0, "b"), (3, "c")]
    assert gen.calls[:2] == [0, 3]


def test_a_generator_asking_for_its_own_block_for_ever_fails_the_run():
    """A hint equal to the block processes it again, at most 1,000 times in a row; then the run fails
    naming the generator. Run in its own process with a time limit: without the bound it never ends."""
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {HERE!r})
        from sim_support import Scripted, builder

        class Stuck(Scripted):
            def next(self, clock, state, metrics):
                self.calls.append(clock.current_block())
                return [], clock.current_block()

        stuck = Stuck([], name="stuck")
        b = builder(5, int(sys.argv[1]))
        b.add_tx_generator(stuck)
        try:
            b.build().run_to_dict()
        except Exception as e:
            print(type(e).__name__, len(stuck.calls), set(stuck.calls))
            print(e)
    """)
    for interval in ("0", "1"):
        proc = subprocess.run([sys.executable, "-c", code, interval], capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.splitlines() == [
            "SimulatorRunError 1000 {0}",
            'Error when running simulator: Block 0 was processed 1000 times in a row: generator "stuck" keeps asking '
            "for the block it is in",
        ], proc.stdout


def test_consumer_names_metrics_and_receives_their_values():
    class Consumer(Scripted):
        initialized = 0
        received = []

        def initialize(self, registry):
            self.initialized += 1
            self.metric = MetricName(registry, 'alice.all.wallet_holdings:{token="USDC"}')

        def consume(self, registry, clock):
            same = MetricName(registry, 'alice.all.wallet_holdings:{token="USDC"}')
            return [self.metric, same], clock.current_block() + 1

        def next(self, clock, state, metrics):
            self.received.append((clock.current_block(), metrics.get(self.metric)))
            return [], clock.current_block() + 1

    class InitializeOnly(Scripted):
        def initialize(self, registry):
            raise AssertionError("never called: not a consumer without consume")

    consumer = Consumer([], name="consumer")
    sim, _ = simulate(generators=[consumer, InitializeOnly([], name="other")], blocks=3, interval=0)
    sim.run()
    assert consumer.initialized == 1
    assert [block for block, _ in consumer.received] == [0, 1, 2, 3]
    assert all(value == 100 for _, value in consumer.received[1:])


def test_consumer_receives_what_it_names_at_each_block():
    # The named fields change from block to block (added, dropped, reordered, repeated, none): each
    # block's values are those of that block's names, whatever the previous block named.
    schedule = [["a"], ["a", "b"], ["a", "b"], ["b", "a"], ["b"], [], ["a"], ["a", "a"], ["b", "a", "b"]]

    class Consumer(Scripted):
        received = []

        def initialize(self, registry):
            self.names = {"a": MetricName(registry, 'alice.all.wallet_holdings:{token="USDC"}'),
                          "b": MetricName(registry, 'bob.all.wallet_holdings:{token="USDC"}')}

        def consume(self, registry, clock):
            return [self.names[who] for who in schedule[clock.current_block()]], clock.current_block() + 1

        def next(self, clock, state, metrics):
            self.received.append(sorted(who for who, name in self.names.items() if metrics.get(name) is not None))
            return [], clock.current_block() + 1

    consumer = Consumer([], name="consumer")
    sim, _ = simulate(generators=[consumer], actors=("alice", "bob"), blocks=len(schedule) - 1, interval=0)
    sim.run()
    assert consumer.received == [sorted(set(names)) for names in schedule]


def test_initialize_or_consume_failures():
    class Fails(Scripted):
        def __init__(self, where):
            super().__init__([])
            self.where = where

        def initialize(self, registry):
            if self.where == "initialize":
                raise ValueError("initialize failed")

        def consume(self, registry, clock):
            if self.where == "consume":
                return "not a pair"
            return [], None

    b = builder()
    b.add_tx_generator(Fails("initialize"))
    with raises_kelvara("SimulatorBuildError", r"initialize failed"):
        b.build()
    sim, _ = simulate(generators=[Fails("consume")])
    with raises_kelvara("SimulatorError", r"'tuple'"):
        next(sim)


def test_adapters_give_each_builder_its_own_pool():
    from sim_support import POOL_CONFIG, environment
    time, shared = environment()
    pool, generators = kelvara.implementations.UniswapV3NativeFactory().build("pool", time, shared, POOL_CONFIG)
    assert generators == []
    sims = []
    for _ in range(2):
        b = builder()
        b.add_protocol(pool)
        b.add_protocols([pool])
        with raises_kelvara("SimulatorBuildError", r"Protocol pool already exists"):
            b.build()
        b2 = builder()
        b2.add_protocol(pool)
        sims.append(b2.build())
    assert [s.list_protocols() for s in sims] == [["pool"], ["pool"]]


@pytest.mark.parametrize("kind", ["protocol", "generator"])
@pytest.mark.parametrize("holder", ["builder", "simulator"])
def test_cycles_through_bound_objects_are_collected(kind, holder):
    """A bound object referring back to the builder or simulator holding it forms a cycle the cyclic
    collector sees and frees."""
    b = builder()
    obj = Recorder() if kind == "protocol" else Scripted([])
    (b.add_protocol if kind == "protocol" else b.add_tx_generator)(obj)
    obj.back = b if holder == "builder" else b.build()
    gone = weakref.ref(obj)
    del obj, b
    gc.collect()
    assert gone() is None
