"""Paths that cannot block or blow up: a FIFO, a device or an oversized file where a cache file, the
data-source configuration (TARVIX_CONFIG), the call log (TARVIX_LOG) or the root certificates
(SSL_CERT_FILE) are read ends the call at once, with a clear error or a live answer; the
temporary files of dead writers are removed when the cache directory is next written, a live
writer's kept; the JSON-RPC response cache takes a method name only whole and follows no symbolic
link below the cache directory.

The query cache is reached through TarvixDataProvider.token_info (answered from the embedded
tables: no service needed), the JSON-RPC cache through the provider of an HTTPS node on 127.0.0.1
(tests/python/peers). Each provider lives in a subprocess: the data context is one per process."""

import json
import os
import re
from pathlib import Path
import subprocess
import sys
import time

import pytest


from kelvara import _testing as t  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from peers.certs import make_certificates  # noqa: E402
from peers.jsonrpc_node import JsonRpcNode, Reply, block_object  # noqa: E402

P = "TarvixDataProvider error: "
WETH_FILE = "token_info-31BF97ED37F189F2"  # the file of token_info(blockchain = Ethereum, descriptor = WETH)
GiB = 1 << 30
# How long a call that must not block may take here: far more than it takes (milliseconds), so that a
# busy machine passes; a call held by a FIFO or a device would wait until the test's own time limit
# (60 s).
AT_ONCE = 30.0

CHILD = """
import json, sys, time
import kelvara
from kelvara import tarvix
kelvara.activate_log()
out = []
started = time.monotonic()
try:
    p = tarvix.TarvixDataProvider()
    result = p.token_info("Ethereum", "WETH")
    out = ["ok", result.symbol if result is not None else None]
except Exception as e:
    out = [type(e).__name__, str(e)]
print(json.dumps(out + [time.monotonic() - started]))
"""


def run_child(env_extra, code=CHILD):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
    env.update(env_extra)
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1]), proc.stdout


@pytest.fixture
def config(tmp_path):
    path = tmp_path / "tarvix.toml"
    path.write_text('[grpc]\nurl = "http://127.0.0.1:9"\n')
    return path


def make_special(path, kind):
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "oversized":  # sparse: no disk is used
        with open(path, "wb") as f:
            f.truncate(GiB + 1)
    elif kind == "directory":
        path.mkdir()


# ---- the query cache ----------------------------------------------------------------------------

@pytest.mark.parametrize("kind, text", [
    ("fifo", "not a regular file"),
    ("oversized", f"the file holds more than {GiB} bytes"),
    ("directory", "Is a directory (os error 21)"),
])
@pytest.mark.parametrize("action", ["Cache", "TryRead", "Read"])
def test_a_cache_file_that_cannot_be_read_whole_goes_live_or_fails_at_once(tmp_path, config, kind, text, action):
    cache = tmp_path / "cache"
    cache.mkdir(mode=0o700)
    path = cache / WETH_FILE
    make_special(path, kind)
    (kind_out, answer, seconds), _ = run_child({"TARVIX_CONFIG": str(config), "TARVIX_CACHE_DIR": str(cache),
                                               "TARVIX_CACHE_ACTION": action})
    assert seconds < AT_ONCE
    if action == "Read":  # a directory opens, and reading it fails: the os error alone
        failure = text if kind == "directory" else f"Error reading cache file '{path}': {text}"
        assert (kind_out, answer) == ("TarvixDataProviderError", f"{P}Error in token_info: Generic error: {failure}")
    else:
        assert (kind_out, answer) == ("ok", "WETH")
    if kind == "directory":  # no file takes a directory's place
        assert path.is_dir()
    elif action == "Cache":  # replaced by the live answer, which reads back
        assert path.is_file() and path.stat().st_size < 4096
        (kind_out, answer, _), _ = run_child({"TARVIX_CONFIG": str(config), "TARVIX_CACHE_DIR": str(cache),
                                              "TARVIX_CACHE_ACTION": "Read"})
        assert (kind_out, answer) == ("ok", "WETH")
    else:
        assert not path.is_file() or path.stat().st_size == GiB + 1


@pytest.mark.parametrize("action", ["Cache", "Write"])
def test_a_directory_at_a_cache_files_path_is_logged_as_left_in_place(tmp_path, config, action):
    # Nothing can take a directory's place: the writer's ERROR says so, no WARN speaks of replacing
    # it, and the call log records that the call did nothing with its file.
    cache = tmp_path / "cache"
    cache.mkdir(mode=0o700)
    path = cache / WETH_FILE
    path.mkdir()
    log = tmp_path / "calls.log"
    (kind_out, answer, _), out = run_child({"TARVIX_CONFIG": str(config), "TARVIX_CACHE_DIR": str(cache),
                                            "TARVIX_CACHE_ACTION": action, "TARVIX_LOG": str(log),
                                            "KELVARA_LOG": "warn", "NO_COLOR": "1"})
    assert (kind_out, answer) == ("ok", "WETH") and path.is_dir()
    call = "token_info(blockchain = Ethereum, descriptor = WETH)"
    events = [line.split("Z ", 1)[1] for line in out.splitlines() if " tarvix_cache: " in line]
    assert events == [f"ERROR tarvix_cache: Error opening file for {call} in '{path}': is a directory"]
    (line,) = log.read_text().splitlines()
    assert re.fullmatch(rf"\[\d+\] \S+: CALL {re.escape(call)} -> Success in \d+_ms \[None {re.escape(str(path))}\]", line)


def dead_pid():
    proc = subprocess.Popen([sys.executable, "-c", "pass"])
    proc.wait()
    return proc.pid


def test_temporaries_of_dead_writers_go_when_the_directory_is_next_written(tmp_path, config):
    cache = tmp_path / "cache"
    cache.mkdir(mode=0o700)
    old = time.time() - 120
    dead = dead_pid()
    stale = cache / f".{WETH_FILE}.tmp-{dead}-0-5f3a"
    fresh = cache / f".{WETH_FILE}.tmp-{dead}-1-77c1"        # a dead writer's, but younger than a minute
    alive = cache / f".{WETH_FILE}.tmp-{os.getpid()}-0-9e02"  # a running process's
    other = cache / ".notes.tmp-x"                            # not a name the cache gives
    for p in (stale, fresh, alive, other):
        p.write_bytes(b"partial")
    for p in (stale, alive, other):
        os.utime(p, (old, old))
    (kind, answer, _), _ = run_child({"TARVIX_CONFIG": str(config), "TARVIX_CACHE_DIR": str(cache)})
    assert (kind, answer) == ("ok", "WETH")
    assert sorted(p.name for p in cache.iterdir()) == sorted([WETH_FILE, fresh.name, alive.name, other.name])


# ---- the configuration, the call log, the root certificates -------------------------------------

@pytest.mark.parametrize("kind, text", [
    ("fifo", "not a regular file"),
    ("/dev/zero", "not a regular file"),
    ("/dev/urandom", "not a regular file"),
    ("oversized", "the file holds more than 4194304 bytes"),
    ("directory", "Is a directory (os error 21)"),
])
def test_a_configuration_that_is_no_regular_file_or_too_large_fails_at_once(tmp_path, kind, text):
    path = tmp_path / "tarvix.toml"
    if kind.startswith("/dev/"):
        path = Path(kind)
    elif kind == "oversized":
        path.write_text('[grpc]\nurl = "http://127.0.0.1:9"\n' + "#" * (4 << 20))
    else:
        make_special(path, kind)
    (kind_out, answer, seconds), _ = run_child({"TARVIX_CONFIG": str(path)})
    assert seconds < AT_ONCE
    assert kind_out == "TarvixDataProviderError" and answer.endswith(": " + text), answer


def test_a_call_log_at_a_fifo_does_not_hold_the_call(tmp_path, config):
    log = tmp_path / "calls.log"
    os.mkfifo(log)
    (kind, answer, seconds), _ = run_child({"TARVIX_CONFIG": str(config), "TARVIX_LOG": str(log)})
    assert (kind, answer) == ("ok", "WETH") and seconds < AT_ONCE
    # With a reader at the other end the FIFO opens, and is refused as no regular file.
    reader = os.open(log, os.O_RDONLY | os.O_NONBLOCK)
    try:
        (kind, answer, seconds), out = run_child({"TARVIX_CONFIG": str(config), "TARVIX_LOG": str(log),
                                                  "KELVARA_LOG": "warn"})
        assert (kind, answer) == ("ok", "WETH") and seconds < AT_ONCE
        assert f"Error logging call for token_info(blockchain = Ethereum, descriptor = WETH) in '{log}': not a " \
               "regular file" in out
        assert os.read(reader, 4096) == b""
    finally:
        os.close(reader)


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("certs"))


@pytest.fixture
def node(certs):
    peer = JsonRpcNode(certs).start()
    yield peer
    peer.stop()


SLOT0 = """
import json, sys, time
from kelvara import tarvix
B = tarvix.BlockNumberOrTimestamp
started = time.monotonic()
try:
    s = tarvix.TarvixDataProvider().uniswap_v3_pool_slot0_data("0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640", B.block_number(5))
    out = ["ok", s.block_number]
except Exception as e:
    out = [type(e).__name__, str(e)]
print(json.dumps(out + [time.monotonic() - started]))
"""


def test_root_certificates_at_a_fifo_or_a_device_are_refused_at_once(tmp_path, node, certs):
    config = tmp_path / "tarvix.toml"
    config.write_text(f'[eth-rpc]\nurl = "{node.url}"\n')
    fifo = tmp_path / "ca.pem"
    os.mkfifo(fifo)
    for source in (fifo, "/dev/zero"):
        (kind, answer, seconds), _ = run_child({"TARVIX_CONFIG": str(config), "SSL_CERT_FILE": str(source),
                                                "SSL_CERT_DIR": str(tmp_path / "none")}, SLOT0)
        # Not one certificate loads from what is set: nothing is sent, and each setting says why.
        assert kind == "TarvixDataProviderError" and seconds < AT_ONCE, answer
        assert answer.endswith(f"error sending request to {node.url}: the root certificate file '{source}' "
                               "(SSL_CERT_FILE) cannot be read: not a regular file; the root certificate "
                               f"directory '{tmp_path / 'none'}' (SSL_CERT_DIR) cannot be read: "
                               "No such file or directory (os error 2)"), answer
    assert node.count == 0


# ---- the JSON-RPC response cache ----------------------------------------------------------------

@pytest.fixture
def rpc_cache(tmp_path, monkeypatch, certs):
    monkeypatch.setenv("SSL_CERT_FILE", str(certs.ca_file))
    monkeypatch.setenv("TARVIX_CACHE_DIR", str(tmp_path / "cache"))
    monkeypatch.setenv("TARVIX_CACHE_ACTION", "Cache")
    for name in ("TARVIX_LOG", "TARVIX_CORRELATION_ID"):
        monkeypatch.delenv(name, raising=False)
    return tmp_path / "cache"


def answer_all(node, result):
    node.override = lambda request: Reply(200, {}, json.dumps(
        {"jsonrpc": "2.0", "id": request.body["id"], "result": result}).encode())


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir() or p.is_symlink())


def test_a_method_name_is_taken_only_whole(node, rpc_cache):
    answer_all(node, "0x1")
    provider = t.eth_provider(node.url)
    assert provider.request("a/b", "[]") == '"0x1"'
    assert provider.request("a/b", "[]") == '"0x1"'
    assert node.count == 2  # never answered from a file
    assert not rpc_cache.exists() or files_under(rpc_cache) == []
    assert t.rpc_cache_path("rpc/a/b/1f", "/c") is None


@pytest.mark.parametrize("linked", ["rpc", "rpc/eth_getBlockByNumber"])
def test_no_symbolic_link_is_followed_below_the_cache_directory(node, rpc_cache, tmp_path, linked):
    node.blocks[5] = block_object(5, 500)
    params = '["0x5", false]'
    path = Path(t.rpc_cache_path(t.rpc_cache_key("eth_getBlockByNumber", params), str(rpc_cache)))
    # A planted answer outside the cache directory, reached through a link in the cache's place.
    outside = tmp_path / "outside"
    planted = outside / path.relative_to(rpc_cache / linked)
    planted.parent.mkdir(parents=True)
    planted.write_text('eth_getBlockByNumber(["0x5",false])\n__DATA(JSON)__\n'
                       + json.dumps({"id": 0, "payload": block_object(5, 499)}) + "\n")
    before = files_under(outside)
    link = rpc_cache / linked
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(outside)
    header = t.eth_provider(node.url).read_block(5)
    assert header["timestamp"] == 500 and node.count == 1  # the node's answer, not the planted one
    assert files_under(outside) == before                   # nothing written through the link


def test_a_fifo_at_a_response_file_goes_live(node, rpc_cache):
    node.blocks[5] = block_object(5, 500)
    path = Path(t.rpc_cache_path(t.rpc_cache_key("eth_getBlockByNumber", '["0x5", false]'), str(rpc_cache)))
    path.parent.mkdir(parents=True)
    os.mkfifo(path)
    started = time.monotonic()
    assert t.eth_provider(node.url).read_block(5)["timestamp"] == 500
    assert time.monotonic() - started < AT_ONCE
    assert path.is_file()  # replaced by the answer
