"""Ctrl-C (SIGINT) stops a market-data fetch: a call on a silent market-data service, a long reply
stream, a historical block range and a slot0 read from a silent JSON-RPC node each end with
KeyboardInterrupt within 100 ms of the signal, the call is ended at the peer, no cache file is left
behind, and the same fetch made again afterwards succeeds and is cached.

The peers run in this process on 127.0.0.1; the fetch runs in a child process (the data context is
one per process), started with SIGINT ignored as under nohup or in a background job."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from needs import require_modules

require_modules("the fetch-interrupt tests", "grpc", "grpc_tools")

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from peers import market_service  # noqa: E402
from peers.jsonrpc_node import SILENT, JsonRpcNode, block_object  # noqa: E402

POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"
T0 = 1_600_000_000
STREAM_ROWS = 1_000_000

# The child: installs Python's own SIGINT handler (the one Ctrl-C raises KeyboardInterrupt from),
# says "running", makes the fetch of its road and, once interrupted, prints the monotonic time it
# caught KeyboardInterrupt at (one clock for every process of the machine) and the files of the
# cache directory. On a line from the parent (the peer answers from now on) it makes the same
# fetch again and prints what came back and the cache's files.
CHILD = textwrap.dedent("""
    import json, os, signal, sys, time
    import kelvara
    from kelvara import tarvix

    signal.signal(signal.SIGINT, signal.default_int_handler)
    road, cache = sys.argv[1], os.environ["TARVIX_CACHE_DIR"]
    provider = tarvix.TarvixDataProvider()
    ROADS = {
        "silent service": lambda: len(provider.blocks_by_number("Ethereum", 1, 5).move_as_dict()["number"]),
        "long stream": lambda: len(provider.blocks_by_number("Ethereum", 1, %(rows)d).move_as_dict()["number"]),
        "block range": lambda: kelvara.SimulationTime.block_range(10, 20, True).stop_block(),
        "silent node": lambda: provider.uniswap_v3_pool_slot0_data(
            "%(pool)s", tarvix.BlockNumberOrTimestamp.block_number(16)).tick,
    }

    def files():
        return sorted(os.path.relpath(os.path.join(d, f), cache) for d, _, names in os.walk(cache) for f in names)

    print("running", flush=True)
    try:
        ROADS[road]()
    except KeyboardInterrupt:
        print("interrupted", repr(time.monotonic()), json.dumps(files()), flush=True)
    else:
        print("finished", flush=True)
        sys.exit(1)
    sys.stdin.readline()
    print("after", json.dumps([ROADS[road](), files()]), flush=True)
""") % {"rows": STREAM_ROWS, "pool": POOL}


def ignore_sigint():
    signal.signal(signal.SIGINT, signal.SIG_IGN)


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

    def stop(self):
        self.release.set()
        self.running.stop()


class Node:
    """The JSON-RPC node, silent until told to answer slot0 and the header of block 16."""

    def __init__(self):
        self.node = JsonRpcNode().start()
        self.node.override = SILENT
        words = [2**96, -100, 7, 723, 723, 0, 1]  # slot0's seven words
        self.node.calls[(POOL, 16)] = "0x" + "".join(f"{w % 2**256:064x}" for w in words)
        self.node.blocks[16] = block_object(16, T0)
        self.entered = self.ended = None

    def answer(self):
        self.node.override = None
        self.node._release.set()

    def stop(self):
        self.node.stop()


def start_child(road, env):
    full = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_") and k != "KELVARA_LOG"}
    full.update(env)
    return subprocess.Popen([sys.executable, "-c", CHILD, road], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=full, preexec_fn=ignore_sigint)


def wait_until(condition, what, seconds=30):
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, what
        time.sleep(0.002)


# road: (the peer it waits on, what the later fetch gives)
ROADS = {
    "silent service": ("service", 5),
    "long stream": ("service", 40),
    "block range": ("service", 20),
    "silent node": ("node", -100),
}


@pytest.mark.parametrize("road", ROADS)
def test_sigint_ends_a_fetch_within_100_ms_leaves_no_cache_file_and_the_fetch_works_again(road, tmp_path):
    kind, later = ROADS[road]
    cache = tmp_path / "cache"
    cache.mkdir()
    config = tmp_path / "tarvix.toml"
    peer = Service() if kind == "service" else Node()
    try:
        if kind == "service":
            peer.mode = "stream" if road == "long stream" else "silent"
            config.write_text(peer.running.config())
        else:
            config.write_text(f'[grpc]\nurl = "http://127.0.0.1:9"\n[eth-rpc]\nurl = "{peer.node.url}"\n')
        child = start_child(road, {"TARVIX_CONFIG": str(config), "TARVIX_CACHE_DIR": str(cache)})
        try:
            assert child.stdout.readline() == "running\n", child.stderr.read()
            if kind == "service":
                wait_until(peer.entered.is_set, "the call reached the service")
            else:
                wait_until(lambda: peer.node.count > 0, "the request reached the node")
            time.sleep(0.05)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            line = child.stdout.readline().split(" ", 2)
            assert line[:1] == ["interrupted"], (line, child.stderr.read())
            delay = float(line[1]) - sent
            assert 0 <= delay < 0.1, f"KeyboardInterrupt {delay * 1000:.1f} ms after SIGINT"
            assert json.loads(line[2]) == []  # nothing cached of the cancelled call
            if kind == "service":
                wait_until(peer.ended.is_set, "the service saw the call end", seconds=5)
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
