"""The typed market-data queries against the loopback gRPC service of tests/python/peers serving
fixture rows: each query's result, call text and cache file name; the same calls answered from the
cache files with the service stopped; exchange rates stamped with their blocks' times and checked
bit for bit against Python; block lists out of order refused. The queries are reached through
kelvara._testing.market_query, which makes a data context for the call (the process-wide one is
left alone); the engine's use of them is in test_market_engine.py.

A test whose package is missing (grpcio, grpcio-tools, trustme, eth_abi) is skipped, except in CI
(CI=true)."""

import csv
import json
import os
import pathlib
import random
import re
import subprocess
import sys

import pytest

from needs import optional_module

from kelvara import _testing as t
from peers import market_service

eth_abi = optional_module("the market-query tests", "eth_abi")

DATA = pathlib.Path(__file__).resolve().parents[2] / "src" / "market_data" / "rows" / "data"
# A pool of the known-pools table: USDC (6 decimals) / WETH (18 decimals).
POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"
ASSET = f"Asset {{ address: {POOL} }}"
WETH = "0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2"
T0 = 1_600_000_000
# The fixture chain: blocks 1000..1011 at uneven spacing.
CHAIN = [(1000 + i, T0 + 13 * i + (i % 3)) for i in range(12)]


def iso(seconds):
    import datetime

    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def block_row(number, seconds):
    return {"number": number, "timestamp": iso(seconds)}


def sqrt_price(i):
    # Prices of every size: below 2^53, around 2^96, up to 2^160.
    return [3, 2**96, 2**96 + 1, (2**53 + 1) << 60, 2**160 - 1, 79228162514264337593543950336 * 1500 + 12345,
            1 << 100, 123456789 ** 4, 2**127 - 1, 2**64 + 1, 10**30, 7 * 2**80][i]


def factor(d0, d1):
    """10^(d0 − d1) by repeated squaring of 10.0, 1 / that for a negative power."""
    n = abs(d0 - d1)
    result = 10.0 if n & 1 else 1.0
    base = 10.0
    n >>= 1
    while n:
        base *= base
        if n & 1:
            result *= base
        n >>= 1
    return 1.0 / result if d0 < d1 else result


def rate(v, fac):
    q = float(v) / 2**96
    return fac * (q * q)


def install_fixture(service, pb):
    blocks = {n: pb.block_pb2.BlockInfo(number=n, timestamp=s) for n, s in CHAIN}
    h = service.handlers
    h["GetBlocksByNumber"] = lambda r, c: iter([blocks[n] for n, _ in CHAIN if r.start_block <= n <= r.end_block])
    h["GetBlocksByTimestamp"] = lambda r, c: iter(
        [blocks[n] for n, s in CHAIN if r.start_timestamp <= s <= r.end_timestamp])

    def last_before(r, c):
        found = [n for n, s in CHAIN if s < r.timestamp]
        return pb.block_pb2.BlockInfoResponse(block=blocks[found[-1]]) if found else pb.block_pb2.BlockInfoResponse()

    def first_after(r, c):
        found = [n for n, s in CHAIN if s > r.timestamp]
        return pb.block_pb2.BlockInfoResponse(block=blocks[found[0]]) if found else pb.block_pb2.BlockInfoResponse()

    h["GetLastBlockBeforeTimestamp"] = last_before
    h["GetFirstBlockAfterTimestamp"] = first_after
    h["GetExchangeRates"] = lambda r, c: iter([
        pb.uniswap_pb2.ExchangeRate(block_number=n, sqrt_price_x96=sqrt_price(i).to_bytes(21, "big").lstrip(b"\0"))
        for i, (n, _) in enumerate(CHAIN)
        if r.start_block <= n and (not r.HasField("end_block") or n <= r.end_block)])
    mint = bytes.fromhex("3c8a7d8d") + eth_abi.encode(["address", "int24", "int24", "uint128", "bytes"],
                                                      ["0x" + "ab" * 20, -600, 600, 5000, b""])
    h["GetTraces"] = lambda r, c: iter([pb.trace_pb2.TraceRow(block_number=1003, tx_index=2,
                                                              address_from=bytes.fromhex("cd" * 20), input=mint)])
    position = pb.uniswap_pb2.SelectedPoolPosition
    h["GetPoolPositions"] = lambda r, c: pb.uniswap_pb2.GetPoolPositionsResponse(positions=[
        position(tick_lower=-600, tick_upper=600, liquidity=(r.block_number).to_bytes(4, "big"),
                 owner=bytes.fromhex("ee" * 20), token_id=9)])


@pytest.fixture(scope="module")
def server():
    running = market_service.start()
    install_fixture(running.service, running.service.stubs)
    yield running
    running.stop()


@pytest.fixture
def cache_env(tmp_path, monkeypatch):
    for name in list(os.environ):
        if name.startswith("TARVIX_"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("TARVIX_CACHE_DIR", str(tmp_path))
    return tmp_path


def known_tokens():
    with open(DATA / "known_tokens.csv", newline="") as f:
        return list(csv.DictReader(f))


def pair_pool_addresses(a, b):
    tokens = {row["symbol"]: row["address"].lower() for row in reversed(known_tokens())}
    wanted = {tokens[a], tokens[b]}
    seen = {}
    with open(DATA / "uniswap_v3_pools.csv", newline="") as f:
        for row in csv.DictReader(f):
            if {row["Token0"].lower(), row["Token1"].lower()} == wanted:
                seen.setdefault(row["Pool"].lower(), None)
    return list(seen)


def rate_rows(first, last):
    fac = factor(6, 18)
    return [{"timestamp": iso(s), "block_number": n, "exchange_rate": rate(sqrt_price(i), fac)}
            for i, (n, s) in enumerate(CHAIN) if first <= n <= last]


WETH_ROW = {"address": WETH, "name": "Wrapped Ether", "symbol": "WETH", "decimals": 18, "verified": True}
CHAIN_AT = dict(CHAIN)

# (query, arguments, call text, the expected result or a check of it)
QUERIES = [
    ("token_info", ("Ethereum", "WETH"), "token_info(blockchain = Ethereum, descriptor = WETH)", WETH_ROW),
    ("token_info", ("Ethereum", WETH.upper().replace("0X", "0x")),
     f"token_info(blockchain = Ethereum, descriptor = {WETH})", WETH_ROW),
    ("token_info", ("Ethereum", "weth"), "token_info(blockchain = Ethereum, descriptor = weth)", None),
    ("all_token_info", ("Ethereum",), "all_token_info(blockchain = Ethereum)",
     lambda rows: WETH_ROW in rows and len({r["symbol"] for r in rows}) == len(rows)),
    ("blocks_by_number", ("Ethereum", 1002, 1005), "blocks_by_number(blockchain = Ethereum, begin = 1002, end = Some(1005))",
     [block_row(n, s) for n, s in CHAIN[2:6]]),
    ("blocks_by_number", ("Ethereum", 1010, None), "blocks_by_number(blockchain = Ethereum, begin = 1010, end = None)",
     [block_row(n, s) for n, s in CHAIN[10:]]),
    ("blocks_by_timestamp", ("Ethereum", iso(T0 + 13) .replace("Z", ".250Z"), iso(T0 + 60)),
     f"blocks_by_timestamp(blockchain = Ethereum, begin = Timestamp({iso(T0 + 13)[:-1]}.250Z), "
     f"end = Some({iso(T0 + 60)[:10]} {iso(T0 + 60)[11:19]} UTC))",
     [block_row(n, s) for n, s in CHAIN if T0 + 13 <= s <= T0 + 60]),
    ("block_before_timestamp", ("Ethereum", iso(T0 + 40)),
     f"block_before_timestamp(blockchain = Ethereum, at = Timestamp({iso(T0 + 40)}))", block_row(*CHAIN[3])),
    ("block_before_timestamp", ("Ethereum", iso(T0)), f"block_before_timestamp(blockchain = Ethereum, at = Timestamp({iso(T0)}))",
     None),
    ("uniswap_v3_pool_info", (POOL,), f"uniswap_v3_pool_info(contract = {ASSET})",
     {"token0": "0xa0b86991c6218b36c1d19d4a2e9eb0ce3606eb48", "token1": WETH, "token0_symbol": "USDC",
      "token1_symbol": "WETH", "token0_decimals": 6, "token1_decimals": 18, "created_at_timestamp": "2021-05-04T19:52:36Z",
      "created_at_block": 12369739, "fee_tier": 500, "tick_spacing": 10}),
    ("uniswap_v3_pool_info", ("0x" + "11" * 20,), "uniswap_v3_pool_info(contract = Asset { address: 0x" + "11" * 20 + " })",
     None),
    ("uniswap_v3_token_pair_pools", ("WETH", "USDC"), "uniswap_v3_token_pair_pools(token0 = WETH, token1 = Some(USDC))",
     lambda rows: [r["pool_address"] for r in rows] == pair_pool_addresses("WETH", "USDC")
     and len({r["evaluated_at"] for r in rows}) == 1 and all(r["volume_usd"] == r["fees_usd"] == 0.0 for r in rows)),
    ("uniswap_v3_pool_exchange_rate", (POOL, 1001, 1004, None, None),
     f"uniswap_v3_pool_exchange_rate(contract = {ASSET}, begin = BlockNumber(1001), end = Some(BlockNumber(1004)), "
     "limit = None, offset = None)", rate_rows(1001, 1004)),
    ("uniswap_v3_pool_exchange_rate", (POOL, iso(T0 + 14), iso(T0 + 100), 3, 1),
     f"uniswap_v3_pool_exchange_rate(contract = {ASSET}, begin = Timestamp({iso(T0 + 14)}), "
     f"end = Some(Timestamp({iso(T0 + 100)})), limit = Some(3), offset = Some(1))", rate_rows(1000, 1008)[1:4]),  # widened: 1000 to 1008
    ("uniswap_v3_pool_exchange_rate", ("0x" + "11" * 20, 1001, None, None, None),
     "uniswap_v3_pool_exchange_rate(contract = Asset { address: 0x" + "11" * 20 + " }, begin = BlockNumber(1001), "
     "end = None, limit = None, offset = None)", None),
    ("uniswap_v3_pool_calls", (POOL, 1000, 1011, None, None),
     f"uniswap_v3_pool_calls(contract = {ASSET}, begin = BlockNumber(1000), end = Some(BlockNumber(1011)), "
     "limit = None, offset = None)",
     [{"timestamp": "1970-01-01T00:00:00Z", "block_number": 1003, "trace_index": 2, "call_name": "Mint",
       "from": "0x" + "cd" * 20, "data": {"recipient": "0x" + "ab" * 20, "tickLower": "-600", "tickUpper": "600",
                                          "amount": "5000"}}]),
    ("uniswap_v3_pool_liquidity_positions_by_number", (POOL, 1005),
     f"uniswap_v3_pool_liquidity_positions_by_number(contract = {ASSET}, at = 1005)",
     [{"token_id": 9, "owner": "0x" + "ee" * 20, "tick_lower": -600, "tick_upper": 600, "lp_amount": hex(1005)}]),
    ("uniswap_v3_pool_liquidity_positions_by_timestamp", (POOL, iso(T0 + 40).replace("Z", ".5Z")),
     f"uniswap_v3_pool_liquidity_positions_by_timestamp(contract = {ASSET}, at = {iso(T0 + 40)[:10]} "
     f"{iso(T0 + 40)[11:19]}.500 UTC)",
     [{"token_id": 9, "owner": "0x" + "ee" * 20, "tick_lower": -600, "tick_upper": 600, "lp_amount": hex(1003)}]),
]


def expected_file_names():
    """The file names by Python's own SipHash-1-3 (str/bytes hashing with PYTHONHASHSEED=0)."""
    args = [call[len(name) + 1:-1] for name, _, call, _ in QUERIES]
    code = ("import json, sys\nargs = json.loads(sys.stdin.read())\n"
            "print(json.dumps(['%016X' % (hash(a.encode() + b'\\xff') & (2**64 - 1)) for a in args]))")
    env = dict(os.environ, PYTHONHASHSEED="0")
    out = subprocess.run([sys.executable, "-c", code], input=json.dumps(args), env=env, capture_output=True,
                         text=True, check=True).stdout
    return [f"{name}-{h}" for (name, *_), h in zip(QUERIES, json.loads(out))]


def check(result, expected):
    if callable(expected):
        assert expected(result), result
    else:
        assert result == expected


def test_results_call_texts_and_files_then_the_same_from_the_cache(server, cache_env, monkeypatch):
    """Every query once against the service (action Cache writes its file), then again with the
    service stopped and the action Read: the same answers, from the files alone."""
    files = expected_file_names()
    assert files[0] == "token_info-31BF97ED37F189F2"
    first = []
    for (name, args, call, expected), file in zip(QUERIES, files):
        out = t.market_query(server.config(), name, *args)
        assert (out["call"], out["file"]) == (call, file)
        check(out["result"], expected)
        assert (cache_env / file).read_bytes().startswith(call.encode() + b"\n")
        first.append(out["result"])

    # The service's fresh server: gone. Read answers from the files; a call without a file fails.
    stopped = market_service.start()
    config = stopped.config()
    stopped.stop()
    monkeypatch.setenv("TARVIX_CACHE_ACTION", "Read")
    for (name, args, _, _), result in zip(QUERIES, first):
        assert t.market_query(config, name, *args)["result"] == result
    with pytest.raises(ValueError, match="^Error reading cache file '.*blocks_by_number-[0-9A-F]{16}'"):
        t.market_query(config, "blocks_by_number", "Ethereum", 1, 2)


def test_exchange_rates_bit_for_bit_and_one_block_query_for_their_times(server, cache_env):
    service, pb = server.service, server.service.stubs
    rng = random.Random(43)
    values = [rng.getrandbits(rng.choice([8, 53, 64, 96, 97, 128, 160])) | 1 for _ in range(60)] + [0, 2**96]
    chain = [(5000 + 3 * i, T0 + 40 * i) for i in range(len(values))]
    order = list(range(len(values)))
    rng.shuffle(order)  # the service's order is kept, and the block query covers the rows' range
    saved = dict(service.handlers)
    try:
        service.handlers["GetExchangeRates"] = lambda r, c: iter([
            pb.uniswap_pb2.ExchangeRate(block_number=chain[i][0], sqrt_price_x96=values[i].to_bytes(20, "big").lstrip(b"\0"))
            for i in order])
        service.handlers["GetBlocksByNumber"] = lambda r, c: iter([
            pb.block_pb2.BlockInfo(number=n, timestamp=s) for n, s in chain if r.start_block <= n <= r.end_block])
        service.calls.clear()
        rows = t.market_query(server.config(), "uniswap_v3_pool_exchange_rate", POOL, 4000, 9000)["result"]
        fac = factor(6, 18)
        assert [(r["block_number"], r["timestamp"]) for r in rows] == [(chain[i][0], iso(chain[i][1])) for i in order]
        assert [r["exchange_rate"].hex() for r in rows] == [rate(values[i], fac).hex() for i in order]
        blocks = [c.request for c in service.calls if c.method == "GetBlocksByNumber"]
        assert [(b.start_block, b.end_block) for b in blocks] == [(5000, 5000 + 3 * (len(values) - 1))]

        # A row whose block the service does not know fails the query, and nothing is cached.
        service.handlers["GetBlocksByNumber"] = lambda r, c: iter([
            pb.block_pb2.BlockInfo(number=n, timestamp=s) for n, s in chain[1:]])
        with pytest.raises(ValueError, match="^No block found for the exchange rate at block 5000$"):
            t.market_query(server.config(), "uniswap_v3_pool_exchange_rate", POOL, 4000, 9001)
        assert len(list(cache_env.glob("uniswap_v3_pool_exchange_rate-*"))) == 1  # the first call's
    finally:
        service.handlers.clear()
        service.handlers.update(saved)


@pytest.mark.parametrize("numbers, times, bad", [
    ([5, 6, 6], [0, 12, 24], "block 6 ("),            # a number repeated
    ([5, 7, 6], [0, 12, 24], "block 6 ("),            # numbers going back
    ([5, 6, 7], [0, 24, 12], "block 7 ("),            # a time going back
])
def test_block_lists_out_of_order_are_refused_and_not_cached(server, cache_env, numbers, times, bad):
    service, pb = server.service, server.service.stubs
    saved = dict(service.handlers)
    try:
        service.handlers["GetBlocksByNumber"] = lambda r, c: iter([
            pb.block_pb2.BlockInfo(number=n, timestamp=T0 + s) for n, s in zip(numbers, times)])
        with pytest.raises(ValueError, match=r"^Blocks out of order: " + re.escape(bad)):
            t.market_query(server.config(), "blocks_by_number", "Ethereum", 1, 9)
        assert list(cache_env.iterdir()) == []
    finally:
        service.handlers.clear()
        service.handlers.update(saved)


@pytest.mark.parametrize("name, args", [
    ("token_info", ("Ethereum", "WETH")), ("uniswap_v3_pool_info", (POOL,)),
    ("uniswap_v3_token_pair_pools", ("WETH", None)), ("blocks_by_number", ("Ethereum", 1, 0)),
    ("uniswap_v3_pool_calls", (POOL, 1, None, 5, None)),
])
def test_without_a_grpc_table_every_live_part_fails_first(cache_env, name, args):
    with pytest.raises(ValueError, match="^gRPC configuration missing$"):
        t.market_query('[eth-rpc]\nurl = "http://127.0.0.1:1"\n', name, *args)
    assert t.market_query(None, "all_token_info", "Ethereum")["result"]


@pytest.mark.parametrize("text, error", [
    ("", "invalid token descriptor: must be an Ethereum address or a valid token symbol"),
    ("A/B", "invalid token descriptor: must be an Ethereum address or a valid token symbol"),
])
def test_descriptor_and_chain_texts_are_checked(text, error):
    with pytest.raises(ValueError, match="^" + error + "$"):
        t.market_query(None, "token_info", "Ethereum", text)
    with pytest.raises(ValueError, match="^Cannot convert string 'ethereum' into Blockchain id$"):
        t.market_query(None, "token_info", "ethereum", "WETH")


def test_a_short_hex_descriptor_is_a_symbol():
    out = t.market_query('[grpc]\nurl = "http://127.0.0.1:1"\n', "token_info", "Ethereum", "0xabc")
    assert out["call"] == "token_info(blockchain = Ethereum, descriptor = 0xabc)" and out["result"] is None


def test_rows_are_put_in_time_order_stably():
    times = ["2021-01-01T00:00:02Z", "2021-01-01T00:00:01Z", "2021-01-01T00:00:02Z", "2021-01-01T00:00:00.5Z"]
    assert t.sort_indices_by_timestamp(times) == [3, 1, 0, 2]
    assert t.sort_indices_by_timestamp([]) == [] and t.sort_indices_by_timestamp(times[:1]) == [0]


def test_positions_at_a_time_before_the_first_block_fail_and_ask_for_none(server, cache_env):
    server.service.calls.clear()
    with pytest.raises(ValueError, match=r"^No block found before timestamp 2020-09-13 12:26:40\.500 UTC$"):
        t.market_query(server.config(), "uniswap_v3_pool_liquidity_positions_by_timestamp", POOL,
                       iso(T0).replace("Z", ".5Z"))
    assert [c.method for c in server.service.calls] == ["GetLastBlockBeforeTimestamp"]
