"""A JSON-RPC response answered from the response cache next to the same request answered by a live
node on loopback (HTTPS, the test peer of tests/python/peers), through the provider's whole stack.

    .venv/bin/python bench/python/rpc_cache_bench.py [ROUNDS] [--smoke]

Prints the median time per call of each and their ratio (one run; the results are in bench/README.md,
their history in bench/HISTORY.md). `--smoke` makes three calls of each: it checks that the script
works and measures nothing.
"""

import os
from pathlib import Path
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))
from peers.certs import make_certificates  # noqa: E402
from peers.jsonrpc_node import JsonRpcNode, block_object  # noqa: E402

from kelvara import _testing as t  # noqa: E402


def timed(call, rounds):
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        call()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main():
    smoke = "--smoke" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--smoke"]
    rounds = 3 if smoke else int(args[0]) if args else 300
    with tempfile.TemporaryDirectory() as tmp:
        certs = make_certificates(Path(tmp) / "certs")
        os.environ["SSL_CERT_FILE"] = str(certs.ca_file)
        for name in ("TARVIX_LOG", "TARVIX_CACHE_ACTION"):
            os.environ.pop(name, None)
        node = JsonRpcNode(certs).start()
        node.blocks[5] = block_object(5, 500)
        try:
            os.environ.pop("TARVIX_CACHE_DIR", None)
            live_provider = t.eth_provider(node.url)
            live_provider.read_block(5)
            live = timed(lambda: live_provider.read_block(5), rounds)

            os.environ["TARVIX_CACHE_DIR"] = str(Path(tmp) / "cache")
            cached_provider = t.eth_provider(node.url)
            cached_provider.read_block(5)  # writes the file
            before = node.count
            cached = timed(lambda: cached_provider.read_block(5), rounds)
            os.environ["TARVIX_LOG"] = str(Path(tmp) / "calls.log")
            logged_provider = t.eth_provider(node.url)
            logged = timed(lambda: logged_provider.read_block(5), rounds)
            assert node.count == before, "a cached read reached the node"
        finally:
            node.stop()
    print(f"live call on loopback (HTTPS, new connection per call): {live * 1e6:9.1f} us")
    print(f"answer from the response cache:                        {cached * 1e6:9.1f} us")
    print(f"answer from the response cache, call log on:           {logged * 1e6:9.1f} us")
    print(f"ratio live / cached: {live / cached:.1f}; live / cached with the log: {live / logged:.1f}")


if __name__ == "__main__":
    main()
