"""A simulation on history, end to end: a real Uniswap V3 pool contract runs in pyrevm (positions
minted before the start, then mints, swaps, burns of positions from before the start and collects
during the run); its exchange rates, recorded calls and positions are served under the known-pools
table's UNI/WETH 0.3 % address by the loopback gRPC service, its slot0 and block headers by the HTTPS
JSON-RPC node. The simulation (historical spot prices, a native pool copied at the block before the
start, the replay of the recorded calls) is built with the Python builders and factory, and again
from a YAML backtest_environment: both end on the contract's price, tick, liquidity and every tick's
gross and net liquidity, with each block's spot price bit for bit 10^(d0 − d1)·(q·q). The same run
again with both servers stopped and TARVIX_CACHE_ACTION=Read gives the same observations; a snapshot
taken mid-run reads back and goes on identically.

Each run is its own process: the data-source configuration is loaded once per process.

A test whose package is missing (pyrevm, vyper, eth-abi and eth-utils for the contract; grpcio,
grpcio-tools and trustme for the services) is skipped, except in CI."""

import ctypes
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import textwrap

import pytest

from needs import optional_module

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "evm"))

from peers import market_service  # noqa: E402
from peers.certs import make_certificates  # noqa: E402
from peers.jsonrpc_node import JsonRpcNode, block_object  # noqa: E402

# The contract in an EVM (pyrevm, vyper, eth-abi, eth-utils), and the slot's independent encoder.
univ3_evm = optional_module("the runs on the contract's history", "univ3_evm")
eth_abi = optional_module("the runs on the contract's history", "eth_abi")

POOL = "0x1d42064fc4beb5f8aaf85f4617ae8b3b5b8bd801"  # UNI/WETH 0.3 % in the known-pools table
START, STOP = 10, 20
BEFORE = START - 1
MIN_SQRT_RATIO = 4295128739  # the contract's lowest price, as univ3_evm has it
ORIGIN, BLOCK_SECONDS = 1438269973, 12  # the simulated clock: block 0's time and the block interval

# Positions minted before the start (block, lower, upper, liquidity), then the calls of the run.
EARLY = [(1, -600, 600, 10**21), (2, -1200, 60, 4 * 10**20), (3, 0, 1800, 7 * 10**20), (4, -60, 60, 10**20)]
CALLS = [
    (4, "swap", (True, 10**18, None)),
    (10, "swap", (True, 3 * 10**19, None)),
    (11, "mint", (-300, 900, 2 * 10**20)),
    (12, "burn", (-600, 600, 4 * 10**20)),       # half of a position from before the start
    (13, "collect", (-600, 600, 2**128 - 1, 2**128 - 1)),
    (14, "swap", (False, 5 * 10**19, None)),
    (15, "swap", (True, -10**19, MIN_SQRT_RATIO + 1)),  # exact output
    (15, "mint", (60, 120, 3 * 10**19)),
    (17, "burn", (-1200, 60, 4 * 10**20)),       # a whole position from before the start
    (19, "swap", (False, 2 * 10**19, None)),
]


def make_history():
    """Runs the contract over blocks 0..STOP; what the services serve and what the run must end on."""
    assert (univ3_evm.MIN_SQRT_RATIO, univ3_evm.ORIGIN, univ3_evm.BLOCK_SECONDS) == (MIN_SQRT_RATIO, ORIGIN, BLOCK_SECONDS)
    chain = univ3_evm.Chain(block=0)
    pool = chain.new_pool(3000, 2**96, 10**30)
    ranges = set()
    traces, rates, positions = [], {}, []
    events = sorted([(b, "mint", (lo, hi, amount)) for b, lo, hi, amount in EARLY] + CALLS, key=lambda e: e[0])
    for block in range(0, STOP + 1):
        chain.set_block(block)
        for index, (b, op, args) in enumerate(e for e in events if e[0] == block):
            if op == "mint":
                pool.mint(*args)
                ranges.add(args[:2])
            elif op == "burn":
                pool.burn(*args)
            elif op == "collect":
                pool.collect(*args)
            else:
                pool.swap(*args)
            if block >= START:
                traces.append({"block": block, "index": index, "input": univ3_evm.pool_calldata(chain, op, args).hex()})
        if block == BEFORE:
            positions = [(lo, hi, int(pool.position(lo, hi)["liquidity"])) for lo, hi in sorted(ranges)]
            slot = pool.slot0()
            slot_word = eth_abi.encode(["uint160", "int24", "uint16", "uint16", "uint16", "uint8", "bool"],
                                       [slot["sqrt_price_x96"], slot["tick"], slot["observation_index"],
                                        slot["observation_cardinality"], slot["observation_cardinality_next"],
                                        slot["fee_protocol"], slot["unlocked"]])
        if block >= BEFORE:
            rates[block] = pool.slot0()["sqrt_price_x96"]
    ticks = sorted({t for r in ranges for t in r})
    state = pool.state()
    final = {"sqrt_price_x96": state["sqrt_price_x96"], "tick": state["tick"], "liquidity": state["liquidity"],
             "ticks": {str(t): [pool.tick(t)["liquidity_gross"], pool.tick(t)["liquidity_net"]] for t in ticks}}
    return {"caller": chain.caller, "traces": traces, "rates": rates, "positions": positions,
            "slot0": "0x" + slot_word.hex(), "final": final}


def block_time(n):
    return ORIGIN + BLOCK_SECONDS * n


def serve(history, tls=None):
    running = market_service.start(tls=tls)
    pb = running.service.stubs
    h = running.service.handlers
    h["GetBlocksByNumber"] = lambda r, c: iter([pb.block_pb2.BlockInfo(number=n, timestamp=block_time(n))
                                                for n in range(r.start_block, r.end_block + 1)])
    # The same rates for whichever UNI/WETH pool the pair lookup chooses.
    h["GetExchangeRates"] = lambda r, c: iter([
        pb.uniswap_pb2.ExchangeRate(block_number=n, sqrt_price_x96=v.to_bytes(21, "big").lstrip(b"\0"))
        for n, v in sorted(history["rates"].items())
        if r.start_block <= n and (not r.HasField("end_block") or n <= r.end_block)])
    caller = bytes.fromhex(history["caller"][2:])

    def traces(r, c):
        assert r.contract_address == bytes.fromhex(POOL[2:])
        return iter([pb.trace_pb2.TraceRow(block_number=t["block"], tx_index=t["index"], address_from=caller,
                                           input=bytes.fromhex(t["input"]))
                     for t in history["traces"] if r.start_block <= t["block"] <= r.end_block])

    h["GetTraces"] = traces

    def positions(r, c):
        assert r.pool_address == bytes.fromhex(POOL[2:]) and r.block_number == BEFORE
        return pb.uniswap_pb2.GetPoolPositionsResponse(positions=[
            pb.uniswap_pb2.SelectedPoolPosition(tick_lower=lo, tick_upper=hi,
                                                liquidity=amount.to_bytes(16, "big").lstrip(b"\0"), owner=caller)
            for lo, hi, amount in history["positions"]])

    h["GetPoolPositions"] = positions
    return running


RUN = textwrap.dedent("""
    import json, sys
    import kelvara
    from kelvara import ActorBuilder, SharedStateBuilder, SimulationTime, Simulator, SimulatorBuilder, SimulatorConfig
    from kelvara import SpotOracleBuilder

    mode, start, stop, pool_address, snapshot_at = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
    SPOT = 'common.market_spot:{pair="UNI/WETH"}'

    def with_actor(b):
        lp = ActorBuilder("lp")
        lp.with_balance("WETH", 1)
        b.add_actor(lp)

    if mode == "copy":
        # Only the copy of the pool: its error, or its start.
        time = SimulationTime.block_range(start, stop, False)
        try:
            kelvara.implementations.UniswapV3NativeFactory().build(
                "univ3", time, SharedStateBuilder(SpotOracleBuilder("WETH")), {"Historical": {"address": pool_address}})
            print("RESULT " + json.dumps({"error": None}))
        except Exception as e:
            print("RESULT " + json.dumps({"error": type(e).__name__ + ": " + str(e)}))
        sys.exit(0)
    if mode == "edges":
        # Numeraire UNI: the pool's own pair UNI/WETH is priced reversed.
        time = SimulationTime.block_range(start, stop, False)
        spot = SpotOracleBuilder("UNI")
        spot.add_historical_process("WETH/UNI", time)
        b = SimulatorBuilder(time, SharedStateBuilder(spot))
        with_actor(b)
        b.set_observe_all_interval(100)
        sim = b.build()
        SPOT = 'common.market_spot:{pair="WETH/UNI"}'
    elif mode == "builders":
        time = SimulationTime.block_range(start, stop, False)
        spot = SpotOracleBuilder("WETH")
        spot.add_historical_process("UNI/WETH", time)
        shared = SharedStateBuilder(spot)
        pool, generators = kelvara.implementations.UniswapV3NativeFactory().build(
            "univ3", time, shared, {"Historical": {"address": pool_address}})
        b = SimulatorBuilder(time, shared)
        b.add_protocol(pool)
        b.add_tx_generators(generators)
        with_actor(b)
        b.set_observe_all_interval(1)
        sim = b.build()
    else:
        document = f'''
    version: "1.0.0"
    common:
      block_number_start: {start}
      block_number_end: {stop}
      numeraire: WETH
      block_step_metrics: 1
    backtest_environment:
      protocols_to_replay:
        uniswap_v3:
          pools:
            - pool_name: univ3
              address: "{pool_address}"
    spot:
      spot_list:
        - name: UNI/WETH
          historical: null
    actors:
      - name: lp
        wallet:
          WETH: 1
    '''
        sim = SimulatorConfig.from_yaml(document).build()
    values = []
    snapshot = None
    for step in sim:
        values.append([step.block, str(step.observables.get(SPOT))])
        if step.block == snapshot_at:
            snapshot = sim.to_json()
    state = json.loads(sim.to_json())
    out = {"spots": values, "state": state}
    if snapshot is not None:
        again = Simulator.from_json(snapshot)
        out["reread_equal"] = again.to_json() == snapshot
        rest = [[s.block, str(s.observables.get(SPOT))] for s in again]
        out["resumed"] = rest
        out["resumed_state"] = json.loads(again.to_json())
    print("RESULT " + json.dumps(out))
""")


@pytest.fixture(scope="module")
def history():
    return make_history()


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("certs"))


def run(mode, env, snapshot_at=-1):
    proc = subprocess.run([sys.executable, "-c", RUN, mode, str(START), str(STOP), POOL, str(snapshot_at)],
                          capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr[-4000:]
    line = next(x for x in proc.stdout.splitlines() if x.startswith("RESULT "))
    return json.loads(line[len("RESULT "):])


def rate(v):
    # UNI and WETH both have 18 decimals: 10^(d0 − d1) = 1.
    q = float(v) / 2**96
    return 1.0 * (q * q)


def native_pool(state):
    states = state["inner"]["shared_state"]["protocol_states"]
    (content,) = states["univ3"].values()
    return content


def num(v):
    """A wide integer of the written pool (decimal or "0x" text, or a number)."""
    return v if isinstance(v, int) else int(v, 0)


def check_run(out, history):
    # Every block's spot price: the rate of that block, bit for bit.
    assert [b for b, _ in out["spots"]] == list(range(START, STOP + 1))
    for block, value in out["spots"]:
        assert float(value) == rate(history["rates"][block]), (block, value)
    # The oracle keeps every fetched rate as the float it priced with: bit for bit.
    (process,) = out["state"]["inner"]["shared_state"]["spot_oracle"]["processes"].values()
    kept = {b: r for b, _, r in process["Historical"]["rates"]}
    assert kept == {b: rate(v) for b, v in history["rates"].items()}
    pool = native_pool(out["state"])
    final = history["final"]
    assert num(pool["slot0"]["sqrt_price_x96"]) == int(final["sqrt_price_x96"])
    assert num(pool["slot0"]["tick"]) == final["tick"]
    assert num(pool["liquidity"]) == int(final["liquidity"])
    native_ticks = pool["ticks"]
    for tick, (gross, net) in final["ticks"].items():
        got = native_ticks.get(tick)
        if gross == "0":  # cleared on the contract: gone natively
            assert got is None or num(got["liquidity_gross"]) == 0, tick
        else:
            assert got is not None, tick
            assert (num(got["liquidity_gross"]), num(got["liquidity_net"])) == (int(gross), int(net)), tick
    # Chain owners need no wallets: the copied and replayed liquidity belongs to no position.
    assert not pool["positions"]


def test_historical_run_live_offline_and_resumed(history, certs, tmp_path):
    grpc_server = serve(history)
    node = JsonRpcNode(certs).start()
    node.calls[(POOL, BEFORE)] = history["slot0"]
    node.blocks[BEFORE] = block_object(BEFORE, block_time(BEFORE))
    config = tmp_path / "tarvix.toml"
    config.write_text(grpc_server.config() + f'[eth-rpc]\nurl = "{node.url}"\n')
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
    env.update({"TARVIX_CONFIG": str(config), "TARVIX_CACHE_DIR": str(tmp_path / "cache"),
                "SSL_CERT_FILE": str(certs.ca_file), "NO_COLOR": "1"})
    env.pop("SSL_CERT_DIR", None)
    try:
        live = run("builders", env)
        check_run(live, history)
        from_yaml = run("yaml", env)
        check_run(from_yaml, history)
        assert from_yaml["spots"] == live["spots"]
    finally:
        grpc_server.stop()
        node.stop()
    calls_seen = len(grpc_server.service.calls), len(node.requests)
    # Offline: every answer from the caches; nothing is contacted (both servers are down).
    offline = run("builders", {**env, "TARVIX_CACHE_ACTION": "Read"}, snapshot_at=14)
    assert offline["spots"] == live["spots"]
    assert native_pool(offline["state"]) == native_pool(live["state"])
    assert (len(grpc_server.service.calls), len(node.requests)) == calls_seen
    # The snapshot taken at block 14 reads back to the same text and goes on identically.
    assert offline["reread_equal"]
    assert offline["resumed"] == [s for s in live["spots"] if s[0] > 14]
    assert native_pool(offline["resumed_state"]) == native_pool(live["state"])


class Opened:
    """The watched files and folders (and the files in them) that any process opens or reads from
    now on, by the kernel's inotify."""
    IN_ACCESS, IN_OPEN = 0x1, 0x20

    def __init__(self, *paths):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        self.paths = {}
        for path in paths:
            wd = libc.inotify_add_watch(self.fd, os.fsencode(path), self.IN_ACCESS | self.IN_OPEN)
            assert wd >= 0, os.strerror(ctypes.get_errno())
            self.paths[wd] = str(path)

    def since(self):
        seen = set()
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return seen
            at = 0
            while at < len(data):
                wd, _, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
                seen.add(os.path.join(self.paths[wd], name) if name else self.paths[wd])
                at += 16 + length

    def close(self):
        os.close(self.fd)


READS_CERTIFICATES = textwrap.dedent("""
    from kelvara import _testing as t
    try:
        t.eth_provider("https://127.0.0.1:1/").read_block(1)
    except RuntimeError as e:
        print(e.args[1])
""")


# A run whose every answer comes from the caches reads no root certificate, whether the node and the
# service are plain http or https (the certificates only ever serve a connection); the root
# certificates named by a file or by a folder. The watch is shown to see a read: a provider's first
# request to an https node reads them.
@pytest.mark.parametrize("tls, variable", [(False, "SSL_CERT_FILE"), (True, "SSL_CERT_DIR"), (True, "SSL_CERT_FILE")])
def test_a_run_from_the_caches_reads_no_certificate(history, certs, tmp_path, tls, variable):
    roots = tmp_path / "roots"
    roots.mkdir()
    shutil.copy(certs.ca_file, roots / "ca.pem")
    watched = roots / "ca.pem" if variable == "SSL_CERT_FILE" else roots
    grpc_server = serve(history, tls=certs if tls else None)
    node = JsonRpcNode(certs if tls else None).start()
    node.calls[(POOL, BEFORE)] = history["slot0"]
    node.blocks[BEFORE] = block_object(BEFORE, block_time(BEFORE))
    config = tmp_path / "tarvix.toml"
    config.write_text(grpc_server.config() + f'[eth-rpc]\nurl = "{node.url}"\n')
    assert config.read_text().count("https://" if tls else "http://") == 2
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_") and not k.startswith("SSL_CERT_")}
    env.update({"TARVIX_CONFIG": str(config), "TARVIX_CACHE_DIR": str(tmp_path / "cache"), "NO_COLOR": "1",
                variable: str(watched)})
    (tmp_path / "cache").mkdir()  # the query cache creates no directory
    try:
        live = run("builders", env)
    finally:
        grpc_server.stop()
        node.stop()
    check_run(live, history)
    opened = Opened(watched)
    try:
        offline = run("builders", {**env, "TARVIX_CACHE_ACTION": "Read"})
        assert offline["spots"] == live["spots"]
        assert opened.since() == set()
        done = subprocess.run([sys.executable, "-c", READS_CERTIFICATES], capture_output=True, text=True, timeout=60,
                              env=env)
        assert done.stdout.strip() == "transport:http", done.stderr
        assert str(roots / "ca.pem") in opened.since()
    finally:
        opened.close()


def test_historical_prices_window_reversal_and_early_blocks(certs, tmp_path):
    # Rates at blocks 1200 and 1300 only, for a run over blocks 1000..1500.
    history = {"caller": "0x" + "00" * 20, "traces": [], "positions": [],
               "rates": {1200: 2**96 * 3, 1300: 2**96 * 5 // 2}}
    server = serve(history)
    config = tmp_path / "tarvix.toml"
    config.write_text(server.config())
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
    env.update({"TARVIX_CONFIG": str(config), "NO_COLOR": "1"})
    try:
        out = subprocess.run([sys.executable, "-c", RUN, "edges", "1000", "1500", POOL, "-1"], capture_output=True,
                             text=True, timeout=300, env=env)
    finally:
        server.stop()
    assert out.returncode == 0, out.stderr[-4000:]
    result = json.loads(next(x for x in out.stdout.splitlines() if x.startswith("RESULT "))[len("RESULT "):])
    # One window [999, 1501): the query asks for blocks 999 through 1500 and no later window is fetched
    # (the builder's copy of the process, which holds no running fetch, asks for the same window).
    asked = {(c.request.start_block, c.request.end_block) for c in server.service.calls if c.method == "GetExchangeRates"}
    assert asked == {(999, 1500)}
    first, second = rate(2**96 * 3), rate(2**96 * 5 // 2)
    # WETH in UNI is the reciprocal of the pool's UNI/WETH rate; a block before the first point takes
    # the first point's rate, later blocks the last point at or before them.
    expected = {1000: first, 1100: first, 1200: first, 1300: second, 1400: second, 1500: second}
    assert {b: float(v) for b, v in result["spots"]} == {b: 1.0 / r for b, r in expected.items()}
    (process,) = result["state"]["inner"]["shared_state"]["spot_oracle"]["processes"].values()
    assert process["Historical"]["info"]["reversed"] is True
    assert process["Historical"]["cache"]["cached_up_to"] == 1501


# A process that replays the pool and fetches its blocks, then forks a process pool
# (multiprocessing's fork, Python's default on Linux) whose workers each do the same again in their
# own process: every result, or
# "hung" when a worker's replay has not ended in a minute (the process then kills its group, itself
# and its workers, which hold its output open).
FORKED = textwrap.dedent("""
    import concurrent.futures, json, multiprocessing, os, signal, sys
    import kelvara
    from kelvara import ActorBuilder, SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder

    start, stop, pool_address, children = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])

    def replay(_=None):
        time = SimulationTime.block_range(start, stop, False)
        spot = SpotOracleBuilder("WETH")
        spot.add_historical_process("UNI/WETH", time)
        shared = SharedStateBuilder(spot)
        pool, generators = kelvara.implementations.UniswapV3NativeFactory().build(
            "univ3", time, shared, {"Historical": {"address": pool_address}})
        b = SimulatorBuilder(time, shared)
        b.add_protocol(pool)
        b.add_tx_generators(generators)
        lp = ActorBuilder("lp")
        lp.with_balance("WETH", 1)
        b.add_actor(lp)
        b.set_observe_all_interval(1)
        sim = b.build()
        spots = [[s.block, str(s.observables.get('common.market_spot:{pair="UNI/WETH"}'))] for s in sim]
        # A market-data call of the Python module as well (its own pool of workers).
        blocks = kelvara.tarvix.TarvixDataProvider().blocks_by_number("Ethereum", start, stop).move_as_dict()["number"]
        return {"pid": os.getpid(), "spots": spots, "state": json.loads(sim.to_json()), "blocks": blocks}

    results = [replay()]
    # Each worker's replay waits until every worker holds one, so that each runs in a process of its
    # own (an idle worker would otherwise take a second one).
    together = multiprocessing.get_context("fork").Barrier(children)

    def replay_in_worker(_=None):
        together.wait(timeout=60)
        return replay()

    pool = concurrent.futures.ProcessPoolExecutor(children, mp_context=multiprocessing.get_context("fork"))
    futures = [pool.submit(replay_in_worker) for _ in range(children)]
    done, pending = concurrent.futures.wait(futures, timeout=60)
    if pending:
        print("RESULT " + json.dumps("hung"), flush=True)
        os.killpg(0, signal.SIGKILL)
    results += [f.result() for f in futures]
    pool.shutdown()
    print("RESULT " + json.dumps(results), flush=True)
""")


@pytest.mark.parametrize("action, host", [("Write", "127.0.0.1"), ("Write", "localhost"), ("Read", "127.0.0.1")])
def test_a_process_pool_forked_after_a_replay_replays_in_every_worker(action, host, history, certs, tmp_path):
    # Write: every fetch of the parent and of each worker goes to the peers (gRPC over TLS, the
    # HTTPS node; by address, or by a name each process resolves), each worker's after the
    # parent's; Read: the same from the cache files that wrote.
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
    env.update({"TARVIX_CACHE_DIR": str(tmp_path / "cache"), "SSL_CERT_FILE": str(certs.ca_file), "NO_COLOR": "1"})
    env.pop("SSL_CERT_DIR", None)
    children = 3
    grpc_server = serve(history, tls=certs)
    node = JsonRpcNode(certs).start()
    node.calls[(POOL, BEFORE)] = history["slot0"]
    node.blocks[BEFORE] = block_object(BEFORE, block_time(BEFORE))
    config = tmp_path / "tarvix.toml"
    config.write_text((grpc_server.config() + f'[eth-rpc]\nurl = "{node.url}"\n').replace("127.0.0.1", host))
    env["TARVIX_CONFIG"] = str(config)

    def forked(action):
        proc = subprocess.Popen([sys.executable, "-c", FORKED, str(START), str(STOP), POOL, str(children)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                                env={**env, "TARVIX_CACHE_ACTION": action})
        try:
            out, err = proc.communicate(timeout=240)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
        finally:
            # Whatever workers the process left.
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        line = next((x for x in out.splitlines() if x.startswith("RESULT ")), None)
        assert line is not None, err[-4000:]
        return json.loads(line[len("RESULT "):]), err

    try:
        results, err = forked("Write")
        if action == "Read":
            grpc_server.stop()
            node.stop()
            calls_seen = len(grpc_server.service.calls), len(node.requests)
            results, err = forked("Read")
            assert (len(grpc_server.service.calls), len(node.requests)) == calls_seen
    finally:
        grpc_server.stop()
        node.stop()
    assert results != "hung", f"a forked worker's replay did not end: {err[-4000:]}"
    assert len({r["pid"] for r in results}) == children + 1
    for out in results:
        check_run(out, history)
        assert out["blocks"] == list(range(START, STOP + 1))
        assert out["spots"] == results[0]["spots"]
        assert native_pool(out["state"]) == native_pool(results[0]["state"])


UNKNOWN_POOL = "0x00000000000000000000000000000000000000aa"


@pytest.mark.parametrize("case, pool, answer, expected", [
    ("a pool outside the known-pools table: nothing asked of the node", UNKNOWN_POOL, None,
     f"Pool not found: Asset {{ address: {UNKNOWN_POOL} }}"),
    ("no code at the address (empty return data)", POOL, {"call": "0x"},
     f"Contract Asset {{ address: {POOL} }} not found at block {BEFORE}"),
    ("a reverted call", POOL, {"error": (3, "execution reverted")},
     f"Contract Asset {{ address: {POOL} }} not found at block {BEFORE}"),
    ("the node's -32001, whatever its text", POOL, {"error": (-32001, "header missing")}, f"Block not found: {BEFORE}"),
    ("an extra word in the return data", POOL, {"call": "extra"}, "Generic error: "),
    ("a bool word of 2", POOL, {"call": "unlocked 2"},
     'Generic error: type check failed for "(uint160,int24,uint16,uint16,uint16,uint8,bool)" with data: '),
    ("no block for the number", POOL, {"block": None}, "Generic error: Block not found"),
    ("a block time beyond what a simulation represents", POOL, {"block": 2**63},
     f"Generic error: Block {BEFORE} has the timestamp {2**63}, beyond the instants a simulation can represent"),
])
def test_pool_copy_failures(case, pool, answer, expected, history, certs, tmp_path):
    server = serve(history)
    node = JsonRpcNode(certs).start()
    node.calls[(POOL, BEFORE)] = history["slot0"]
    node.blocks[BEFORE] = block_object(BEFORE, block_time(BEFORE))
    answer = answer or {}
    if "call" in answer:
        node.calls[(POOL, BEFORE)] = {"extra": history["slot0"] + "00" * 32,
                                      "unlocked 2": history["slot0"][:-2] + "02"}.get(answer["call"], answer["call"])
    if "error" in answer:
        node.errors["eth_call"] = {"code": answer["error"][0], "message": answer["error"][1]}
    if "block" in answer:
        node.blocks[BEFORE] = None if answer["block"] is None else block_object(BEFORE, answer["block"])
    config = tmp_path / "tarvix.toml"
    config.write_text(server.config() + f'[eth-rpc]\nurl = "{node.url}"\n')
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
    env.update({"TARVIX_CONFIG": str(config), "SSL_CERT_FILE": str(certs.ca_file), "NO_COLOR": "1"})
    env.pop("SSL_CERT_DIR", None)
    try:
        proc = subprocess.run([sys.executable, "-c", RUN, "copy", str(START), str(STOP), pool, "-1"],
                              capture_output=True, text=True, timeout=120, env=env)
    finally:
        server.stop()
        node.stop()
    assert proc.returncode == 0, proc.stderr[-4000:]
    result = json.loads(next(x for x in proc.stdout.splitlines() if x.startswith("RESULT "))[len("RESULT "):])
    assert result["error"] is not None and result["error"].startswith("FactoryError: Error factory: " + expected), \
        (case, result["error"])
    if pool == UNKNOWN_POOL:
        assert node.requests == []
        assert not [c for c in server.service.calls if c.method == "GetPoolPositions"]
