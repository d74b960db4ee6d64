"""Ctrl-C (SIGINT) stops a market-data fetch: a call on a silent market-data service, a long reply
stream, a connection whose peer never says hello, a historical block range, and a slot0 read from a
silent or rate-limiting JSON-RPC node each end with
KeyboardInterrupt long before any time limit would end them (30 s to connect, 600 s for a call, a
60 s wait before the next try: within 20 s here, however busy the machine; the fine figure, tens of
milliseconds, is measured by bench/python/interrupt_latency.py), the call is ended at the peer, no
cache file is left behind, and the same fetch made again afterwards succeeds and is cached.

The peers run in this process on 127.0.0.1; the fetch runs in a child process (the data context is
one per process), started with SIGINT ignored as under nohup or in a background job."""

import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from peers import market_service  # noqa: E402
from peers.jsonrpc_node import SILENT, JsonRpcNode, Reply, block_object  # noqa: E402

POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"
T0 = 1_600_000_000
STREAM_ROWS = 1_000_000

# The child: installs Python's own SIGINT handler (the one Ctrl-C raises KeyboardInterrupt from),
# says "running", makes the fetch it is given and, once interrupted, prints the monotonic time it
# caught KeyboardInterrupt at (one clock for every process of the machine) and the files of the
# cache directory. On a line from the parent (the peer answers from now on) it makes the same
# fetch again and prints what came back and the cache's files.
CHILD = textwrap.dedent("""
    import json, os, signal, sys, time
    import kelvara
    from kelvara import tarvix

    signal.signal(signal.SIGINT, signal.default_int_handler)
    fetch, cache = sys.argv[1], os.environ["TARVIX_CACHE_DIR"]
    provider = tarvix.TarvixDataProvider()
    FETCHES = {
        "blocks": lambda: len(provider.blocks_by_number("Ethereum", 1, 5).move_as_dict()["number"]),
        "many blocks": lambda: len(provider.blocks_by_number("Ethereum", 1, %(rows)d).move_as_dict()["number"]),
        "block range": lambda: kelvara.SimulationTime.block_range(10, 20, True).stop_block(),
        "slot0": lambda: provider.uniswap_v3_pool_slot0_data(
            "%(pool)s", tarvix.BlockNumberOrTimestamp.block_number(16)).tick,
    }

    def files():
        return sorted(os.path.relpath(os.path.join(d, f), cache) for d, _, names in os.walk(cache) for f in names)

    print("running", flush=True)
    try:
        FETCHES[fetch]()
    except KeyboardInterrupt:
        print("interrupted", repr(time.monotonic()), json.dumps(files()), flush=True)
    else:
        print("finished", flush=True)
        sys.exit(1)
    sys.stdin.readline()
    print("after", json.dumps([FETCHES[fetch](), files()]), flush=True)
""") % {"rows": STREAM_ROWS, "pool": POOL}


# Starts the child with SIGINT ignored, as under nohup or in a background job (a launcher that
# execs it: no preexec_fn, whose fork would run gRPC's fork handlers of this process).
LAUNCHER = "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); os.execv(sys.executable, sys.argv[1:])"


class Service:
    """The market-data service, silent or streaming on the block methods until told to answer."""

    def __init__(self):
        self.running = market_service.start()
        self.pb = self.running.service.stubs.block_pb2
        self.mode = "silent"
        self.entered = threading.Event()
        self.ended = threading.Event()   # the held or streaming call ended at the service
        self.release = threading.Event()
        self.calls = 0
        self.running.service.handlers["GetBlocksByNumber"] = self.blocks

    def block(self, n):
        return self.pb.BlockInfo(number=n, timestamp=T0 + 12 * n)

    def blocks(self, request, context):
        self.calls += 1
        if self.mode != "answer":
            context.add_callback(self.ended.set)  # the call ends (cancelled: it never finishes here)
        if self.mode == "answer":
            return iter([self.block(n) for n in range(request.start_block, min(request.end_block, 40) + 1)])
        return self.stream(request, context) if self.mode == "stream" else self.hold(context)

    def hold(self, context):
        self.entered.set()
        while context.is_active() and not self.release.is_set():
            time.sleep(0.005)
        return iter([])

    def stream(self, request, context):
        for n in range(request.start_block, request.end_block + 1):
            if n == request.start_block + 1000:
                self.entered.set()  # well under way
            yield self.block(n)

    def answer(self):
        self.mode = "answer"
        self.release.set()

    def config(self):
        return self.running.config()

    def stop(self):
        self.release.set()
        self.running.stop()


class Mute(Service):
    """The service behind a TCP listener that accepts and never says a word until told to answer;
    from then on it forwards every connection to the service."""

    def __init__(self):
        super().__init__()
        self.mode = "answer"
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.held = []
        self.open = False
        self.address = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            if not self.open:
                self.held.append(conn)
                self.entered.set()
                continue
            port = int(self.running.address.rsplit(":", 1)[1])
            upstream = socket.create_connection(("127.0.0.1", port))
            for a, b in ((conn, upstream), (upstream, conn)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        finally:
            sink.close()

    def config(self):
        return f'[grpc]\nurl = "{self.address}"\n'

    def answer(self):
        self.open = True

    def stop(self):
        # A close alone would leave the accepting thread waiting for good, the port still listening.
        self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        self.listener.close()
        for conn in self.held:
            conn.close()
        super().stop()


class Node:
    """The JSON-RPC node, silent (or answering as `override` says) until told to answer slot0 and the
    header of block 16."""

    def __init__(self, override=SILENT):
        self.node = JsonRpcNode().start()
        self.node.override = override
        words = [2**96, -100, 7, 723, 723, 0, 1]  # slot0's seven words
        self.node.calls[(POOL, 16)] = "0x" + "".join(f"{w % 2**256:064x}" for w in words)
        self.node.blocks[16] = block_object(16, T0)
        self.entered = self.ended = None

    def answer(self):
        self.node.override = None
        self.node._release.set()

    def stop(self):
        self.node.stop()


def start_child(fetch, env):
    full = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_") and k != "KELVARA_LOG"}
    full.update(env)
    return subprocess.Popen([sys.executable, "-c", LAUNCHER, sys.executable, "-c", CHILD, fetch], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=full)


def wait_until(condition, what, child, seconds=30):
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end and child.poll() is None, (what, child.poll())
        time.sleep(0.002)


# road: (the child's fetch, the peer it waits on, how the peer is made, what the later fetch gives)
ROADS = {
    "silent service": ("blocks", "service", lambda: Service(), 5),
    "long stream": ("many blocks", "service", lambda: Service(), 40),
    "no hello": ("blocks", "service", lambda: Mute(), 5),
    "block range": ("block range", "service", lambda: Service(), 20),
    "silent node": ("slot0", "node", lambda: Node(), -100),
    # A wait of 60 s before the next try, as the node asks.
    "rate-limited node": ("slot0", "node", lambda: Node(lambda request: Reply(429, {"Retry-After": "60"})), -100),
}


# How long after SIGINT a fetch may raise here (see above).
SIGINT_BOUND = 20.0


@pytest.mark.parametrize("road", ROADS)
def test_sigint_ends_a_fetch_leaves_no_cache_file_and_the_fetch_works_again(road, tmp_path):
    fetch, kind, make_peer, later = ROADS[road]
    cache = tmp_path / "cache"
    cache.mkdir()
    config = tmp_path / "tarvix.toml"
    peer = make_peer()
    try:
        if kind == "service":
            if road == "long stream":
                peer.mode = "stream"
            config.write_text(peer.config())
        else:
            config.write_text(f'[grpc]\nurl = "http://127.0.0.1:9"\n[eth-rpc]\nurl = "{peer.node.url}"\n')
        child = start_child(fetch, {"TARVIX_CONFIG": str(config), "TARVIX_CACHE_DIR": str(cache)})
        try:
            assert child.stdout.readline() == "running\n", child.stderr.read()
            if kind == "service":
                wait_until(peer.entered.is_set, "the call reached the service", child)
            else:
                wait_until(lambda: peer.node.count > 0, "the request reached the node", child)
            time.sleep(0.05)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            line = child.stdout.readline().split(" ", 2)
            assert line[:1] == ["interrupted"], (line, child.stderr.read())
            delay = float(line[1]) - sent
            assert 0 <= delay < SIGINT_BOUND, f"KeyboardInterrupt {delay * 1000:.1f} ms after SIGINT"
            assert json.loads(line[2]) == []  # nothing cached of the cancelled call
            if kind == "service" and road != "no hello":
                wait_until(peer.ended.is_set, "the service saw the call end", child)
            peer.answer()
            out, err = child.communicate("go on\n", timeout=60)
        finally:
            child.kill()
        assert child.returncode == 0, err
        [after] = [json.loads(text.split(" ", 1)[1]) for text in out.splitlines() if text.startswith("after ")]
        value, files = after
        assert value == later
        assert files  # the later fetch was made and cached
    finally:
        peer.stop()
