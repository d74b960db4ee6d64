"""A market-data service whose failure quotes the request, the API key with it (an authentication
error, say): the key is masked in every text that shows the service's answer — the error a query
raises, on each of its roads, the call log (TARVIX_LOG) and the log lines at every level — as it is
in the Ethereum node's texts. The key appears in the status message as it is and percent-encoded,
and in a trailing metadata value; it holds a quote and a backslash, which a quoted text escapes.

The service is the tests' gRPC service on 127.0.0.1; the queries run in a child process (the data
context is one per process), one per log level. Without grpcio or grpcio-tools these tests are
skipped, except in CI (CI=true)."""

import json
import os
import subprocess
import sys
import textwrap
import urllib.parse
from pathlib import Path

import pytest

from peers import market_service

HERE = Path(__file__).resolve().parent
KEY = 'sk_live_Qz7"W\\m4R'
# What every spelling of the key holds, and nothing else in these texts does.
KEY_PART = "Qz7"
POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"  # USDC/WETH 0.05 %, in the known-pools table
# The service's answer, masked: its message and its metadata as the texts quote them.
MASKED = ("status: 'The request does not have valid authentication credentials', self: \"bad key *** "
          "(x-api-key=***)\", metadata: {\"x-echo\": \"***\"}")

# Each road: the call, and the text it fails with ({} the service's answer as the texts show it).
ROADS = {
    "stream": ('p.blocks_by_number("Ethereum", 100, 101)',
               "TarvixDataProvider error: Error in blocks query: Generic error: gRPC error: grpc status: {}"),
    "stream_midway": ("p.uniswap_v3_pool_exchange_rate(POOL, B.block_number(100), B.block_number(101))",
                      "TarvixDataProvider error: Error in uniswap_v3_pool_exchange_rate: stream error: {}"),
    "unary": ("p.uniswap_v3_pool_liquidity_positions_by_number(POOL, 100)",
              "TarvixDataProvider error: Error in uniswap_v3_pool_liquidity_positions: Generic error: gRPC error: "
              "grpc status: {}"),
    "historical_time": ("SimulationTime.block_range(10, 12, True)",
                        "Error when creating builder: Generic error: gRPC error: grpc status: {}"),
    "historical_spot": ("historical_spot_run()", "Error running simulator: Generic error: stream error: {}"),
}

CHILD = textwrap.dedent("""
    import json
    import kelvara
    from kelvara import SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder, tarvix
    B = tarvix.BlockNumberOrTimestamp
    POOL = {pool!r}
    kelvara.activate_log()

    def historical_spot_run():
        spot = SpotOracleBuilder('USDC')
        spot.add_historical_process('WETH/USDC', SimulationTime.block_range(10, 12, False))
        return next(SimulatorBuilder(SimulationTime.block_range(10, 12, False), SharedStateBuilder(spot)).build())

    p = tarvix.TarvixDataProvider()
    out = {{}}
    for name, code in {roads!r}.items():
        try:
            eval(code)
            out[name] = "ok"
        except Exception as e:  # noqa: BLE001
            out[name] = str(e)
    print("outcomes", json.dumps(out), flush=True)
""")


@pytest.fixture(scope="module")
def service():
    running = market_service.start()  # skipped without grpcio and grpcio-tools
    import grpc

    pb = running.service.stubs

    def refuse(request, context):
        context.set_trailing_metadata([("x-echo", KEY)])
        context.abort(grpc.StatusCode.UNAUTHENTICATED,
                      f"bad key {KEY} (x-api-key={urllib.parse.quote(KEY, safe='')})")

    def midway(request, context):  # one rate, then the refusal: the stream's failure
        yield pb.uniswap_pb2.ExchangeRate(block_number=100, sqrt_price_x96=(2**96).to_bytes(13, "big"))
        refuse(request, context)

    handlers = running.service.handlers
    handlers["GetBlocksByNumber"] = refuse
    handlers["GetPoolPositions"] = refuse
    handlers["GetExchangeRates"] = midway
    yield running
    running.stop()


@pytest.mark.parametrize("level", ["error", "warn", "info", "debug", "trace"])
def test_a_service_answer_quoting_the_api_key_shows_it_masked_on_every_road(service, level, tmp_path):
    config, calls, cache = tmp_path / "tarvix.toml", tmp_path / "calls.log", tmp_path / "cache"
    config.write_text(service.config(api_key=KEY))
    cache.mkdir(mode=0o700)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
    env.update({"PYTHONPATH": str(HERE) + os.pathsep + env.get("PYTHONPATH", ""), "NO_COLOR": "1",
                "KELVARA_LOG": level, "TARVIX_CONFIG": str(config), "TARVIX_LOG": str(calls),
                "TARVIX_CACHE_DIR": str(cache)})
    code = CHILD.format(pool=POOL, roads={name: call for name, (call, _) in ROADS.items()})
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-4000:]
    lines = proc.stdout.splitlines()
    outcomes = json.loads(lines[-1].removeprefix("outcomes "))
    # The errors: the service's answer is shown, with the key masked in each of its spellings.
    assert outcomes == {name: text.format(MASKED) for name, (_, text) in ROADS.items()}
    # The call log: a failure line for each query that reached the service, the answer masked.
    logged = calls.read_text().splitlines()
    assert len(logged) >= len(ROADS) and sum(MASKED in line for line in logged) >= len(ROADS), logged
    # The log lines of this level (at TRACE, the returned errors), and whatever else was written.
    log_lines = lines[:-1] + proc.stderr.splitlines()
    assert any(f"Log enabled with level: {level}" in line for line in log_lines) or level in ("error", "warn")
    if level == "trace":
        assert any(MASKED in line for line in log_lines), log_lines
    for text in [*logged, *log_lines]:
        assert KEY_PART not in text, text
