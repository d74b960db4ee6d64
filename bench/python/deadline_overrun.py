"""How long past its deadline (TARVIX_CALL_TIMEOUT_SECS) a market-data fetch ends.

    .venv/bin/python bench/python/deadline_overrun.py [ROUNDS] [DEADLINE_SECONDS]
    .venv/bin/python bench/python/deadline_overrun.py --smoke

A child process makes each fetch ROUNDS times (default 5) with the call deadline DEADLINE_SECONDS
(default 1) against the peers of tests/python/peers on 127.0.0.1: a market-data service that never
answers, one that streams block messages as fast as it can and never ends (the raw HTTP/2 peer;
needs the h2 package), and a JSON-RPC node that never answers. Each fetch must end with the
deadline's error; the script prints, per peer, the median and the largest time past the deadline in
milliseconds, and the load average (the overrun grows on a busy machine). `--smoke`: one round with a
deadline of 0.2 s. The results are in bench/README.md, their history in bench/HISTORY.md.
"""

import itertools
import json
import os
from pathlib import Path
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
from peers.jsonrpc_node import SILENT, JsonRpcNode  # noqa: E402
from peers.raw_grpc import OK_TRAILERS, RawGrpcPeer, frame  # noqa: E402

POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"

# The child: each fetch ROUNDS times, one JSON line per fetch: [error class, seconds].
CHILD = textwrap.dedent("""
    import json, sys, time
    from kelvara import tarvix

    fetch, rounds = sys.argv[1], int(sys.argv[2])
    provider = tarvix.TarvixDataProvider()
    calls = {
        "blocks": lambda: provider.blocks_by_number("Ethereum", 1, 5),
        "slot0": lambda: provider.uniswap_v3_pool_slot0_data("%(pool)s", tarvix.BlockNumberOrTimestamp.block_number(16)),
    }
    for _ in range(rounds):
        started = time.monotonic()
        try:
            calls[fetch]()
            outcome = None
        except Exception as e:
            outcome = type(e).__name__ + ": " + str(e)
        print(json.dumps([outcome, time.monotonic() - started]), flush=True)
""") % {"pool": POOL}


def block(n):
    # BlockInfo: field 1 (number, varint), field 2 (timestamp, varint).
    return bytes([0x08, n & 0x7F, 0x10, 0x01])


def overruns(config, fetch, rounds, deadline, ca_file, tmp):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_") and k != "KELVARA_LOG"}
    env.update(TARVIX_CONFIG=str(config), TARVIX_CACHE_DIR=str(Path(tmp) / "cache"),
               TARVIX_CALL_TIMEOUT_SECS=str(deadline), SSL_CERT_FILE=str(ca_file))
    proc = subprocess.run([sys.executable, "-c", CHILD, fetch, str(rounds)], env=env, capture_output=True, text=True,
                          timeout=120 + rounds * deadline * 2)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = []
    for line in proc.stdout.splitlines():
        outcome, seconds = json.loads(line)
        assert outcome is not None and ("eadline" in outcome or "timed out" in outcome), outcome
        out.append(seconds - deadline)
    return out


def main():
    smoke = sys.argv[1:2] == ["--smoke"]
    rounds = 1 if smoke else int(sys.argv[1]) if len(sys.argv) > 1 else 5
    deadline = 0.2 if smoke else float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors; deadline {deadline} s, "
          f"{rounds} round(s) per peer")
    release = threading.Event()

    def hold(request, context):
        while context.is_active() and not release.is_set():
            time.sleep(0.005)
        return iter([])

    with tempfile.TemporaryDirectory() as tmp:
        certs = make_certificates(Path(tmp) / "certs")
        silent = market_service.start()
        silent.service.handlers["GetBlocksByNumber"] = hold
        endless = RawGrpcPeer()
        chunk = b"".join(frame(block(n % 100)) for n in range(4000))
        endless.answer = lambda path, body: ([], itertools.repeat(chunk), OK_TRAILERS)
        node = JsonRpcNode(certs).start()
        node.override = SILENT
        peers = [("silent service", silent.config(), "blocks"),
                 ("endless stream", endless.config(), "blocks"),
                 ("silent node", f'[grpc]\nurl = "http://127.0.0.1:9"\n[eth-rpc]\nurl = "{node.url}"\n', "slot0")]
        try:
            for name, text, fetch in peers:
                config = Path(tmp) / "tarvix.toml"
                config.write_text(text)
                d = [x * 1000 for x in overruns(config, fetch, rounds, deadline, certs.ca_file, tmp)]
                print(f"{name:15}  past the deadline: median {statistics.median(d):7.1f} ms   largest {max(d):7.1f} ms")
        finally:
            release.set()
            silent.stop()
            endless.stop()
            node.stop()


if __name__ == "__main__":
    main()
