"""Every text a peer sends that quotes the API key, as it is or percent-encoded, shows the key
masked wherever the module writes it: the errors raised, the call log (TARVIX_LOG) under each cache
action that asks the peers, the cache files and Verify dumps, and the log lines of every level. The
peers are the tests' Ethereum node and market-data service on 127.0.0.1, each answering with a text
that echoes the key: the node in a JSON-RPC error's message and data (over HTTP 200, over HTTP 500,
as a rate limit, in data whose strings spell it with JSON escapes) and as the id of a result; the
service in its status message and trailing metadata. Each is asked on two roads: the data
provider's method and a builder whose calls are traced (TRACE logs the errors they return).

Where the module writes a peer's bytes in hex itself, the key is met in its hex texts: the refusal
of a slot0() result quotes the node's bytes in lower-case digits, the refusal of a recorded pool call
its 4-byte selector. There a key of hexadecimal digits, as many are, shows in whatever case it was
configured in, and any key shows spelt in hex where the peer's bytes hold it; each is masked. The
name of a header the service's reply was refused for is quoted from a name longer than 64 bytes.

One child process per cache action (at TRACE) and per other log level (under Cache) asks every
peer text (the data context and its cache settings are one per process). Without grpcio or
grpcio-tools (or h2, for the hex texts) these tests are skipped, except in CI (CI=true)."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
import urllib.parse
from pathlib import Path

from kelvara import _testing as t

from needs import require_modules
from peers import market_service
from peers.jsonrpc_node import JsonRpcNode, Reply, block_object, error_object

HERE = Path(__file__).resolve().parent
# A key that percent-encoding changes in three places and that no JSON or quoted text escapes.
KEY = "Qz7W&m4R t9/Xv"
SPELLINGS = {"as is": KEY, "percent-encoded": urllib.parse.quote(KEY, safe="")}
# What every spelling of the key holds, on either side of its first escape, and nothing else does.
KEY_PARTS = ("Qz7W", "m4R")
POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"  # USDC/WETH 0.05 %, in the known-pools table
SLOT0 = "0x" + "00" * 31 + "01" + "00" * 192  # a slot0() answer that decodes: sqrtPriceX96 = 1, the rest 0

NODE_ERRORS = ["error", "error with JSON-escaped data"]  # over HTTP 200, not a rate limit
NODE_ANSWERS = NODE_ERRORS + ["error over HTTP 500", "rate limit", "id of a result"]
# The percent-encoded key holds nothing that a JSON writer escapes: its escaped data spells it as is.
ECHOES = [(peer, answer, spelling) for peer, answers in (("node", NODE_ANSWERS), ("service", ["status"]))
          for answer in answers for spelling in SPELLINGS
          if (answer, spelling) != ("error with JSON-escaped data", "percent-encoded")]
# The block each echo is asked at: the peers choose their answer by it.
BLOCK = {echo: 100 + 10 * i for i, echo in enumerate(ECHOES)}
# The cache actions that ask the peers (Read never does).
ACTIONS = ["Cache", "Write", "TryRead", "Verify"]
LEVELS = ["error", "warn", "info", "debug", "trace"]
RUNS = [(action, "trace") for action in ACTIONS] + [("Cache", level) for level in LEVELS if level != "trace"]


def requested_block(request):
    params = request.body["params"]
    return int(params[1] if request.body["method"] == "eth_call" else params[0], 16)


def node_answer(echo, request):
    """The node's reply to a request (slot 0, or the header) at `echo`'s block."""
    _, answer, spelling = echo
    s = SPELLINGS[spelling]
    if answer == "id of a result":
        block = BLOCK[echo]
        result = SLOT0 if request.body["method"] == "eth_call" else block_object(block, 1_600_000_000 + block)
        return Reply(200, {}, json.dumps({"jsonrpc": "2.0", "id": s, "result": result}).encode())
    if answer == "rate limit":  # answered at once again, until the retries run out
        error = error_object(429, f"too many requests for {s}")
    elif answer == "error with JSON-escaped data":
        # As some nodes write JSON: '/' as '\/', '&' as '\u0026'; the key is in the data alone.
        error = error_object(-32000, "unauthorized", {"url": f"/rpc?api-key={s}"})
    else:
        error = error_object(-32000, f"unauthorized: bad key {s}", {"url": f"/rpc?api-key={s}"})
    body = json.dumps({"jsonrpc": "2.0", "id": request.body["id"], "error": error})
    if answer == "error with JSON-escaped data":
        body = body.replace("/", "\\/").replace("&", "\\u0026")
    return Reply(500 if answer == "error over HTTP 500" else 200, {"Retry-After": "0"}, body.encode())


def slot0_params(block):
    return json.dumps([{"to": POOL, "data": "0x3850c7bd"}, hex(block)], separators=(",", ":"))


def blocks_args(block):
    return f"blockchain = Ethereum, begin = {block}, end = Some({block + 1})"


def pool_calls_args(block):
    return (f"contract = Asset {{ address: {POOL} }}, begin = BlockNumber({block}), "
            f"end = Some(BlockNumber({block + 1})), limit = None, offset = None")


def files_of(echo, cache):
    """The files the module wrote for `echo`'s calls: their cache files and Verify dumps."""
    if echo[0] == "node":
        block = BLOCK[echo]
        out = []
        for method, params in (("eth_call", slot0_params(block)), ("eth_getBlockByNumber", f'["{hex(block)}",false]')):
            stem = Path(t.rpc_cache_path(t.rpc_cache_key(method, params), str(cache))).stem
            out += sorted(cache.glob(f"rpc/{method}/{stem}.*"))
        return out
    return sorted(cache.glob(t.query_cache_file_name("blocks_by_number", blocks_args(BLOCK[echo])) + "*"))


def seed_for_verify(cache, calls=None):
    """A cache file for every call ([peer, block] pairs; the echoes' by default), so that Verify asks
    the peers and compares their answers."""
    pool_args = f"contract = Asset {{ address: {POOL} }}"
    pool_info = {"token0": "0x" + "0a" * 20, "token1": "0x" + "0b" * 20, "token0_symbol": "AAA",
                 "token1_symbol": "BBB", "token0_decimals": 3, "token1_decimals": 9,
                 "created_at_timestamp": "2021-05-04T19:52:36Z", "created_at_block": 1, "fee_tier": 3000,
                 "tick_spacing": 60}
    assert t.query_cache_write_file("uniswap_v3_pool_info", f"uniswap_v3_pool_info({pool_args})",
                                    str(cache / t.query_cache_file_name("uniswap_v3_pool_info", pool_args)),
                                    pool_info, "JSON")
    for peer, block in calls if calls is not None else [[echo[0], BLOCK[echo]] for echo in ECHOES]:
        if peer == "node":
            path = Path(t.rpc_cache_path(t.rpc_cache_key("eth_call", slot0_params(block)), str(cache)))
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(f'eth_call({slot0_params(block)})\n__DATA(JSON)__\n{{"id":0,"payload":"0x00"}}\n')
        elif peer == "traces":
            path = cache / t.query_cache_file_name("uniswap_v3_pool_calls", pool_calls_args(block))
            assert t.query_cache_write_file("uniswap_v3_pool_calls", f"uniswap_v3_pool_calls({pool_calls_args(block)})",
                                            str(path), [], "JSON")
        else:
            path = cache / t.query_cache_file_name("blocks_by_number", blocks_args(block))
            assert t.query_cache_write_file("blocks", f"blocks_by_number({blocks_args(block)})", str(path), [], "JSON")


# The child asks each echo's block on both roads and prints the errors raised.
CHILD = textwrap.dedent("""
    import json, sys
    import kelvara
    from kelvara import SharedStateBuilder, SimulationTime, SpotOracleBuilder, tarvix
    kelvara.activate_log()
    p = tarvix.TarvixDataProvider()
    POOL = {pool!r}

    def copy_pool(block):  # the copy of a pool reads slot 0 at the block before the first
        kelvara.implementations.UniswapV3NativeFactory().build(
            "univ3", SimulationTime.block_range(block + 1, block + 2, False), SharedStateBuilder(SpotOracleBuilder("WETH")),
            {{"Historical": {{"address": POOL}}}})

    ROADS = {{
        "node": [lambda b: p.uniswap_v3_pool_slot0_data(POOL, tarvix.BlockNumberOrTimestamp.block_number(b)), copy_pool],
        "service": [lambda b: p.blocks_by_number("Ethereum", b, b + 1),
                    lambda b: SimulationTime.block_range(b + 1, b + 1, True)],
        "traces": [lambda b: p.uniswap_v3_pool_calls(POOL, tarvix.BlockNumberOrTimestamp.block_number(b),
                                                     tarvix.BlockNumberOrTimestamp.block_number(b + 1))],
    }}
    out = []
    for peer, block in json.loads(sys.argv[1]):
        errors = []
        for road in ROADS[peer]:
            try:
                road(block)
                errors.append(None)
            except Exception as e:  # noqa: BLE001
                errors.append(str(e))
        out.append(errors)
    print("errors", json.dumps(out), flush=True)
""").format(pool=POOL)


def shows_key(texts, parts=KEY_PARTS):
    return [text for text in texts if any(part in text for part in parts)]


def quoted_in_call_log(action, echo):
    """Whether the call log quotes the peer's text: a failed call's line, but for a node's JSON-RPC
    error only under Cache and Write (not logged under TryRead, compared as null under Verify); a
    result with another id is a success."""
    peer, answer, _ = echo
    return peer == "service" or answer in ("error over HTTP 500", "rate limit") or (
        answer in NODE_ERRORS and action in ("Cache", "Write"))


def ask_in_children(root, config, calls, runs, seed=None):
    """Runs CHILD once per (cache action, log level) of `runs` under `root`, the peers configured
    by `config` and asked `calls` ([peer, block] pairs); for each run: its directory, the errors
    raised for each call, the call log's lines and the log lines (stdout and stderr). `seed(action,
    cache)` lays the cache files a run starts with (by default, Verify's for the echoes)."""
    children = {}
    for action, level in runs:
        run_root = root / f"{action}-{level}"
        if seed is not None:
            run_root.mkdir(parents=True)
            seed(action, run_root / "cache")
        else:
            (run_root / "cache").mkdir(parents=True, mode=0o700)
            if action == "Verify":
                seed_for_verify(run_root / "cache")
        env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_") and k != "KELVARA_LOG"}
        env.update({"PYTHONPATH": str(HERE) + os.pathsep + env.get("PYTHONPATH", ""), "NO_COLOR": "1",
                    "KELVARA_LOG": level, "TARVIX_CONFIG": str(config), "TARVIX_LOG": str(run_root / "calls.log"),
                    "TARVIX_CACHE_DIR": str(run_root / "cache"), "TARVIX_CACHE_ACTION": action})
        children[action, level] = run_root, subprocess.Popen(
            [sys.executable, "-c", CHILD, json.dumps(calls)], env=env, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
    out = {}
    for run, (run_root, child) in children.items():
        stdout, stderr = child.communicate(timeout=300)
        assert child.returncode == 0, stderr[-4000:]
        lines = stdout.splitlines()
        assert lines and lines[-1].startswith("errors "), (stdout[-4000:], stderr[-4000:])
        log = run_root / "calls.log"
        out[run] = (run_root, json.loads(lines[-1].removeprefix("errors ")),
                    log.read_text().splitlines() if log.exists() else [], lines[:-1] + stderr.splitlines())
    return out


def test_a_peer_text_quoting_the_api_key_shows_it_masked_in_every_sink(tmp_path):
    service = market_service.start()  # skipped without grpcio and grpcio-tools
    import grpc

    by_block = {BLOCK[echo]: echo for echo in ECHOES}

    def refuse(request, context):
        s = SPELLINGS[by_block[request.start_block][2]]
        context.set_trailing_metadata([("x-echo", s)])
        context.abort(grpc.StatusCode.UNAUTHENTICATED, f"bad key {s} (x-api-key={s})")

    service.service.handlers["GetBlocksByNumber"] = refuse
    node = JsonRpcNode().start()
    node.override = lambda request: node_answer(by_block[requested_block(request)], request)
    try:
        config = tmp_path / "tarvix.toml"
        config.write_text(service.config(api_key=KEY) + f'[eth-rpc]\nurl = "{node.url}"\napi-key = "{KEY}"\n')
        runs = ask_in_children(tmp_path, config, [[echo[0], BLOCK[echo]] for echo in ECHOES], RUNS)
        runs = {run: (root, dict(zip(ECHOES, errors)), logged, log_lines)
                for run, (root, errors, logged, log_lines) in runs.items()}
    finally:
        node.stop()
        service.stop()

    # The table: each sink, for each peer text in each spelling. A row fails when the sink shows the
    # key, or does not show the peer's text (masked) where it quotes it.
    rows, failed = 0, []
    for action in ACTIONS:
        root, errors, logged, _ = runs[action, "trace"]
        for echo in ECHOES:
            rows += 3
            if any(e is None or "***" not in e for e in errors[echo]) or shows_key(errors[echo]):
                failed.append(("raised errors", action, echo, errors[echo]))
            mark = f'"{hex(BLOCK[echo])}"' if echo[0] == "node" else f"begin = {BLOCK[echo]},"
            lines = [line for line in logged if mark in line]
            if shows_key(lines) or (quoted_in_call_log(action, echo) and not any("***" in x for x in lines)):
                failed.append(("call log", action, echo, lines))
            # The node's result is kept with its id (Cache, Write); Verify leaves dumps of the node's
            # answers (an error as null).
            files = {path.name: path.read_text() for path in files_of(echo, root / "cache")}
            written = echo[1] == "id of a result" and action in ("Cache", "Write")
            dumped = echo[1] in NODE_ERRORS + ["id of a result"] and action == "Verify"
            if (shows_key(files.values()) or (written and not any("***" in text for text in files.values()))
                    or dumped != any(".mismatch_" in name for name in files)):
                failed.append(("files", action, echo, files))
    for run in RUNS:
        rows += 1
        log_lines = runs[run][3]
        if shows_key(log_lines) or (run[1] == "trace" and not any("***" in line for line in log_lines)):
            failed.append(("log lines", run, shows_key(log_lines)))
    assert not failed, f"{len(failed)} of {rows} rows fail:\n" + "\n".join(map(repr, failed))


# Keys met in the hex texts the module writes of a peer's bytes: hexadecimal digits in each case
# (the texts spell them in lower case), a key of other characters whose bytes the peer's data holds
# (the texts spell its bytes), and a key of hexadecimal digits no longer than a selector.
HEX_KEYS = {
    "lower-case hex": "5e0c9f27b4d18a63c2f7e905b1a6d43f",
    "upper-case hex": "5E0C9F27B4D18A63C2F7E905B1A6D43F",
    "mixed-case hex": "5e0C9f27B4d18A63c2F7e905B1a6D43f",
    "not hexadecimal": "sk_live_qz7w4mrt9xv",
    "hex, as long as a selector": "5E0C9F27",
}


def is_hex(key):
    return all(c in "0123456789abcdefABCDEF" for c in key) and len(key) % 2 == 0


def planted(key):
    """The bytes of a peer's data that the module's hex texts show as the key: those its digits
    spell, or the key's own bytes."""
    return bytes.fromhex(key) if is_hex(key) else key.encode()


def hex_tells(key):
    """Texts that show the key, compared without case: the ends of the key and of its bytes' hex."""
    spelt = key.encode().hex()
    return [part.lower() for part in (key[:8], key[-8:], spelt[:8], spelt[-8:])]


def shows_hex_key(texts, key):
    return [text for text in texts if any(part in text.lower() for part in hex_tells(key))]


def hex_slot0(key):
    """slot0() return data that does not type-check: its third word, a 16-bit value, ends with the
    planted bytes. The refusal quotes the data in hex."""
    word = planted(key).rjust(32, b"\0")
    return "0x" + "00" * 64 + word.hex() + "00" * 128


def trace_row(block, selector):
    """A TraceRow message (block_number, input) whose call data is a selector the pool has not."""
    number = b""
    while True:
        number += bytes([block & 0x7F | (0x80 if block > 0x7F else 0)])
        block >>= 7
        if not block:
            break
    return b"\x08" + number + b"\x52" + bytes([len(selector)]) + selector


def hex_echoes(key):
    """Each peer text that shows the key, at its block: the node's refused slot0 result; a header
    name of the service's refused reply (a name longer than the quote of it would be if it were cut:
    the key starts 54 bytes in) where the key may stand in a name (the reply is refused without
    naming a header whose name holds an upper-case letter); the selector of a refused pool call where
    the key's bytes fit one."""
    echoes = {("node", "slot0 data refused"): 500}
    if key == key.lower():
        echoes["service", "name of a refused header"] = 510
    if len(planted(key)) == 4:
        echoes["traces", "selector refused"] = 520
    return echoes


def test_a_key_in_a_hex_text_or_a_refused_header_name_is_masked_in_every_sink(tmp_path):
    require_modules("the raw HTTP/2 peer tests", "h2")
    from peers.raw_grpc import OK_TRAILERS, RawGrpcPeer, frame

    runs = {}  # (key name, cache action) -> the run's errors by echo, call log lines and log lines
    for name, key in HEX_KEYS.items():
        echoes = hex_echoes(key)
        calls = [[peer, block] for (peer, _), block in echoes.items()]
        service = RawGrpcPeer()
        service.answer = lambda path, body, key=key, echoes=echoes: (
            ([], frame(trace_row(echoes["traces", "selector refused"], planted(key))), OK_TRAILERS)
            if path.endswith("/GetTraces") else ([("x-" + "a" * 52 + key, " 1")], b"", OK_TRAILERS))
        node = JsonRpcNode().start()

        def answer(request, key=key):
            block = requested_block(request)
            result = hex_slot0(key) if request.body["method"] == "eth_call" else block_object(block, 1_600_000_000 + block)
            return Reply(200, {}, json.dumps({"jsonrpc": "2.0", "id": request.body["id"], "result": result}).encode())

        node.override = answer
        root = tmp_path / name.replace(" ", "-").replace(",", "")
        try:
            config = root / "tarvix.toml"
            root.mkdir()
            config.write_text(service.config() + f'api-key = "{key}"\n[eth-rpc]\nurl = "{node.url}"\napi-key = "{key}"\n')

            def seed(action, cache, calls=calls):
                cache.mkdir(mode=0o700)
                if action == "Verify":
                    seed_for_verify(cache, calls)

            asked = ask_in_children(root, config, calls, [(action, "trace") for action in ACTIONS], seed)
            # Read never asks the peers: it reads what Write kept, the node's result (the service's
            # failures are not kept, so it is asked for the node's calls alone).
            written = asked["Write", "trace"][0] / "cache"
            node_calls = [call for call in calls if call[0] == "node"]
            asked |= ask_in_children(root, config, node_calls, [("Read", "trace")],
                                     lambda action, cache: shutil.copytree(written, cache))
        finally:
            node.stop()
            service.stop()
        for (action, _), (_, errors, logged, log_lines) in asked.items():
            asked_echoes = [echo for echo in echoes if action != "Read" or echo[0] == "node"]
            runs[name, action] = dict(zip(asked_echoes, errors)), logged, log_lines

    # The table: each sink that quotes a peer's text, for each key under each cache action. A row
    # fails when the sink shows the key (in any case, or its bytes in hex), or does not show the text
    # masked: the errors raised on each road, the call log's lines of the service's failures (the
    # node's answer is a result: the call log shows it as a success and quotes nothing of it), the
    # log lines.
    rows, failed = 0, []
    for (name, action), (errors, logged, log_lines) in runs.items():
        key = HEX_KEYS[name]
        for echo, raised in errors.items():
            rows += 1
            if any(e is None or "***" not in e for e in raised) or shows_hex_key(raised, key):
                failed.append(("raised errors", name, action, echo, raised))
            if echo[0] != "node":
                rows += 1
                block = hex_echoes(key)[echo]
                lines = [line for line in logged if f"begin = {block}," in line or f"BlockNumber({block})," in line]
                if shows_hex_key(lines, key) or not any("***" in line for line in lines):
                    failed.append(("call log", name, action, echo, lines))
        rows += 1
        if shows_hex_key(log_lines, key) or not any("***" in line for line in log_lines):
            failed.append(("log lines", name, action, shows_hex_key(log_lines, key)))
    print(f"{rows} rows walked, {len(failed)} failed")
    assert not failed, f"{len(failed)} of {rows} rows fail:\n" + "\n".join(map(repr, failed))
