"""The JSON-RPC response cache around the provider's transport, against a real HTTPS node on
127.0.0.1: the key and file of a call (checked against Python's json and hash), the file texts, the
decision table of the five cache actions, Verify's dumps, the call log, concurrent writers and the
files' modes."""

import json
import os
from pathlib import Path
import re
import stat
import subprocess
import sys
import textwrap

import pytest


from kelvara import _testing as t  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from peers.certs import make_certificates  # noqa: E402
from peers.jsonrpc_node import JsonRpcNode, Reply, block_object, error_object  # noqa: E402

METHOD = "eth_getBlockByNumber"
PARAMS = '["0x5", false]'
CANONICAL = '["0x5",false]'
LIVE = block_object(5, 500)
STORED = block_object(5, 499)
LOG_LINE = re.compile(r"^\[(?P<id>[^\]]*)\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z: RPC (?P<call>\S+\(.*\)) -> (?P<result>.*)$")


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("certs"))


@pytest.fixture
def node(certs, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", str(certs.ca_file))
    peer = JsonRpcNode(certs).start()
    yield peer
    peer.stop()


@pytest.fixture
def cache(tmp_path, monkeypatch):
    """The cache directory and the call log of the test; TARVIX_CACHE_ACTION is set by each test."""
    monkeypatch.setenv("TARVIX_CACHE_DIR", str(tmp_path / "cache"))
    monkeypatch.setenv("TARVIX_LOG", str(tmp_path / "calls.log"))
    monkeypatch.setenv("TARVIX_CORRELATION_ID", "run-39")
    monkeypatch.delenv("TARVIX_CACHE_ACTION", raising=False)
    return tmp_path


def key_of(method, params_json):
    return t.rpc_cache_key(method, params_json)


def file_of(root, method=METHOD, params=PARAMS):
    return Path(t.rpc_cache_path(key_of(method, params), str(root / "cache")))


def log_lines(root):
    log = root / "calls.log"
    if not log.exists():
        return []
    lines = log.read_text().split("\n")
    assert lines[-1] == ""
    return lines[:-1]


def results_of(root):
    """The result part of each call-log line, the elapsed time written as N."""
    out = []
    for line in log_lines(root):
        m = LOG_LINE.match(line)
        assert m, line
        assert m["id"] == "run-39" and m["call"] == f"{METHOD}({CANONICAL})"
        out.append(re.sub(r" in \d+_ms", " in N_ms", m["result"]))
    return out


def file_text(payload_text, id_text="0", params=CANONICAL, method=METHOD):
    return f'{method}({params})\n__DATA(JSON)__\n{{"id":{id_text},"payload":{payload_text}}}\n'


# ---- key, path and file texts

PARAM_CASES = [
    None,
    [],
    ["0x5", False],
    [{"to": "0xab", "data": "0x3850c7bd"}, "0x10"],
    {"b": 1, "a": [{"z": None, "y": True}, {"é": "ü", "e": "\n\t\"\\\u0001\u007f"}], "aa": -17, "A": "x"},
    [{"nested": {"deeper": {"k": [3, 2, 1], "j": {}}}}],
    "plain text with\u2028separators",
    18446744073709551615,
    [2**70, -(2**70), -1, 0],
]


def test_cache_key_is_python_hash_of_the_canonical_text_under_seed_0():
    texts = [json.dumps(p) for p in PARAM_CASES]
    canonical = [t.canonical_params_text(text) for text in texts]
    assert canonical == [json.dumps(p, sort_keys=True, separators=(",", ":"), ensure_ascii=False) for p in PARAM_CASES]
    # Python's hash of bytes is SipHash-1-3 with zero keys when PYTHONHASHSEED is 0.
    script = "import json, sys\nfor c in json.load(sys.stdin): print(format(hash(c.encode() + b'\\xff') & (2**64 - 1), 'x'))"
    done = subprocess.run([sys.executable, "-c", script], input=json.dumps(canonical), capture_output=True, text=True,
                          env=dict(os.environ, PYTHONHASHSEED="0"), check=True)
    hashes = done.stdout.split()
    assert [key_of("eth_call", text) for text in texts] == [f"rpc/eth_call/{h}" for h in hashes]
    assert key_of("eth_call", "null") == "rpc/eth_call/" + hashes[0]


def test_key_ignores_member_order_but_not_array_order():
    assert key_of("m", '{"a": [{"x": 1, "y": 2}], "b": 0}') == key_of("m", '{"b": 0, "a": [{"y": 2, "x": 1}]}')
    assert key_of("m", "[1, 2]") != key_of("m", "[2, 1]")
    assert key_of("m", "[1]") != key_of("n", "[1]")


@pytest.mark.parametrize("key, directory, path", [
    ("rpc/eth_getBalance/1f", "/c", "/c/rpc/eth_getBalance/1f.json"),
    ("rpc/eth_call/ef09e0f4895a251d", "/c/d", "/c/d/rpc/eth_call/ef09e0f4895a251d.json"),
    ("rpc/eth_call/1f", None, None),
    ("rpc/../1f", "/c", None),
    ("rpc/eth call/1f", "/c", None),
    ("rpc/eth-call/1f", "/c", None),
    ("rpc//1f", "/c", None),
    ("rpc/a\nb/1f", "/c", None),
])
def test_cache_file_path(key, directory, path):
    assert t.rpc_cache_path(key, directory) == path


def test_node_answer_is_written_as_sent_and_replayed_without_the_node(node, cache, monkeypatch):
    node.blocks[5] = LIVE
    provider = t.eth_provider(node.url)
    raw = provider.request(METHOD, PARAMS)
    assert raw == json.dumps(LIVE)  # the result's text as the node wrote it, blanks included
    path = file_of(cache)
    assert path.read_text() == file_text(json.dumps(LIVE))
    assert results_of(cache) == [f"Success in N_ms [Write {path}]"]
    # Answered from the file: the node sees nothing, the answer carries the current request's id
    # (the provider checks it), and the same provider can go on.
    assert provider.request(METHOD, PARAMS) == raw
    assert t.eth_provider(node.url).read_block(5)["timestamp"] == 500
    assert node.count == 1
    assert results_of(cache)[1:] == [f"Success in N_ms [Read {path}]"] * 2


def test_parameters_of_an_absent_params_member_are_null(node, cache):
    node.errors.clear()
    node.override = lambda request: Reply(200, {}, json.dumps({"jsonrpc": "2.0", "id": request.body["id"], "result": "0x1"}).encode())
    t.eth_provider(node.url).request("eth_blockNumber")
    path = Path(t.rpc_cache_path(key_of("eth_blockNumber", "null"), str(cache / "cache")))
    assert path.read_text() == 'eth_blockNumber(null)\n__DATA(JSON)__\n{"id":0,"payload":"0x1"}\n'
    assert "params" not in node.requests[0].body


# ---- the decision table

ACTIONS = ["Cache", "Write", "TryRead", "Read", "Verify"]
STATES = ["none", "valid", "bad data", "bad header"]
ANSWERS = ["result", "node error", "no answer"]


def stored_text(state):
    if state == "valid":
        return file_text(json.dumps(STORED), id_text="41")
    if state == "bad data":
        return file_text("0").replace('{"id":0,"payload":0}', "not json")
    if state == "bad header":
        return file_text(json.dumps(STORED)).replace("__DATA(JSON)__", "__DATA(MessagePack)__")
    return None


def expected_outcome(action, state, answer, path):
    """(result, node called, file after, call-log results) as the decision table has them."""
    refuse = None
    if action in ("Cache", "TryRead", "Read") and state == "valid":
        return ("stored", False, "same", [f"Success in N_ms [Read {path}]"])
    if action == "Read":
        refuse = "Missing cache data in Read mode" if state == "none" else "Invalid cache data in Read mode"
    if action == "Verify" and state == "none":
        refuse = "Missing cache data in Verify mode"
    if action == "Verify" and state == "bad header":
        refuse = "Invalid cache data in Verify mode"
    if refuse:
        return (("refused", refuse), False, "same", [f"Failure({refuse}) in N_ms [Read {path}]"])
    if answer == "no answer":
        return (("transport:http", "HTTP status 500"), True, "same", ["Failure(HTTP status 500 from {url}) in N_ms"])
    if answer == "node error":
        lines = ["Failure(error code -32000: execution reverted) in N_ms"] if action in ("Cache", "Write") else []
        # Verify compares the error as null: a mismatch unless the stored payload reads as null too.
        if action == "Verify" and state == "valid":
            lines = [f"Success in N_ms [Mismatch(TAG) {path}]"]
        return (("node:-32000", "execution reverted"), True, "same", lines)
    if action in ("Cache", "Write"):
        return ("live", True, "written", [f"Success in N_ms [Write {path}]"])
    if action == "Verify":
        return ("live", True, "same", [f"Success in N_ms [Mismatch(TAG) {path}]"])
    return ("live", True, "same", [])  # TryRead


@pytest.mark.parametrize("answer", ANSWERS)
@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("action", ACTIONS)
def test_decision_table(node, cache, monkeypatch, action, state, answer):
    monkeypatch.setenv("TARVIX_CACHE_ACTION", action)
    node.blocks[5] = LIVE
    if answer == "node error":
        node.errors[METHOD] = error_object(-32000, "execution reverted")
    if answer == "no answer":
        node.override = lambda request: Reply(500, {}, b"")
    path = file_of(cache)
    before = stored_text(state)
    if before is not None:
        path.parent.mkdir(parents=True)
        path.write_text(before)
    result, called, after, lines = expected_outcome(action, state, answer, path)

    provider = t.eth_provider(node.url)
    if result in ("stored", "live"):
        assert provider.request(METHOD, PARAMS) == json.dumps(STORED if result == "stored" else LIVE)
    else:
        message, kind = pytest.raises(RuntimeError, provider.request, METHOD, PARAMS).value.args
        assert kind == (result[0] if result[0] != "refused" else "transport:refused")
        assert result[1] in message
        if result[0] == "refused":
            assert message == f"{result[1]} (key: {key_of(METHOD, PARAMS)})"
    assert node.count == (1 if called else 0)

    if after == "same":
        assert (path.read_text() if path.exists() else None) == before
    else:
        assert path.read_text() == file_text(json.dumps(LIVE))
    got = [re.sub(r"Mismatch\([0-9A-F]{8}\)", "Mismatch(TAG)", r) for r in results_of(cache)]
    assert got == [line.replace("{url}", node.url) for line in lines]
    dumps = sorted(p.name for p in path.parent.glob("*.mismatch_*")) if path.parent.exists() else []
    assert len(dumps) == (2 if any("Mismatch" in line for line in lines) else 0)


# ---- Verify

def test_verify_dumps_the_two_payloads_and_ignores_ids(node, cache, monkeypatch):
    monkeypatch.setenv("TARVIX_CACHE_ACTION", "Verify")
    node.blocks[5] = LIVE
    path = file_of(cache)
    path.parent.mkdir(parents=True)
    # The same payload under another id (every process counts its ids from 0): no mismatch.
    path.write_text(file_text(json.dumps(LIVE, indent=1), id_text="77"))
    provider = t.eth_provider(node.url)
    provider.request(METHOD, PARAMS)
    assert results_of(cache) == [] and not list(path.parent.glob("*.mismatch_*"))

    path.write_text(file_text(json.dumps(STORED), id_text="0"))
    assert provider.request(METHOD, PARAMS) == json.dumps(LIVE)
    (line,) = results_of(cache)
    tag = re.fullmatch(rf"Success in N_ms \[Mismatch\(([0-9A-F]{{8}})\) {re.escape(str(path))}\]", line)[1]
    stem = path.parent / f"{path.stem}.mismatch_{tag}"
    reference = Path(f"{stem}.ref.json").read_text()
    call = Path(f"{stem}.call.json").read_text()
    assert reference == json.dumps(STORED, indent=2) and call == json.dumps(LIVE, indent=2)
    assert path.read_text() == file_text(json.dumps(STORED))  # Verify never writes the file


def test_verify_of_unreadable_data_dumps_null(node, cache, monkeypatch):
    monkeypatch.setenv("TARVIX_CACHE_ACTION", "Verify")
    node.blocks[5] = LIVE
    path = file_of(cache)
    path.parent.mkdir(parents=True)
    path.write_text(stored_text("bad data"))
    t.eth_provider(node.url).request(METHOD, PARAMS)
    (reference,) = path.parent.glob("*.ref.json")
    assert reference.read_text() == "null"


# ---- without a directory, the log's escaping, method names

@pytest.mark.parametrize("action, refusal", [("Cache", None), ("TryRead", None), ("Write", None),
                                              ("Read", "Missing cache data in Read mode"),
                                              ("Verify", "Missing cache data in Verify mode")])
@pytest.mark.parametrize("directory", [None, b"", b"bad\xff"], ids=["unset", "empty", "not UTF-8"])
def test_without_a_cache_directory(node, cache, monkeypatch, action, refusal, directory):
    if directory is None:
        monkeypatch.delenv("TARVIX_CACHE_DIR")
    else:
        monkeypatch.setitem(os.environb, b"TARVIX_CACHE_DIR", directory)
    monkeypatch.setenv("TARVIX_CACHE_ACTION", action)
    node.blocks[5] = LIVE
    provider = t.eth_provider(node.url)
    if refusal:
        message, kind = pytest.raises(RuntimeError, provider.request, METHOD, PARAMS).value.args
        assert message == f"{refusal} (key: {key_of(METHOD, PARAMS)})"
        assert results_of(cache) == [f"Failure({refusal}) in N_ms"]
    else:
        provider.request(METHOD, PARAMS)
        assert results_of(cache) == ([] if action == "TryRead" else ["Success in N_ms"])
    assert not (cache / "cache").exists()


BUILD_TWICE = """
import kelvara
from kelvara import _testing as t
kelvara.activate_log()
t.eth_provider("http://127.0.0.1:9")
t.eth_provider("http://127.0.0.1:9")
"""
NOT_UTF8 = 'environment variable was not valid unicode: "bad\\xFF"'


# What each setting of the store says when the provider is built (twice here: once a build): a
# directory or a correlation id that is no UTF-8 falls back without a word; an action or a call log
# that is none WARNs.
@pytest.mark.parametrize("variable, value, warn", [
    ("TARVIX_CACHE_DIR", b"bad\xff", None),
    ("TARVIX_CACHE_DIR", b"", None),
    ("TARVIX_CORRELATION_ID", b"bad\xff", None),
    ("TARVIX_CORRELATION_ID", b"", None),
    ("TARVIX_CACHE_ACTION", b"bad\xff", f"TARVIX cache action error: {NOT_UTF8}; fallback to default Cache"),
    ("TARVIX_CACHE_ACTION", b"read",
     "Invalid TARVIX cache action 'read': Matching variant not found; fallback to default Cache"),
    ("TARVIX_CACHE_ACTION", b"", None),
    ("TARVIX_LOG", b"bad\xff", f"TARVIX log filename error: {NOT_UTF8}; fallback to no log"),
    ("TARVIX_LOG", b"", None),
], ids=lambda v: v.decode("latin-1") if isinstance(v, bytes) else None)
def test_the_store_warns_of_its_settings_as_each_reads(tmp_path, variable, value, warn):
    env = {k.encode(): v.encode() for k, v in os.environ.items() if not k.startswith("TARVIX_")}
    env.update({b"KELVARA_LOG": b"warn", b"NO_COLOR": b"1", variable.encode(): value})
    proc = subprocess.run([sys.executable, "-c", BUILD_TWICE], env=env, capture_output=True, text=True,
                          cwd=tmp_path, timeout=120)
    assert proc.returncode == 0, proc.stderr
    warns = [line.split(" WARN ", 1)[1] for line in (proc.stdout + proc.stderr).splitlines() if " WARN " in line]
    assert warns == ([f"cache_common::cache_store: {warn}"] * 2 if warn else [])
    assert os.listdir(tmp_path) == []


def test_call_log_fields_stay_on_one_line(node, cache):
    node.errors[METHOD] = error_object(-32000, "first line\nsecond line\r\tend", "\u0007")
    pytest.raises(RuntimeError, t.eth_provider(node.url).request, METHOD, PARAMS)
    assert results_of(cache) == [r'Failure(error code -32000: first line\nsecond line\r\tend, data: "\u0007") in N_ms']


@pytest.mark.parametrize("value, shown", [
    (b"run-39", "run-39"),
    (b" a ", " a "),        # as it is: not trimmed
    (b"", None),            # empty: the process id
    (b"\xffid", None),     # not UTF-8: the process id, silently
    (None, None),           # unset: the process id
])
def test_call_log_lines_begin_with_the_correlation_id_as_set(node, cache, monkeypatch, value, shown):
    if value is None:
        monkeypatch.delitem(os.environb, b"TARVIX_CORRELATION_ID")
    else:
        monkeypatch.setitem(os.environb, b"TARVIX_CORRELATION_ID", value)
    node.blocks[5] = LIVE
    t.eth_provider(node.url).request(METHOD, PARAMS)
    [line] = log_lines(cache)
    assert LOG_LINE.match(line)["id"] == (str(os.getpid()) if shown is None else shown), line


def test_a_method_name_that_is_no_path_component_is_not_cached(node, cache):
    node.override = lambda request: Reply(200, {}, json.dumps({"jsonrpc": "2.0", "id": request.body["id"], "result": 1}).encode())
    provider = t.eth_provider(node.url)
    assert provider.request("../../escape", "[]") == "1"
    assert provider.request("../../escape", "[]") == "1"
    assert node.count == 2
    assert not (cache / "cache").exists() and not list(cache.parent.glob("escape*"))


# ---- concurrent writers and modes (each in processes of their own)

WRITER = textwrap.dedent("""
    import sys
    from kelvara import _testing as t
    p = t.eth_provider(sys.argv[1])
    for _ in range(int(sys.argv[2])):
        p.request("eth_getBlockByNumber", '["0x5", false]')
""")


def test_two_writers_of_one_key_leave_one_complete_file(node, cache, monkeypatch):
    monkeypatch.setenv("TARVIX_CACHE_ACTION", "Write")
    big = {"number": "0x5", "padding": "x" * 200_000}

    node.override = lambda request: Reply(200, {}, json.dumps(
        {"jsonrpc": "2.0", "id": request.body["id"], "result": {**big, "n": node.count}}).encode())
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, node.url, "25"]) for _ in range(2)]
    assert [w.wait(timeout=300) for w in writers] == [0, 0]
    path = file_of(cache)
    text = path.read_text()
    lines = text.split("\n")
    assert lines[:2] == [f"{METHOD}({CANONICAL})", "__DATA(JSON)__"] and lines[3:] == [""]
    data = json.loads(lines[2])
    assert data["payload"]["padding"] == big["padding"]
    assert sorted(p.name for p in path.parent.iterdir()) == [path.name]  # no temporary file left
    assert len(log_lines(cache)) == 50


MODES = textwrap.dedent("""
    import os, sys
    os.umask(0)
    from kelvara import _testing as t
    t.eth_provider(sys.argv[1]).request("eth_getBlockByNumber", '["0x5", false]')
""")


def test_files_and_directories_are_private_under_umask_0(node, cache, monkeypatch):
    node.blocks[5] = LIVE
    monkeypatch.setenv("TARVIX_CACHE_DIR", str(cache / "cache" / "deeper"))
    subprocess.run([sys.executable, "-c", MODES, node.url], check=True, timeout=60)
    path = Path(t.rpc_cache_path(key_of(METHOD, PARAMS), str(cache / "cache" / "deeper")))
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE((cache / "calls.log").stat().st_mode) == 0o600
    directory = path.parent
    while directory != cache:
        assert stat.S_IMODE(directory.stat().st_mode) == 0o700, directory
        directory = directory.parent


def test_a_link_in_place_of_the_cache_file_is_not_followed(node, cache, monkeypatch):
    monkeypatch.setenv("TARVIX_CACHE_ACTION", "Write")
    node.blocks[5] = LIVE
    target = cache / "elsewhere.txt"
    target.write_text("keep")
    path = file_of(cache)
    path.parent.mkdir(parents=True)
    path.symlink_to(target)
    t.eth_provider(node.url).request(METHOD, PARAMS)
    assert target.read_text() == "keep"
    assert not path.is_symlink() and path.read_text() == file_text(json.dumps(LIVE))
