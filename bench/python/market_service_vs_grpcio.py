#!/usr/bin/env python3
"""The market-data service client against Python's grpcio client, on the same grpcio server.

The server (grpcio, messages from the stubs that tests/python/peers/market_service.py generates
from proto/, replies serialised beforehand) runs in a child process on 127.0.0.1 so that it shares
no interpreter lock with the clients. Two measurements:

  unary   GetLastBlockBeforeTimestamp, one call at a time. The kelvara client opens a new channel
          for every fetch (connect, HTTP/2 handshake, call, close); grpcio is timed the same way
          (a new channel with a connection of its own per call) and with one channel kept open for
          all calls.
  stream  GetBlocksByNumber answered by 10^5 BlockInfo messages: rows per second. The kelvara side
          makes its BlockInfo rows (number, UTC instant); grpcio's side makes (number, timestamp)
          tuples from the messages.

Prints medians of ROUNDS rounds (the clients taking turns) and the ratios grpcio time / kelvara
time.

With the path of bench/market_service_server (the same service as a C++ gRPC server, built with
-DKELVARA_BUILD_BENCH=ON) as argument, the measurements run a second time against it: there the
server's cost per message is small, so the stream's figures are the clients'.

Usage: .venv/bin/python bench/python/market_service_vs_grpcio.py [build/bench/bench/market_service_server] [--smoke]
       (with the package built and installed)

`--smoke` runs one round of a few calls and 100 streamed rows: it checks that the script works and
measures nothing.
"""

import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import grpc  # noqa: E402

from kelvara import _testing as t  # noqa: E402
from peers import market_service  # noqa: E402

SMOKE = "--smoke" in sys.argv  # one tiny round: checks that the script works, measures nothing
if SMOKE:
    sys.argv.remove("--smoke")
N_STREAM = 100 if SMOKE else 100_000
N_UNARY = 2 if SMOKE else 200
ROUNDS = 1 if SMOKE else 3

SERVER = f"""
import sys
from concurrent import futures
import grpc
sys.path.insert(0, {str(ROOT / "tests" / "python")!r})
from peers import market_service
pb = market_service.load_stubs().block_pb2
# Replies serialised once beforehand, sent as bytes: the server's own cost per message is small.
blocks = [pb.BlockInfo(number=12_000_000 + i, timestamp=1_600_000_000 + 12 * i).SerializeToString()
          for i in range({N_STREAM})]
answer = pb.BlockInfoResponse(block=pb.BlockInfo(number=17_000_000, timestamp=1_699_999_995)).SerializeToString()
handler = grpc.method_handlers_generic_handler("chain.v1.BlockService", {{
    "GetBlocksByNumber": grpc.unary_stream_rpc_method_handler(
        lambda r, c: iter(blocks), request_deserializer=pb.GetBlocksByNumberRequest.FromString),
    "GetLastBlockBeforeTimestamp": grpc.unary_unary_rpc_method_handler(
        lambda r, c: answer, request_deserializer=pb.TimestampRequest.FromString),
}})
server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
server.add_generic_rpc_handlers((handler,))
port = server.add_insecure_port("127.0.0.1:0")
server.start()
print(f"http://127.0.0.1:{{port}}", flush=True)
sys.stdin.read()
"""


def medians_alternating(fns, rounds=ROUNDS):
    """Each function's median time over `rounds` rounds, the functions taking turns within a round
    (so that a change of the machine's load falls on all of them alike)."""
    times = [[] for _ in fns]
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            times[i].append(time.perf_counter() - start)
    return [statistics.median(ts) for ts in times]


def main():
    measure("grpcio server (Python)", [sys.executable, "-c", SERVER])
    if len(sys.argv) > 1:
        measure("C++ server", [sys.argv[1], str(N_STREAM)])


def measure(title, command):
    server = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        address = server.stdout.readline().strip()
        config = f'[grpc]\nurl = "{address}"\n'
        target = address.removeprefix("http://")
        stubs = market_service.load_stubs()
        request = stubs.block_pb2.TimestampRequest(timestamp=1_700_000_000)

        def kelvara_unary():
            for _ in range(N_UNARY):
                t.service_block_before_timestamp(config, "2023-11-14T22:13:20Z")

        def grpcio_unary_new_channel():
            for _ in range(N_UNARY):
                # A channel of its own connection (the process-wide subchannel pool would share one).
                with grpc.insecure_channel(target, options=[("grpc.use_local_subchannel_pool", 1)]) as channel:
                    stubs.block_grpc.BlockServiceStub(channel).GetLastBlockBeforeTimestamp(request)

        with grpc.insecure_channel(target) as kept:
            kept_stub = stubs.block_grpc.BlockServiceStub(kept)

            def grpcio_unary_kept_channel():
                for _ in range(N_UNARY):
                    kept_stub.GetLastBlockBeforeTimestamp(request)

            def kelvara_stream():
                assert t.service_blocks_by_number_count(config, 12_000_000, None) == N_STREAM

            def grpcio_stream():
                rows = [(m.number, m.timestamp) for m in
                        kept_stub.GetBlocksByNumber(stubs.block_pb2.GetBlocksByNumberRequest(start_block=12_000_000,
                                                                                               end_block=4294967295))]
                assert len(rows) == N_STREAM

            kelvara_unary(), grpcio_unary_kept_channel()  # warm up both sides
            k_unary, g_unary_new, g_unary_kept = medians_alternating(
                [kelvara_unary, grpcio_unary_new_channel, grpcio_unary_kept_channel])
            k_stream, g_stream = medians_alternating([kelvara_stream, grpcio_stream])
            results = {
                "unary, kelvara (new channel per fetch)": k_unary / N_UNARY,
                "unary, grpcio (new channel per call)": g_unary_new / N_UNARY,
                "unary, grpcio (one channel kept)": g_unary_kept / N_UNARY,
                "stream, kelvara (new channel)": k_stream,
                "stream, grpcio (channel kept)": g_stream,
            }
    finally:
        server.stdin.close()
        server.wait(timeout=30)

    print(f"-- {title}; load average: {os.getloadavg()}")
    for name, seconds in results.items():
        if name.startswith("unary"):
            print(f"{name:42} {seconds * 1e6:9.0f} µs per call")
        else:
            print(f"{name:42} {seconds * 1e3:9.1f} ms per 10^5 rows, {N_STREAM / seconds / 1e3:7.0f} k rows/s")
    k_unary = results["unary, kelvara (new channel per fetch)"]
    print(f"unary ratio grpcio(new channel)/kelvara: {results['unary, grpcio (new channel per call)'] / k_unary:.2f}")
    print(f"unary ratio grpcio(kept channel)/kelvara: {results['unary, grpcio (one channel kept)'] / k_unary:.2f}")
    print(f"stream ratio grpcio/kelvara: {results['stream, grpcio (channel kept)'] / results['stream, kelvara (new channel)']:.2f}")


if __name__ == "__main__":
    main()
