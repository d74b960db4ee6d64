"""How long after Ctrl-C (SIGINT) a run or a market-data fetch raises KeyboardInterrupt.

    .venv/bin/python bench/python/interrupt_latency.py [ROUNDS]
    .venv/bin/python bench/python/interrupt_latency.py --smoke

Each road runs in a child process that makes the call again and again; the parent sends it SIGINT
once the call is under way (0.3 s after it began, the peer having seen it) and reads the child's
monotonic time of the KeyboardInterrupt (one clock for every process of the machine). The roads: a
document-only run of 10^9 blocks (`run`, iteration), a run whose Python generator takes 1 ms per
block (the signal lands in its `next` and is held for the block boundary), and fetches held by the
peers of tests/python/peers on 127.0.0.1: a silent market-data service, a silent JSON-RPC node and
a node that asks for 60 s before the next try. Prints the median and the largest delay of each road
in milliseconds, and the load average (the delays grow on a busy machine). `--smoke`: one round of
each road. The results are in bench/README.md, their history in bench/HISTORY.md.
"""

import os
from pathlib import Path
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))
from peers import market_service  # noqa: E402
from peers.certs import make_certificates  # noqa: E402
from peers.jsonrpc_node import SILENT, JsonRpcNode, Reply  # noqa: E402

POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"

CHILD = textwrap.dedent("""
    import collections, json, signal, sys, time
    import kelvara
    from kelvara import SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder, tarvix

    signal.signal(signal.SIGINT, signal.default_int_handler)
    road = sys.argv[1]

    def document_run():
        doc = {"version": "1.0.0", "simulation_environment": {},
               "common": {"block_number_start": 1, "block_number_end": 10**9, "numeraire": "USDC",
                          "block_step_metrics": 1}}
        return kelvara.SimulatorConfig.from_json(json.dumps(doc)).build()

    class Busy:
        def id(self):
            return "busy"

        def next(self, clock, state, metrics):
            end = time.perf_counter() + 0.001
            while time.perf_counter() < end:
                pass
            return [], clock.current_block() + 1

    def python_run():
        b = SimulatorBuilder(SimulationTime.block_range(0, 10**9, False), SharedStateBuilder(SpotOracleBuilder("USDC")))
        b.add_tx_generator(Busy())
        return b.build()

    def prepared():
        if road == "run":
            return document_run().run
        if road == "iterate":
            sim = document_run()
            return lambda: collections.deque(sim, maxlen=0)
        if road == "python generator":
            return python_run().run
        provider = tarvix.TarvixDataProvider()
        if road == "silent service":
            return lambda: provider.blocks_by_number("Ethereum", 1, 5)
        return lambda: provider.uniswap_v3_pool_slot0_data("%(pool)s", tarvix.BlockNumberOrTimestamp.block_number(16))

    for _ in sys.stdin:
        call = prepared()
        print("running", flush=True)
        try:
            call()
        except KeyboardInterrupt:
            print("interrupted", repr(time.monotonic()), flush=True)
        else:
            print("finished", flush=True)
""") % {"pool": POOL}

ROADS = ["run", "iterate", "python generator", "silent service", "silent node", "rate-limited node"]


class Peers:
    """The silent service and the node, on 127.0.0.1; `seen()` counts the calls that reached them."""

    def __init__(self, tmp):
        self.release = threading.Event()
        self.service = market_service.start()
        self.service.service.handlers["GetBlocksByNumber"] = self.hold
        self.held = 0
        certs = make_certificates(Path(tmp) / "certs")
        self.ca_file = certs.ca_file
        self.node = JsonRpcNode(certs).start()
        self.config = Path(tmp) / "tarvix.toml"
        self.config.write_text(self.service.config() + f'[eth-rpc]\nurl = "{self.node.url}"\n')

    def hold(self, request, context):
        self.held += 1
        while context.is_active() and not self.release.is_set():
            time.sleep(0.005)
        return iter([])

    def seen(self, road):
        if road == "silent service":
            return self.held
        if road.endswith("node"):
            return self.node.count
        return 0

    def set_node(self, road):
        self.node.override = SILENT if road == "silent node" else (lambda request: Reply(429, {"Retry-After": "60"}))

    def stop(self):
        self.release.set()
        self.service.stop()
        self.node.stop()


def delays(road, rounds, peers, tmp):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_") and k != "KELVARA_LOG"}
    env.update(TARVIX_CONFIG=str(peers.config), TARVIX_CACHE_DIR=str(Path(tmp) / "cache"),
               SSL_CERT_FILE=str(peers.ca_file))
    if road.endswith("node"):
        peers.set_node(road)
    child = subprocess.Popen([sys.executable, "-c", CHILD, road], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    out = []
    try:
        for _ in range(rounds):
            before = peers.seen(road)
            child.stdin.write("\n")
            child.stdin.flush()
            line = child.stdout.readline()
            assert line == "running\n", (line, child.stderr.read() if child.poll() is not None else "")
            started = time.monotonic()
            while time.monotonic() < started + 0.3 or (road.startswith("silent") or road.endswith("node")) \
                    and peers.seen(road) == before:
                assert time.monotonic() < started + 30, f"{road}: the call never reached its peer"
                time.sleep(0.005)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            line = child.stdout.readline().split()
            assert line[:1] == ["interrupted"], (road, line)
            out.append(float(line[1]) - sent)
    finally:
        child.kill()
        child.wait()
    return out


def main():
    smoke = sys.argv[1:2] == ["--smoke"]
    rounds = 1 if smoke else int(sys.argv[1]) if len(sys.argv) > 1 else 10
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors; {rounds} round(s) per road")
    with tempfile.TemporaryDirectory() as tmp:
        peers = Peers(tmp)
        try:
            for road in ROADS:
                d = [x * 1000 for x in delays(road, rounds, peers, tmp)]
                print(f"{road:18}  median {statistics.median(d):7.1f} ms   largest {max(d):7.1f} ms")
        finally:
            peers.stop()


if __name__ == "__main__":
    main()
