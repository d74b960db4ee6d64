"""A write that fails, on every writer of both caches: the cache files, Verify's mismatch dumps and
the call log of the JSON-RPC response cache and of the query cache. Each failure is reported at
ERROR in the cache's own words, and the call log records what happened: a cache file that could not
be written is logged with the outcome None (never "Write"), a mismatch whose dumps could not be
written stays Mismatch(TAG) beside the ERRORs naming them, and a log line that could not be written
whole leaves no cut line behind.

The failures: a directory at the file's path, a file where its folder goes (the method's folder, or
the cache directory itself) and a full disk (the child's file size limit, RLIMIT_FSIZE, with SIGXFSZ
ignored: a write beyond it fails with EFBIG, one across it is cut short). They are met as a user meets
them: TarvixDataProvider.uniswap_v3_pool_slot0_data asks the HTTPS JSON-RPC node on 127.0.0.1 (an
eth_call and a block header, through the response cache) and all_token_info runs through the query
cache, in a child process whose working directory holds the cache directory and the call log."""

import json
import os
from pathlib import Path
import re
import shutil
import subprocess
import sys

import pytest

from needs import optional_module

from kelvara import _testing as t

sys.path.insert(0, str(Path(__file__).resolve().parent))
from peers.certs import make_certificates  # noqa: E402
from peers.jsonrpc_node import JsonRpcNode, block_object  # noqa: E402

eth_abi = optional_module("the cache write failure tests", "eth_abi")

POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"
TIME = 1620169800
RPC_CALL = f'eth_call([{{"data":"0x3850c7bd","to":"{POOL}"}},"0x10"])'
RPC_BLOCK = 'eth_getBlockByNumber(["0x10",false])'
QC = "all_token_info(blockchain = Ethereum)"
CALL_FILE = t.rpc_cache_path(t.rpc_cache_key("eth_call", json.dumps([{"to": POOL, "data": "0x3850c7bd"}, "0x10"])),
                             "cache")
BLOCK_FILE = t.rpc_cache_path(t.rpc_cache_key("eth_getBlockByNumber", '["0x10", false]'), "cache")
QC_FILE = "cache/" + t.query_cache_file_name("all_token_info", "blockchain = Ethereum")
NODE_TARGET = "cache_common::transport_cache_service"
STORE_TARGET = "cache_common::cache_store"
QC_TARGET = "tarvix_cache"
# Above the call-log lines and the eth_call file, below the block's file (its header carries 4 KiB of
# extra data) and the token list's: the limit the cache files meet.
SMALL = 4096
# Above every file of a run: the limit a call log filled up to it meets alone.
LARGE = 1 << 20
TOO_LARGE = "File too large (os error 27)"

CHILD = f"""
import json, os, resource, signal
import kelvara
from kelvara import tarvix
kelvara.activate_log()
limit = int(os.environ["FILE_SIZE_LIMIT"])
if limit:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
p = tarvix.TarvixDataProvider()
out = []
for f in (lambda: p.uniswap_v3_pool_slot0_data({POOL!r}, tarvix.BlockNumberOrTimestamp.block_number(16)).tick,
          lambda: len(p.all_token_info("Ethereum").move_as_dict()["symbol"])):
    try:
        out.append(["ok", f()])
    except Exception as e:  # noqa: BLE001
        out.append([type(e).__name__, str(e)])
print(json.dumps(out))
"""
EVENT = re.compile(r"^\S+Z (ERROR|WARN) (\S+): (.*)$")
LOG_LINE = re.compile(r"^\[t\] \S+Z: (?:RPC (\S+\(.*\)) -> (.*)|CALL (.*?) -> (.*)|WILL CALL (.*))$")


@pytest.fixture(scope="module")
def node(tmp_path_factory):
    root = tmp_path_factory.mktemp("node")
    certs = make_certificates(root / "certs")
    peer = JsonRpcNode(certs).start()
    peer.calls[(POOL, 16)] = "0x" + eth_abi.encode(["uint160", "int24", "uint16", "uint16", "uint16", "uint8", "bool"],
                                                   [2**96, -1, 7, 723, 723, 0, True]).hex()
    peer.blocks[16] = dict(block_object(16, TIME), extraData="0x" + "ab" * 4096)
    config = root / "tarvix.toml"
    config.write_text(f'[grpc]\nurl = "http://127.0.0.1:9"\n[eth-rpc]\nurl = "{peer.url}"\n')
    yield {"TARVIX_CONFIG": str(config), "SSL_CERT_FILE": str(certs.ca_file)}
    peer.stop()


def run_child(node_env, cwd, action, log="calls.log", limit=0):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_") and k != "KELVARA_LOG"}
    env.update(node_env, TARVIX_CACHE_DIR="cache", TARVIX_CACHE_ACTION=action, TARVIX_CACHE_FORMAT="JSON",
               TARVIX_LOG=log, TARVIX_CORRELATION_ID="t", FILE_SIZE_LIMIT=str(limit), NO_COLOR="1")
    proc = subprocess.run([sys.executable, "-c", CHILD], env=env, cwd=cwd, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()
    events = [m.groups() for m in map(EVENT.match, lines) if m]
    return json.loads(lines[-1]), events


def log_entries(path):
    """(call, what the line says) of each call-log line, the elapsed time written as N."""
    out = []
    for line in path.read_text().splitlines():
        m = LOG_LINE.match(line)
        assert m, line
        rpc, rpc_result, call, result, will = m.groups()
        if will is not None:
            out.append((will, "WILL CALL"))
        else:
            out.append((rpc or call, re.sub(r" in \d+_ms", " in N_ms", rpc_result or result)))
    return out


@pytest.fixture(scope="module")
def recorded(node, tmp_path_factory):
    """A run without a failure: its answers and cache files (Verify's recordings, made to differ
    from the node's answers in the block's time and in one token's decimals)."""
    root = tmp_path_factory.mktemp("recorded")
    answers, events = run_child(node, root, "Write")
    assert events == [] and [a[0] for a in answers] == ["ok", "ok"]
    assert log_entries(root / "calls.log") == [
        (RPC_CALL, f"Success in N_ms [Write {CALL_FILE}]"), (RPC_BLOCK, f"Success in N_ms [Write {BLOCK_FILE}]"),
        (QC, f"Success in N_ms [Write {QC_FILE}]")]
    block = root / BLOCK_FILE
    block.write_text(block.read_text().replace(hex(TIME), hex(TIME + 1)))
    tokens = root / QC_FILE
    tokens.write_text(tokens.read_text().replace('"decimals": 6', '"decimals": 7', 1))
    return answers, root / "cache"


def written(path):
    return f"Success in N_ms [Write {path}]"


def nothing_done(path):
    return f"Success in N_ms [None {path}]"


# ---- the cache files (Cache and Write) ----------------------------------------------------------

def directory_at_the_files(cwd):
    for path in (BLOCK_FILE, QC_FILE):
        (cwd / path).mkdir(parents=True)


def file_for_the_method_folder(cwd):
    (cwd / BLOCK_FILE).parent.mkdir(parents=True)
    (cwd / BLOCK_FILE).parent.rmdir()
    (cwd / BLOCK_FILE).parent.write_text("")


def file_for_the_cache_directory(cwd):
    (cwd / "cache").write_text("")


def opening(target, call, path, detail):
    return ("ERROR", target, f"Error opening file for {call} in '{path}': {detail}")


def writing(target, call, path, detail):
    return ("ERROR", target, f"Error serializing data for {call} in '{path}': {detail}")


FILE_CASES = {
    "directory_at_the_path": (directory_at_the_files, 0, [
        opening(NODE_TARGET, RPC_BLOCK, BLOCK_FILE, "is a directory"),
        opening(QC_TARGET, QC, QC_FILE, "is a directory"),
    ], [written(CALL_FILE), nothing_done(BLOCK_FILE), nothing_done(QC_FILE)]),
    "file_for_the_method_folder": (file_for_the_method_folder, 0, [
        opening(NODE_TARGET, RPC_BLOCK, BLOCK_FILE, f'"{Path(BLOCK_FILE).parent}" is not a directory'),
    ], [written(CALL_FILE), nothing_done(BLOCK_FILE), written(QC_FILE)]),
    "file_for_the_cache_directory": (file_for_the_cache_directory, 0, [
        opening(NODE_TARGET, RPC_CALL, CALL_FILE, "creating cache dir 'cache': Not a directory (os error 20)"),
        opening(NODE_TARGET, RPC_BLOCK, BLOCK_FILE, "creating cache dir 'cache': Not a directory (os error 20)"),
        opening(QC_TARGET, QC, QC_FILE, "not a directory"),
    ], [nothing_done(CALL_FILE), nothing_done(BLOCK_FILE), nothing_done(QC_FILE)]),
    "full_disk": (None, SMALL, [
        writing(NODE_TARGET, RPC_BLOCK, BLOCK_FILE, TOO_LARGE),
        writing(QC_TARGET, QC, QC_FILE, TOO_LARGE),
    ], [written(CALL_FILE), nothing_done(BLOCK_FILE), nothing_done(QC_FILE)]),
}


@pytest.mark.parametrize("action", ["Cache", "Write"])
@pytest.mark.parametrize("kind", FILE_CASES)
def test_a_cache_file_that_cannot_be_written_is_reported_and_logged_none(node, recorded, tmp_path, kind, action):
    setup, limit, events, results = FILE_CASES[kind]
    if setup:
        setup(tmp_path)
    answers, got = run_child(node, tmp_path, action, limit=limit)
    assert answers == recorded[0]
    assert got == events
    assert [result for _, result in log_entries(tmp_path / "calls.log")] == results
    # What was logged Write is in place; nothing else is, nor a temporary file.
    for path, result in zip((CALL_FILE, BLOCK_FILE, QC_FILE), results):
        assert (tmp_path / path).is_file() == (result == written(path)), path
    if (tmp_path / "cache").is_dir():
        assert [p.name for p in (tmp_path / "cache").rglob("*") if ".tmp-" in p.name] == []


# ---- Verify's dumps -----------------------------------------------------------------------------

def test_mismatch_dumps_that_cannot_be_written_are_reported_beside_the_mismatch(node, recorded, tmp_path):
    shutil.copytree(recorded[1], tmp_path / "cache")
    answers, got = run_child(node, tmp_path, "Verify", limit=SMALL)
    assert answers == recorded[0]
    entries = log_entries(tmp_path / "calls.log")
    tags = [re.fullmatch(r"Success in N_ms \[Mismatch\(([0-9A-F]{8})\) (.*)\]", result) for _, result in entries
            if result != "WILL CALL"]
    assert [(call, m[2]) for (call, _), m in zip([e for e in entries if e[1] != "WILL CALL"], tags)] == [
        (RPC_BLOCK, BLOCK_FILE), (QC, QC_FILE)]
    node_tag, qc_tag = (m[1] for m in tags)
    block_dump = BLOCK_FILE[:-len(".json")] + f".mismatch_{node_tag}"
    qc_dump = f"{QC_FILE}.mismatch_{qc_tag}"
    assert got == [writing(NODE_TARGET, RPC_BLOCK, f"{block_dump}.ref.json", TOO_LARGE),
                   writing(NODE_TARGET, RPC_BLOCK, f"{block_dump}.call.json", TOO_LARGE),
                   writing(QC_TARGET, QC, f"{qc_dump}.ref.json", TOO_LARGE),
                   writing(QC_TARGET, QC, f"{qc_dump}.call.json", TOO_LARGE)]
    assert sorted(p.name for p in (tmp_path / "cache").rglob("*") if "mismatch" in p.name or ".tmp-" in p.name) == []


# ---- the call log (Cache, Write and Verify) ------------------------------------------------------

def log_directory(cwd):
    (cwd / "calls.log").mkdir()
    return "calls.log", 0, "Is a directory (os error 21)"


def log_folder_is_a_file(cwd):
    (cwd / "logs").write_text("")
    return "logs/calls.log", 0, "Not a directory (os error 20)"


def log_full(cwd):
    with open(cwd / "calls.log", "wb") as f:
        f.truncate(LARGE)  # sparse: no disk is used
    return "calls.log", LARGE, TOO_LARGE


def log_full_within_a_line(cwd):
    with open(cwd / "calls.log", "wb") as f:
        f.truncate(LARGE - 10)  # a line's first ten bytes fit
    return "calls.log", LARGE, TOO_LARGE


LOG_KINDS = {"directory_at_the_path": log_directory, "file_for_its_folder": log_folder_is_a_file,
             "full_disk": log_full, "full_disk_within_a_line": log_full_within_a_line}


@pytest.mark.parametrize("action", ["Cache", "Write", "Verify"])
@pytest.mark.parametrize("kind", LOG_KINDS)
def test_a_call_log_line_that_cannot_be_written_is_reported_and_leaves_no_cut_line(node, recorded, tmp_path, kind,
                                                                                   action):
    if action == "Verify":
        shutil.copytree(recorded[1], tmp_path / "cache")
    log, limit, error = LOG_KINDS[kind](tmp_path)
    before = (tmp_path / log).stat().st_size if (tmp_path / log).is_file() else None
    answers, got = run_child(node, tmp_path, action, log=log, limit=limit)
    assert answers == recorded[0]
    # Verify logs only the mismatching call of the node, and the query cache's WILL CALL line first.
    calls = [(STORE_TARGET, RPC_BLOCK), (QC_TARGET, QC), (QC_TARGET, QC)] if action == "Verify" else [
        (STORE_TARGET, RPC_CALL), (STORE_TARGET, RPC_BLOCK), (QC_TARGET, QC)]
    assert got == [("ERROR", target, f"Error logging call for {call} in '{log}': {error}") for target, call in calls]
    if before is not None:
        assert (tmp_path / log).stat().st_size == before
    if action != "Verify":
        assert all((tmp_path / path).is_file() for path in (CALL_FILE, BLOCK_FILE, QC_FILE))
