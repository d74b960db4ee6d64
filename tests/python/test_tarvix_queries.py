"""The data provider's query methods against a real grpcio market-data service on 127.0.0.1
(tests/python/peers): each method's results, absent tokens and pools as None, the derived
operations (the pool of a token pair, spot values with their block times, the rate in force at
given times) and the query-level failures behind the methods' prefixes. The provider lives in a
subprocess (the data context is one per process); the service runs here."""

import datetime
import json
from pathlib import Path
import sys

import pytest

from gil_probe import while_a_thread_waits
from needs import require_modules

from kelvara import _testing

sys.path.insert(0, str(Path(__file__).resolve().parent))
from peers import market_service  # noqa: E402
from test_tarvix_provider import P, config_file, run_python  # noqa: E402

POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"        # USDC/WETH 0.05 %, in the known-pools table
UNKNOWN_POOL = "0x" + "12" * 20
USDC = "0xa0b86991c6218b36c1d19d4a2e9eb0ce3606eb48"
WETH = "0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2"
USDC_CHECKSUM = "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48"
T100, T101 = 1_620_169_800, 1_620_169_812                   # the two blocks' times


@pytest.fixture(scope="module")
def server():
    running = market_service.start()
    pb = running.service.stubs
    blocks = [pb.block_pb2.BlockInfo(number=100, timestamp=T100), pb.block_pb2.BlockInfo(number=101, timestamp=T101)]
    handlers = running.service.handlers
    handlers["GetBlocksByNumber"] = lambda r, c: iter(blocks)
    handlers["GetBlocksByTimestamp"] = lambda r, c: iter(blocks)
    handlers["GetLastBlockBeforeTimestamp"] = lambda r, c: pb.block_pb2.BlockInfoResponse(
        block=blocks[0] if r.timestamp > T100 - 1000 else None)
    handlers["GetFirstBlockAfterTimestamp"] = lambda r, c: pb.block_pb2.BlockInfoResponse(block=blocks[1])
    # Rates of 1e-12 at block 100 and 4e-12 at block 101 (USDC has 6 decimals, WETH 18).
    rates = [pb.uniswap_pb2.ExchangeRate(block_number=100, sqrt_price_x96=(2**96).to_bytes(13, "big")),
             pb.uniswap_pb2.ExchangeRate(block_number=101, sqrt_price_x96=(2**97).to_bytes(13, "big"))]
    handlers["GetExchangeRates"] = lambda r, c: iter(rates)
    position = pb.uniswap_pb2.SelectedPoolPosition
    handlers["GetPoolPositions"] = lambda r, c: pb.uniswap_pb2.GetPoolPositionsResponse(positions=[
        position(tick_lower=-887272, tick_upper=887272, liquidity=b"\xff" * 16, owner=bytes.fromhex("ee" * 20)),
        position(liquidity=b"\x05", owner=b"\x01" * 20, token_id=7)])
    yield running
    running.stop()


@pytest.fixture(scope="module")
def answers(server, tmp_path_factory):
    directory = tmp_path_factory.mktemp("queries")
    config = directory / "config.toml"
    config.write_text(server.config())
    code = f"""
POOL, UNKNOWN_POOL, USDC, WETH, USDC_CHECKSUM = {POOL!r}, {UNKNOWN_POOL!r}, {USDC!r}, {WETH!r}, {USDC_CHECKSUM!r}
def at(s):
    return datetime.datetime.fromtimestamp(s, UTC)
p = tarvix.TarvixDataProvider()
out = {{}}
def keep(name, fn):
    try:
        value = fn()
    except BaseException as e:
        out[name] = [type(e).__name__, str(e)]
        return
    if hasattr(value, "move_as_dict"):
        out[name] = ["columns", value.move_as_dict()]
    elif hasattr(value, "to_dict"):
        out[name] = ["row", repr(value), {{k: str(v) for k, v in value.to_dict().items()}}]
    elif isinstance(value, tuple):
        out[name] = ["tuple", [[str(x) for x in value[0]], value[1]]]
    elif isinstance(value, list) and value and isinstance(value[0], datetime.datetime):
        out[name] = ["times", [[str(x), x.tzinfo is UTC] for x in value]]
    else:
        out[name] = ["ok", repr(value)]
keep("weth", lambda: p.token_info("Ethereum", "WETH"))
keep("weth_lower_symbol", lambda: p.token_info("Ethereum", "weth"))
keep("usdc_by_checksum", lambda: p.token_info("Ethereum", USDC_CHECKSUM))
keep("unknown_token", lambda: p.token_info("Ethereum", UNKNOWN_POOL))
keep("all_tokens", lambda: p.all_token_info("Ethereum"))
keep("blocks", lambda: p.blocks_by_number("Ethereum", 100, 101))
keep("blocks_open", lambda: p.blocks_by_number("Ethereum", 100))
keep("blocks_none", lambda: p.blocks_by_number("Ethereum", 100, None))
keep("blocks_by_time", lambda: p.blocks_by_timestamp("Ethereum", at(T100), at(T101)))
keep("times", lambda: p.get_timestamps_from_interval(at(T100), at(T101)))
keep("blocks_backwards", lambda: p.blocks_by_number("Ethereum", 100, 99))
keep("times_backwards", lambda: p.get_timestamps_from_interval(at(T101), at(T101 - 1)))
keep("pools_of_one_token", lambda: p.uniswap_v3_token_pair_pools("WETH"))
keep("pool", lambda: p.uniswap_v3_pool_info(POOL.upper().replace("0X", "0x")))
keep("unknown_pool", lambda: p.uniswap_v3_pool_info(UNKNOWN_POOL))
keep("pair", lambda: p.uniswap_v3_token_pair_pools("USDC", "WETH"))
keep("pair_refused", lambda: p.uniswap_v3_token_pair_pools("A/B"))
keep("chosen", lambda: p.get_univ3_pool_info("USDC", "WETH", USDC_CHECKSUM, WETH.upper().replace("0X", "0x")))
keep("chosen_swapped", lambda: p.get_univ3_pool_info("WETH", "USDC", WETH, USDC))
keep("chosen_bad", lambda: p.get_univ3_pool_info("USDC", "WETH", "0x12", "nope"))
keep("chosen_case", lambda: p.get_univ3_pool_info("usdc", "WETH", USDC, WETH))
keep("rates", lambda: p.uniswap_v3_pool_exchange_rate(POOL, B.block_number(100), B.block_number(101)))
keep("rates_unknown", lambda: p.uniswap_v3_pool_exchange_rate(UNKNOWN_POOL, B.block_number(100)))
keep("spot", lambda: p.get_spot_values(POOL, "100", "+101"))
keep("spot_unknown", lambda: p.get_spot_values(UNKNOWN_POOL, "100", "101"))
keep("at_times", lambda: p.get_spot_values_at_timestamps(POOL, [at(T100 + 5), at(T100 - 50), at(T101 + 60), at(T101)]))
keep("at_times_unknown", lambda: p.get_spot_values_at_timestamps(UNKNOWN_POOL, [at(T100)]))
keep("positions", lambda: p.uniswap_v3_pool_liquidity_positions_by_number(POOL, 100))
keep("positions_by_time", lambda: p.uniswap_v3_pool_liquidity_positions_by_timestamp(POOL, at(T101)))
keep("positions_too_early", lambda: p.uniswap_v3_pool_liquidity_positions_by_timestamp(POOL, at(T100 - 3600)))
keep("calls_limit", lambda: p.uniswap_v3_pool_calls(POOL, B.block_number(100), B.block_number(101), limit=10))
keep("calls_time", lambda: p.uniswap_v3_pool_calls(POOL, B.timestamp(T100), B.block_number(101)))
keep("calls", lambda: p.uniswap_v3_pool_calls(POOL, B.block_number(100), B.block_number(101)))
print(json.dumps(out, default=str))
"""
    out = run_python(f"T100, T101 = {T100}, {T101}\n" + code, {"TARVIX_CONFIG": str(config)})
    return json.loads(out), server.service


def test_tokens(answers):
    got, _ = answers
    kind, text, d = got["weth"]
    assert kind == "row" and d["symbol"] == "WETH" and d["address"] == WETH and d["decimals"] == "18"
    assert text.startswith(f"TokenInfo(address='{WETH}', name='")
    assert got["weth_lower_symbol"] == got["unknown_token"] == ["ok", "None"]
    assert got["usdc_by_checksum"][2]["address"] == USDC
    kind, tokens = got["all_tokens"]
    assert kind == "columns" and list(tokens) == ["address", "name", "symbol", "decimals", "verified"]
    assert "WETH" in tokens["symbol"] and len(set(tokens["symbol"])) == len(tokens["symbol"]) > 100


def test_blocks(answers):
    got, service = answers
    expected = ["columns", {"number": [100, 101], "timestamp": [T100, T101]}]
    assert got["blocks"] == got["blocks_open"] == got["blocks_none"] == got["blocks_by_time"] == expected
    requests = [c.request for c in service.calls if c.method == "GetBlocksByNumber"]
    assert any(r.start_block == 100 and r.end_block == 4294967295 for r in requests)
    stamp = lambda s: str(datetime.datetime.fromtimestamp(s, datetime.timezone.utc))  # noqa: E731
    assert got["times"] == ["times", [[stamp(T100), True], [stamp(T101), True]]]


def test_bounds_out_of_order(answers):
    got, _ = answers
    assert got["blocks_backwards"] == ["TarvixDataProviderError", P + "Error in blocks query: Generic error: gRPC error: "
                                       "Invalid argument: end_block must be greater than or equal to start_block"]
    assert got["times_backwards"] == ["TarvixDataProviderError", P + "Error in get_timestamps_from_interval: Generic error: "
                                      "gRPC error: Invalid argument: end_timestamp must be greater than or equal to start_timestamp"]


def test_pools(answers):
    got, _ = answers
    kind, text, d = got["pool"]
    assert kind == "row" and d["token0"] == USDC and d["token1"] == WETH and d["fee_tier"] == "0.0005"
    assert "token0_symbol='USDC', token1_symbol=WETH," in text and "fee_tier=0.0005," in text
    assert got["unknown_pool"] == ["ok", "None"]
    kind, pair = got["pair"]
    assert kind == "columns" and POOL in pair["pool_address"]
    assert set(zip(pair["token0_symbol"], pair["token1_symbol"])) <= {("USDC", "WETH"), ("WETH", "USDC")}
    kind, one = got["pools_of_one_token"]
    assert kind == "columns" and POOL in one["pool_address"] and len(one["pool_address"]) > len(pair["pool_address"])
    assert all("WETH" in (a, b) for a, b in zip(one["token0_symbol"], one["token1_symbol"]))
    assert got["pair_refused"] == ["TarvixDataProviderError", P + "Error in uniswap_v3_token_pair_pools: invalid token "
                                   "descriptor: must be an Ethereum address or a valid token symbol"]


def test_pool_of_a_token_pair(answers):
    got, _ = answers
    kind, chosen = got["chosen"]
    assert kind == "ok"
    chosen = eval(chosen)  # the repr of a dict of plain values
    assert set(chosen) == {"spot", "pool_address", "fee_tier", "TVL", "protocol_name", "calibration_param"}
    assert chosen["spot"] == ["USDC", "WETH"] and chosen["protocol_name"] == "amm_uniswap_v3"
    assert chosen["calibration_param"] == "max_tvl" and isinstance(chosen["TVL"], float)
    # The largest value locked, the last of equal ones, among the pair's pools.
    pair = got["pair"][1]
    rows = list(zip(pair["pool_address"], pair["total_value_locked_usd"], pair["fee_tier"]))
    best = max(v for _, v, _ in rows)
    address, _, fee = [r for r in rows if r[1] == best][-1]
    assert chosen["pool_address"] == address and chosen["fee_tier"] == float(fee)
    swapped = eval(got["chosen_swapped"][1])
    assert swapped["spot"] == ["WETH", "USDC"] and swapped["pool_address"] == address
    assert got["chosen_bad"] == ["TarvixDataProviderError", P + "Error in get_pool_info: Generic error: Invalid token0 address: 0x12"]
    assert got["chosen_case"] == ["TarvixDataProviderError",
                                  P + "Error in get_pool_info: Generic error: No valid pools found for the given token pair"]


def test_exchange_rates_and_spot_values(answers):
    got, _ = answers
    assert got["rates"] == ["columns", {"timestamp": [T100, T101], "block_number": [100, 101],
                                        "exchange_rate": [1e-12, 4e-12]}]
    assert got["rates_unknown"] == ["TarvixDataProviderError", P + "Error in uniswap_v3_pool_exchange_rate()"]
    stamp = lambda s: str(datetime.datetime.fromtimestamp(s, datetime.timezone.utc))  # noqa: E731
    # The rows' block times, not 1970.
    assert got["spot"] == ["tuple", [[stamp(T100), stamp(T101)], [1e-12, 4e-12]]]
    no_data = "Generic error: No data available for the given pool address"
    assert got["spot_unknown"] == ["TarvixDataProviderError", P + "Error in get_spot_values: " + no_data]
    # The rate in force at each time: the earlier row between rows, the first before them all.
    assert got["at_times"] == ["ok", repr([1e-12, 1e-12, 4e-12, 4e-12])]
    assert got["at_times_unknown"] == ["TarvixDataProviderError", P + "Error in get_spot_values_at_timestamps: " + no_data]


def test_positions_and_calls(answers):
    got, _ = answers
    expected = {"token_id": [None, 7], "owner": ["0x" + "ee" * 20, "0x" + "01" * 20], "tick_lower": [-887272, 0],
                "tick_upper": [887272, 0], "lp_amount": [2**128 - 1, 5]}
    assert got["positions"] == got["positions_by_time"] == ["columns", expected]
    error, message = got["positions_too_early"]
    assert error == "TarvixDataProviderError" and message.startswith(
        P + "Error in uniswap_v3_pool_liquidity_positions: Generic error: No block found before timestamp ")
    assert got["calls_limit"] == ["TarvixDataProviderError", P + "Error in uniswap_v3_pool_calls: Limit must not be provided"]
    assert got["calls_time"] == ["TarvixDataProviderError",
                                 P + "Error in uniswap_v3_pool_calls: Begin block number must be provided"]
    assert got["calls"] == ["columns", {"timestamp": [], "block_number": [], "trace_index": [], "call_name": [],
                                        "from": [], "data": []}]


def test_without_a_grpc_endpoint(tmp_path, server):
    config = tmp_path / "no-grpc.toml"
    config.write_text('[eth-rpc]\nurl = "https://127.0.0.1:9"\n')
    out = run_python(f"""
p = tarvix.TarvixDataProvider()
print(json.dumps([outcome(lambda: p.token_info("Ethereum", "WETH")),
                  outcome(lambda: len(p.all_token_info("Ethereum").move_as_dict()["symbol"]) > 100),
                  outcome(lambda: p.uniswap_v3_pool_liquidity_positions_by_number({POOL!r}, 1)),
                  outcome(lambda: p.uniswap_v3_pool_calls({POOL!r}, B.block_number(1), limit=3))]))
""", {"TARVIX_CONFIG": str(config)})
    assert json.loads(out) == [
        ["TarvixDataProviderError", P + "Error in token_info: Generic error: gRPC configuration missing"],
        ["ok", "True"],
        ["TarvixDataProviderError", P + "Error in uniswap_v3_pool_liquidity_positions: Generic error: gRPC configuration missing"],
        ["TarvixDataProviderError", P + "Error in uniswap_v3_pool_calls: gRPC configuration missing"],
    ]


def test_a_status_with_bytes_that_are_not_utf8_reaches_python_quoted(server, tmp_path):
    # grpc-message arrives percent-encoded (%FF%FE) and a -bin trailer as raw bytes: the error's text
    # writes them as \xFF, on every road.
    import grpc

    def failing(request, context):
        context.set_trailing_metadata((("x-trace-bin", b"\xff\x00"), ("x-note", "plain")))
        context.abort(grpc.StatusCode.INTERNAL, b"\xff\xfe bad")

    handlers = server.service.handlers
    saved = dict(handlers)
    for name in ["GetBlocksByNumber", "GetBlocksByTimestamp", "GetLastBlockBeforeTimestamp", "GetExchangeRates",
                 "GetTraces", "GetPoolPositions"]:
        handlers[name] = failing
    config = tmp_path / "config.toml"
    config.write_text(server.config())
    try:
        out = run_python(f"""
p = tarvix.TarvixDataProvider()
at = datetime.datetime.fromtimestamp({T101}, UTC)
print(json.dumps([outcome(lambda: p.blocks_by_number("Ethereum", 100, 101)),
                  outcome(lambda: p.blocks_by_timestamp("Ethereum", at, at)),
                  outcome(lambda: p.uniswap_v3_pool_exchange_rate({POOL!r}, B.block_number(100), B.block_number(101))),
                  outcome(lambda: p.uniswap_v3_pool_calls({POOL!r}, B.block_number(100), B.block_number(101))),
                  outcome(lambda: p.uniswap_v3_pool_liquidity_positions_by_number({POOL!r}, 100)),
                  outcome(lambda: p.uniswap_v3_pool_liquidity_positions_by_timestamp({POOL!r}, at))]))
""", {"TARVIX_CONFIG": str(config)})
    finally:
        handlers.clear()
        handlers.update(saved)
    outcomes = json.loads(out)
    assert len(outcomes) == 6
    for kind, text in outcomes:
        assert kind == "TarvixDataProviderError", text
        assert text.startswith(P) and "status: 'Internal error', self: \"\\xFF\\xFE bad\", metadata: {" in text, text
        assert '"x-trace-bin": "\\xFF\\0"' in text and '"x-note": "plain"' in text, text


def test_slot0_at_a_time_reads_the_block_before_it(server, tmp_path):
    # The block comes from the market-data service, its time from the node's header.
    require_modules("the slot 0 query test", "eth_abi")
    import eth_abi
    from peers.certs import make_certificates
    from peers.jsonrpc_node import JsonRpcNode, block_object

    certs = make_certificates(tmp_path / "certs")
    node = JsonRpcNode(certs).start()
    try:
        data = eth_abi.encode(["uint160", "int24", "uint16", "uint16", "uint16", "uint8", "bool"],
                              [2**96, -201234, 1, 1, 1, 0, True])
        node.calls[(POOL, 100)] = "0x" + data.hex()
        node.blocks[100] = block_object(100, T100 + 1)
        config = tmp_path / "config.toml"
        config.write_text(server.config() + f'[eth-rpc]\nurl = "{node.url}"\n')
        out = run_python(f"""
p = tarvix.TarvixDataProvider()
early = datetime.datetime.fromtimestamp({T100} - 3600.25, UTC)
print(json.dumps([outcome(lambda: p.uniswap_v3_pool_slot0_data({POOL!r}, B.timestamp({T101}))),
                  outcome(lambda: p.uniswap_v3_pool_slot0_data({POOL!r}, B.timestamp(early)))]))
""", {"TARVIX_CONFIG": str(config), "SSL_CERT_FILE": str(certs.ca_file)})
    finally:
        node.stop()
    found, early = json.loads(out)
    assert found == ["ok", f"UniswapV3PoolSlot0Data(timestamp={T100 + 1}, block_number=100, tick=-201234, "
                           f"sqrt_price_ratio_x96={2**96})"]
    assert early == ["TarvixDataProviderError", P + "Error in uniswap_v3_pool_slot0_data: Generic error: "
                     "No block found before timestamp 2021-05-04 22:09:59.750 UTC"]


def test_a_stalled_service_lets_another_python_thread_run(server, tmp_path):
    # The worker finishes first only if the call's wait gives the interpreter's lock up (gil_probe).
    import threading

    release = threading.Event()
    handlers = server.service.handlers
    answer = handlers["GetPoolPositions"]

    def stalled(request, context):
        release.wait(30)
        return answer(request, context)

    handlers["GetPoolPositions"] = stalled
    config = tmp_path / "config.toml"
    config.write_text(server.config())
    try:
        out = run_python(while_a_thread_waits(f"p.uniswap_v3_pool_liquidity_positions_by_number({POOL!r}, 100)"),
                         {"TARVIX_CONFIG": str(config), "TARVIX_CALL_TIMEOUT_SECS": "3"})
    finally:
        release.set()
        handlers["GetPoolPositions"] = answer
    (error, _), events = json.loads(out)
    assert error == "TarvixDataProviderError"  # the call's deadline
    assert events == ["worker finished", "call returned"]


def test_block_methods_share_their_cache_files(server, tmp_path):
    # blocks_by_timestamp and get_timestamps_from_interval over the same two times are one cached call.
    config = tmp_path / "config.toml"
    config.write_text(server.config())
    (tmp_path / "cache").mkdir()
    env = {"TARVIX_CONFIG": str(config), "TARVIX_CACHE_DIR": str(tmp_path / "cache")}
    code = f"""
p = tarvix.TarvixDataProvider()
first, last = datetime.datetime.fromtimestamp({T100}, UTC), datetime.datetime.fromtimestamp({T101}, UTC)
print(json.dumps([outcome(lambda: p.blocks_by_timestamp("Ethereum", first, last).move_as_dict()["number"]),
                  outcome(lambda: [str(t) for t in p.get_timestamps_from_interval(first, last)])]))
"""
    before = len(server.service.calls)
    written = json.loads(run_python(code, env))
    asked = len(server.service.calls) - before
    again = json.loads(run_python(code, {**env, "TARVIX_CACHE_ACTION": "Read"}))
    assert written == again and written[0] == ["ok", "[100, 101]"]
    assert asked == 1 and len(server.service.calls) - before == 1  # the second process read the file


@pytest.mark.parametrize("fmt", ["JSON", "MessagePack"])
def test_an_infinite_rate_reads_back_from_the_cache_as_written(server, tmp_path, fmt):
    # A price too large for a double is an infinite rate; the cache file gives it back as it was
    # written, in either format. A JSON file whose pool rows hold the infinities' texts and null
    # reads the same way.
    pb = server.service.stubs
    handlers = server.service.handlers
    answer = handlers["GetExchangeRates"]
    handlers["GetExchangeRates"] = lambda r, c: iter([
        pb.uniswap_pb2.ExchangeRate(block_number=n, sqrt_price_x96=b"\xff" * 200) for n in (100, 101)])
    config = tmp_path / "config.toml"
    config.write_text(server.config())
    cache = tmp_path / "cache"
    cache.mkdir()
    env = {"TARVIX_CONFIG": str(config), "TARVIX_CACHE_DIR": str(cache), "TARVIX_CACHE_FORMAT": fmt}
    code = f"""
p = tarvix.TarvixDataProvider()
rates = p.uniswap_v3_pool_exchange_rate({POOL!r}, B.block_number(100), B.block_number(101)).move_as_dict()
pools = p.uniswap_v3_token_pair_pools("USDC", "WETH").move_as_dict()
print(json.dumps([repr(rates["exchange_rate"])] + [repr(pools[k][0]) for k in ("total_value_locked_usd", "volume_usd", "fees_usd")]))
"""
    try:
        written = json.loads(run_python(code, {**env, "TARVIX_CACHE_ACTION": "Cache"}))
    finally:
        handlers["GetExchangeRates"] = answer
    assert written[0] == "[inf, inf]"
    (rates_file,) = cache.glob("uniswap_v3_pool_exchange_rate-*")
    if fmt == "JSON":
        assert rates_file.read_text().count('"exchange_rate": "inf"\n') == 2
        (pools_file,) = cache.glob("uniswap_v3_token_pair_pools-*")
        head, payload = pools_file.read_text().split("__\n", 1)
        rows = json.loads(payload)
        rows[0].update(total_value_locked_usd="inf", volume_usd="-inf", fees_usd=None)
        pools_file.write_text(head + "__\n" + json.dumps(rows, indent=2))
        written[1:] = ["inf", "-inf", "nan"]
    assert json.loads(run_python(code, {**env, "TARVIX_CACHE_ACTION": "Read"})) == written
