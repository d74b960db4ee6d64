"""The query result cache: file names, the cache files of the nine results in both formats, the
reader's messages, the cached-call wrapper under every action and file state with fake live parts,
the call log, Verify and its dumps, the safe writing of files, the settings read from the
environment and the process-wide data context. Reached through the private entries of
`kelvara._testing`; what depends on process-wide state runs in subprocesses."""

import json
import math
import os
import re
import stat
import struct
import subprocess
import sys
import threading

import pytest

from kelvara import _testing
from needs import optional_module
from test_market_rows import EXAMPLES, OPTIONAL, PAIR, POOL_INFO, RATE, TOKEN

msgpack = optional_module("the MessagePack checks", "msgpack")

HERE = os.path.dirname(os.path.abspath(__file__))
MSGPACK, JSON = "MessagePack", "JSON"
WETH_ARGS = "blockchain = Ethereum, descriptor = WETH"
WETH_CALL = f"token_info({WETH_ARGS})"
WETH_FILE = "token_info-31BF97ED37F189F2"
CACHED = TOKEN
LIVE = dict(TOKEN, name="Wrapped Ether (live)")
TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"

file_name = _testing.query_cache_file_name
encode_file = _testing.query_cache_encode_file
read_file = _testing.query_cache_read_file
write_file = _testing.query_cache_write_file


def run_python(code, env_extra=None, env_remove=(), cwd=None):
    """Runs `code` in a fresh interpreter with the test directory on the path; (stdout, stderr)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
    env = {k: v for k, v in env.items() if k not in env_remove}
    env.update({"PYTHONPATH": HERE + os.pathsep + env.get("PYTHONPATH", ""), "NO_COLOR": "1"})
    envb = {k.encode(): v.encode() for k, v in env.items()}
    for k, v in (env_extra or {}).items():
        envb[k.encode()] = v if isinstance(v, bytes) else v.encode()
    proc = subprocess.run([sys.executable, "-c", code], env=envb, capture_output=True, text=True, cwd=cwd,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout, proc.stderr


def framed(call, payload, fmt):
    if isinstance(payload, str):
        payload = payload.encode()
    return f"{call}\ncount=0, size={len(payload)}\n__DATA({fmt})__\n".encode() + payload


# ---- names ---------------------------------------------------------------------------------------

def test_file_name_of_the_worked_example():
    assert file_name("token_info", WETH_ARGS) == WETH_FILE
    # Only the arguments are hashed: another query shares the hash.
    assert file_name("all_token_info", WETH_ARGS) == "all_token_info-31BF97ED37F189F2"


def test_file_names_hash_like_pythons_siphash13():
    import random

    rng = random.Random(41)
    texts = ["", "a", "é€𝄞", "line\nfeed", "x" * 7, "y" * 8, "z" * 9] + [
        "".join(chr(rng.randrange(1, 0x3000)) for _ in range(rng.randrange(0, 40))) for _ in range(40)
    ]
    # str/bytes hashing is SipHash-1-3 with zero keys when PYTHONHASHSEED=0.
    out, _ = run_python(
        "import json\n"
        "texts = " + repr(texts) + "\n"
        "print(json.dumps(['%016X' % (hash(t.encode() + b'\\xff') & (2**64 - 1)) for t in texts]))",
        env_extra={"PYTHONHASHSEED": "0"},
    )
    expected = json.loads(out)
    assert [file_name("q", t) for t in texts] == ["q-" + h for h in expected]


# ---- files ---------------------------------------------------------------------------------------

def test_bytes_of_the_token_file():
    payload = (b"\x95\xc4\x14" + bytes.fromhex("c02aaa39b223fe8d0a0e5c4f27ead9083c756cc2")
               + b"\xadWrapped Ether\xa4WETH\x12\xc3")
    assert encode_file("token_info", WETH_CALL, TOKEN, MSGPACK) == (
        WETH_CALL.encode() + b"\ncount=0, size=44\n__DATA(MessagePack)__\n" + payload)
    assert encode_file("token_info", WETH_CALL, None, JSON) == WETH_CALL.encode() + b"\ncount=0, size=4\n__DATA(JSON)__\nnull"


@pytest.mark.parametrize("fmt", [MSGPACK, JSON])
@pytest.mark.parametrize("result", sorted(EXAMPLES))
def test_file_bytes_and_round_trip(tmp_path, result, fmt):
    value = EXAMPLES[result]
    call = f"{result}(x = 1)"
    if fmt == MSGPACK:
        payload = _testing.market_rows_encode(result, value, "msgpack")
        assert msgpack.unpackb(payload, raw=False) is not None  # one whole value
    else:
        payload = json.dumps(value, indent=2, ensure_ascii=False).encode()
    data = encode_file(result, call, value, fmt)
    assert data == framed(call, payload, fmt)
    path = tmp_path / "entry"
    assert write_file(result, call, str(path), value, fmt)
    assert path.read_bytes() == data
    assert read_file(result, call, str(path)) == value


@pytest.mark.parametrize("result", sorted(OPTIONAL))
def test_absent_results_are_nil_and_null(tmp_path, result):
    assert encode_file(result, "q()", None, MSGPACK) == framed("q()", b"\xc0", MSGPACK)
    assert encode_file(result, "q()", None, JSON) == framed("q()", "null", JSON)
    for fmt in (MSGPACK, JSON):
        path = tmp_path / fmt
        assert write_file(result, "q()", str(path), None, fmt)
        assert read_file(result, "q()", str(path)) is None
    if result == "uniswap_v3_pool_exchange_rate":
        assert encode_file(result, "q()", [], MSGPACK) == framed("q()", b"\x90", MSGPACK)
        assert encode_file(result, "q()", [], JSON) == framed("q()", "[]", JSON)


CALL = "blocks(n = 1)"
BLOCKS = EXAMPLES["blocks"]


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "Invalid header from cache file"),
        (CALL.encode(), "Invalid header from cache file"),
        (CALL.encode() + b"\n", "Invalid header from cache file"),
        (CALL.encode() + b"\ncount=0, size=1\n", "Invalid header from cache file"),
        (CALL.encode() + b"\ncount=\xff\n__DATA(JSON)__\n[]", "Invalid header from cache file"),
        (b"\xff\n", "Invalid header from cache file"),
        (CALL.encode() + b"\r\ncount=0, size=2\n__DATA(JSON)__\n[]", "Inconsistent function call from cache file"),
        (b"blocks(n = 2)\ncount=0, size=2\n__DATA(JSON)__\n[]", "Inconsistent function call from cache file"),
        (CALL.encode() + b"\ncount=0, size=2\n__DATA(json)__\n[]", "Invalid DATA format: Matching variant not found"),
        (CALL.encode() + b"\ncount=0, size=2\n__DATA()__\n[]", "Invalid DATA format: Matching variant not found"),
        (CALL.encode() + b"\ncount=0, size=2\n__DATA(JSON)\n[]", "Invalid DATA delimiter"),
        (CALL.encode() + b"\ncount=0, size=2\nDATA(JSON)__\n[]", "Invalid DATA delimiter"),
        (CALL.encode() + b"\ncount=0, size=2\n__DATA(JSON)__ \n[]", "Invalid DATA delimiter"),
        (CALL.encode() + b"\ncount=0, size=2\n__DATA(JSON)__\n[] x", "trailing characters at line 1 column 4"),
        (CALL.encode() + b"\ncount=0, size=2\n__DATA(JSON)__\n[", "EOF while parsing a list at line 1 column 1"),
        (CALL.encode() + b"\ncount=0, size=2\n__DATA(JSON)__\n[]\0garbage{", "trailing characters at line 1 column 3"),
        (CALL.encode() + b"\ncount=0, size=2\n__DATA(MessagePack)__\n",
         "IO error while reading marker: failed to fill whole buffer"),
        (CALL.encode() + b"\ncount=0, size=2\n__DATA(MessagePack)__\n\x91\x92\x01",
         "IO error while reading marker: failed to fill whole buffer"),
        (CALL.encode() + b"\ncount=0, size=2\n__DATA(MessagePack)__\n\xc1", "wrong msgpack marker Reserved"),
    ],
)
def test_reader_messages(tmp_path, data, message):
    path = tmp_path / "f"
    path.write_bytes(data)
    with pytest.raises(ValueError) as e:
        read_file("blocks", CALL, str(path))
    assert str(e.value) == message


def test_reader_takes_the_files_own_format_and_ignores_count_and_trailing_msgpack(tmp_path):
    path = tmp_path / "f"
    payload = _testing.market_rows_encode("blocks", BLOCKS, "msgpack")
    path.write_bytes(f"{CALL}\ncount=99, size=1\n__DATA(MessagePack)__\n".encode() + payload + b"\x00junk")
    assert read_file("blocks", CALL, str(path)) == BLOCKS
    path.write_bytes(framed(CALL, json.dumps(BLOCKS) + " \n\t", JSON))
    assert read_file("blocks", CALL, str(path)) == BLOCKS


def test_reader_os_errors(tmp_path):
    missing = tmp_path / "missing"
    with pytest.raises(ValueError, match=re.escape(f"Error reading cache file '{missing}': No such file or directory (os error 2)")):
        read_file("blocks", CALL, str(missing))
    # a directory opens: reading it fails, with the os error alone
    with pytest.raises(ValueError, match="^" + re.escape("Is a directory (os error 21)") + "$"):
        read_file("blocks", CALL, str(tmp_path))
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with pytest.raises(ValueError, match=re.escape(f"Error reading cache file '{fifo}': not a regular file")):
        read_file("blocks", CALL, str(fifo))
    target = tmp_path / "target"
    target.write_bytes(framed(CALL, "[]", JSON))
    link = tmp_path / "link"
    link.symlink_to(target)
    with pytest.raises(ValueError, match=re.escape(f"Error reading cache file '{link}': Too many levels of symbolic links (os error 40)")):
        read_file("blocks", CALL, str(link))


WRITE_ERRORS = r'''
import os, sys, kelvara
from kelvara import _testing
kelvara.activate_log()
base = sys.argv[1] if len(sys.argv) > 1 else os.environ["BASE"]
open(os.path.join(base, "plain"), "w").close()
for path in [os.path.join(base, "missing", "f"), os.path.join(base, "plain", "f"), os.path.join(base, "n" * 300)]:
    assert not _testing.query_cache_write_file("blocks", "blocks(n = 1)", path, [], "JSON")
assert not _testing.query_cache_write_failing("blocks(n = 1)", os.path.join(base, "failing"))
try:  # a format the hook does not know is refused, the interpreter's lock held
    _testing.query_cache_write_file("blocks", "blocks(n = 1)", os.path.join(base, "f"), [], "Json")
except ValueError as e:
    print(e)
print(sorted(os.listdir(base)))
'''


def test_write_failures_are_logged_with_their_kind_and_leave_no_file(tmp_path):
    out, _ = run_python(WRITE_ERRORS, env_extra={"BASE": str(tmp_path), "KELVARA_LOG": "warn"})
    errors = [line.split(" ERROR ", 1)[1] for line in out.splitlines() if " ERROR " in line]
    assert errors == [
        f"tarvix_cache: Error opening file for blocks(n = 1) in '{tmp_path}/missing/f': entity not found",
        f"tarvix_cache: Error opening file for blocks(n = 1) in '{tmp_path}/plain/f': not a directory",
        f"tarvix_cache: Error opening file for blocks(n = 1) in '{tmp_path}/{'n' * 300}': invalid filename",
        f"tarvix_cache: Error serializing data for blocks(n = 1) in '{tmp_path}/failing': out of memory",
    ]
    assert out.splitlines()[-2:] == ["unknown cache format: Json", "['plain']"]  # the failing encoder left nothing


# A block number of a row (a pool's `created_at_block`) that does not read names its type, whatever
# the fault and in both formats: the record as a JSON object or array, as a MessagePack array or map.
BLOCK_NUMBER_FAULTS = [
    (-5, "invalid value: integer `-5`"),
    (-1, "invalid value: integer `-1`"),
    (-(2**63), "invalid value: integer `-9223372036854775808`"),
    (5.0, "invalid type: floating point `5.0`"),
    (-5.0, "invalid type: floating point `-5.0`"),
    (True, "invalid type: boolean `true`"),
    (None, None),  # JSON "null", MessagePack "unit value"
    (2**64, "invalid type: floating point `18446744073709552000.0`"),  # JSON only
    ("5", 'invalid type: string "5"'),  # JSON only: MessagePack refuses a str by its marker
]


def record_forms(result, row, field, value):
    """The payloads of a one-row result whose `field` holds `value`: (format, form, payload)."""
    changed = dict(row, **{field: value})
    forms = [(JSON, "object", json.dumps(changed)), (JSON, "array", json.dumps(list(changed.values())))]
    if isinstance(value, str) or (type(value) is int and value >= 2**64):  # no MessagePack form of its own
        return forms
    packed = msgpack.unpackb(_testing.market_rows_encode(result, row, "msgpack"), raw=False)
    packed[list(row).index(field)] = value
    as_map = dict(zip(row, packed))
    return forms + [(MSGPACK, "array", msgpack.packb(packed, use_bin_type=True)),
                    (MSGPACK, "map", msgpack.packb(as_map, use_bin_type=True))]


@pytest.mark.parametrize("value, fault", BLOCK_NUMBER_FAULTS, ids=[repr(v) for v, _ in BLOCK_NUMBER_FAULTS])
def test_a_block_number_that_does_not_read_names_its_type_in_every_format(tmp_path, value, fault):
    call = "uniswap_v3_pool_info(x = 1)"
    for fmt, form, payload in record_forms("uniswap_v3_pool_info", POOL_INFO, "created_at_block", value):
        path = tmp_path / f"{fmt}-{form}"
        path.write_bytes(framed(call, payload, fmt))
        with pytest.raises(ValueError) as e:
            read_file("uniswap_v3_pool_info", call, str(path))
        unit = "null" if fmt == JSON else "unit value"
        expected = f"{fault or 'invalid type: ' + unit}, expected tuple struct BlockNumber"
        if fmt == JSON:
            assert re.fullmatch(re.escape(expected) + r" at line 1 column \d+", str(e.value)), (form, str(e.value))
        else:
            assert str(e.value) == expected, form


# An address written as a list of byte values that is not 20 long is refused where reading stopped: a
# short list at its closing bracket, a long one at its 21st element (counted 21, however long it is).
# Every address field of every result, in a JSON cache file.
ADDRESS_FIELDS = [(result, field) for result, value in sorted(EXAMPLES.items())
                  for field, x in (value[0] if isinstance(value, list) else value).items()
                  if isinstance(x, str) and len(x) == 42 and x.startswith("0x")]


@pytest.mark.parametrize("result, field", ADDRESS_FIELDS, ids=[f"{r}-{f}" for r, f in ADDRESS_FIELDS])
def test_an_address_list_of_another_length_is_refused_where_reading_stopped(tmp_path, result, field):
    value = EXAMPLES[result]
    row = value[0] if isinstance(value, list) else value
    call = f"{result}(x = 1)"
    for count in (0, 1, 19, 21, 22, 40):
        items = [str(170 + i % 50) for i in range(count)]
        listed = "[" + ", ".join(items) + "]"
        changed = dict(row, **{field: "@"})
        text = json.dumps([changed] if isinstance(value, list) else changed).replace('"@"', listed)
        start = text.index(listed)
        if count < 20:
            column, length = start + len(listed), count  # the closing bracket
        else:
            column, length = start + len("[" + ", ".join(items[:21])), 21  # the 21st element's last digit
        path = tmp_path / "f"
        path.write_bytes(framed(call, text, JSON))
        with pytest.raises(ValueError) as e:
            read_file(result, call, str(path))
        assert str(e.value) == f"invalid length {length}, expected exactly 20 bytes at line 1 column {column}", count


# ---- the wrapper ---------------------------------------------------------------------------------

STATES = ["missing", "valid", "undecodable", "other_call"]
ACTIONS = ["Cache", "Write", "Read", "TryRead", "Verify"]


def prepare(path, state):
    if state == "valid":
        path.write_bytes(encode_file("token_info", WETH_CALL, CACHED, MSGPACK))
    elif state == "undecodable":
        path.write_bytes(framed(WETH_CALL, b"\x95\xc1", MSGPACK))
    elif state == "other_call":
        path.write_bytes(encode_file("token_info", "token_info(blockchain = Ethereum, descriptor = USDC)", CACHED, MSGPACK))


READ_ERRORS = {
    "missing": "Error reading cache file '{path}': No such file or directory (os error 2)",
    "undecodable": "wrong msgpack marker Reserved",
    "other_call": "Inconsistent function call from cache file",
}


def expected_row(action, state, live_ok):
    """(result or error text, whether live ran, the file after: 'same' / 'live', outcome)."""
    live = LIVE if live_ok else ("error", "live part failed")
    if action == "Cache":
        if state == "valid":
            return CACHED, False, "same", "Read"
        return live, True, "live" if live_ok else "same", "Write"
    if action == "Write":
        return live, True, "live" if live_ok else "same", "Write"
    if action == "Read":
        if state == "valid":
            return CACHED, False, "same", "Read"
        return ("error", READ_ERRORS[state]), False, "same", "Read"
    if action == "TryRead":
        if state == "valid":
            return CACHED, False, "same", "Read"
        return live, True, "same", "None"
    # Verify
    if state != "valid":
        return ("error", READ_ERRORS[state]), False, "same", "Read"
    if not live_ok:
        return live, True, "same", "None"
    return LIVE, True, "same", "Mismatch"


@pytest.fixture
def cache_env(tmp_path, monkeypatch):
    cache = tmp_path / "cache"
    cache.mkdir(mode=0o700)
    log = tmp_path / "calls.log"
    monkeypatch.setenv("TARVIX_CACHE_DIR", str(cache))
    monkeypatch.setenv("TARVIX_LOG", str(log))
    monkeypatch.setenv("TARVIX_CORRELATION_ID", "test")
    monkeypatch.delenv("TARVIX_LOG_OPTIONS", raising=False)
    monkeypatch.delenv("TARVIX_CACHE_FORMAT", raising=False)
    return cache, log


def call_token(live_ok, calls, args=WETH_ARGS):
    def live():
        calls.append(1)
        if not live_ok:
            raise RuntimeError("live part failed")
        return LIVE

    try:
        return _testing.query_cached_call("token_info", "token_info", args, live)
    except RuntimeError as e:
        return ("error", str(e))


@pytest.mark.parametrize("live_ok", [True, False], ids=["live_ok", "live_fails"])
@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("action", ACTIONS)
def test_action_table(cache_env, monkeypatch, action, state, live_ok):
    cache, log = cache_env
    monkeypatch.setenv("TARVIX_CACHE_ACTION", action)
    path = cache / WETH_FILE
    prepare(path, state)
    before = path.read_bytes() if path.exists() else None
    calls = []
    result = call_token(live_ok, calls)

    want, live_ran, file_after, outcome = expected_row(action, state, live_ok)
    if isinstance(want, tuple):
        want = ("error", want[1].format(path=path))
    assert result == want
    assert bool(calls) == live_ran
    if file_after == "same":
        assert (path.read_bytes() if path.exists() else None) == before
    else:
        assert path.read_bytes() == encode_file("token_info", WETH_CALL, LIVE, MSGPACK)
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
    lines = log.read_text().splitlines()
    if action == "Verify":
        assert re.fullmatch(rf"\[test\] {TIME}: WILL CALL {re.escape(WETH_CALL)}", lines[0])
        lines = lines[1:]
    assert len(lines) == 1
    status = "Success" if not isinstance(result, tuple) else f"Failure({result[1]})"
    m = re.fullmatch(rf"\[test\] ({TIME}): CALL {re.escape(WETH_CALL)} -> {re.escape(status)} in (\d+)_ms "
                     rf"\[(\S+) {re.escape(str(path))}\]", lines[0])
    assert m, lines[0]
    if outcome == "Mismatch":
        assert re.fullmatch(r"Mismatch\([0-9A-F]{8}\)", m.group(3))
        tag = m.group(3)[9:17]
        dumps = sorted(p.name for p in cache.iterdir() if p.name != WETH_FILE)
        assert dumps == [f"{WETH_FILE}.mismatch_{tag}.call.json", f"{WETH_FILE}.mismatch_{tag}.ref.json"]
    else:
        assert m.group(3) == outcome
        assert [p.name for p in cache.iterdir()] == ([WETH_FILE] if path.exists() else [])


@pytest.mark.parametrize("action", ACTIONS)
def test_without_a_cache_directory_every_action_runs_live(cache_env, monkeypatch, action):
    _, log = cache_env
    monkeypatch.delenv("TARVIX_CACHE_DIR")
    monkeypatch.setenv("TARVIX_CACHE_ACTION", action)
    calls = []
    assert call_token(True, calls) == LIVE and calls == [1]
    lines = log.read_text().splitlines()
    assert re.fullmatch(rf"\[test\] {TIME}: CALL {re.escape(WETH_CALL)} -> Success in \d+_ms", lines[-1])


def test_an_empty_cache_directory_is_the_working_directory(cache_env, monkeypatch, tmp_path):
    _, log = cache_env
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setenv("TARVIX_CACHE_DIR", "")
    calls = []
    assert call_token(True, calls) == LIVE and call_token(True, calls) == LIVE
    assert calls == [1] and [p.name for p in work.iterdir()] == [WETH_FILE]
    assert log.read_text().splitlines()[-1].endswith(f"[Read {WETH_FILE}]")


def test_cache_then_read_with_precall(cache_env, monkeypatch):
    cache, log = cache_env
    monkeypatch.setenv("TARVIX_LOG_OPTIONS", "precall")
    calls = []
    assert call_token(True, calls) == LIVE
    assert call_token(True, calls) == LIVE
    assert calls == [1]
    lines = log.read_text().splitlines()
    assert [re.sub(TIME, "T", re.sub(r"\d+_ms", "N_ms", line)) for line in lines] == [
        f"[test] T: WILL CALL {WETH_CALL}",
        f"[test] T: CALL {WETH_CALL} -> Success in N_ms [Write {cache / WETH_FILE}]",
        f"[test] T: CALL {WETH_CALL} -> Success in N_ms [Read {cache / WETH_FILE}]",
    ]
    # Both lines of one call show its start time.
    assert lines[0].split(": ")[0] == lines[1].split(": ")[0]


def test_verify_with_precall_writes_two_will_call_lines_and_equal_values_read(cache_env, monkeypatch):
    cache, log = cache_env
    monkeypatch.setenv("TARVIX_LOG_OPTIONS", "precall")
    monkeypatch.setenv("TARVIX_CACHE_ACTION", "Verify")
    (cache / WETH_FILE).write_bytes(encode_file("token_info", WETH_CALL, LIVE, JSON))
    assert call_token(True, []) == LIVE
    lines = log.read_text().splitlines()
    assert [line.split(": ", 1)[1] for line in lines[:2]] == [f"WILL CALL {WETH_CALL}"] * 2
    assert lines[2].endswith(f"[Read {cache / WETH_FILE}]")
    assert [p.name for p in cache.iterdir()] == [WETH_FILE]


def test_mismatch_dumps_are_json_cache_files(tmp_path):
    path = tmp_path / WETH_FILE
    mismatch, tag = _testing.query_cache_verify("token_info", WETH_CALL, str(path), CACHED, LIVE)
    assert mismatch and 0 <= tag < 2**32
    base = f"{path}.mismatch_{tag:08X}"
    ref, live = tmp_path / (base + ".ref.json"), tmp_path / (base + ".call.json")
    assert ref.read_bytes() == framed(WETH_CALL, json.dumps(CACHED, indent=2), JSON)
    assert live.read_bytes() == framed(WETH_CALL, json.dumps(LIVE, indent=2), JSON)
    assert read_file("token_info", WETH_CALL, str(ref)) == CACHED
    assert read_file("token_info", WETH_CALL, str(live)) == LIVE
    # Equal values write nothing; rows in another order differ.
    assert _testing.query_cache_verify("token_info", WETH_CALL, str(path), LIVE, LIVE) == (False, 0)
    rows = EXAMPLES["blocks"]
    assert _testing.query_cache_verify("blocks", "b()", str(tmp_path / "b"), rows, rows[::-1])[0]
    assert len(list(tmp_path.iterdir())) == 4


def test_verify_of_token_pair_pools_ignores_the_evaluation_time(tmp_path):
    later = dict(PAIR, evaluated_at="2026-01-02T03:04:05.123456789Z")
    path = str(tmp_path / "pools")
    assert _testing.query_cache_verify("uniswap_v3_token_pair_pools", "p()", path, [PAIR], [later]) == (False, 0)
    assert _testing.query_cache_verify("uniswap_v3_token_pair_pools", "p()", path, [PAIR],
                                       [dict(later, volume_usd=1.0)])[0]


# Every float field of the cached rows, each value JSON has no number for among them.
FLOAT_FIELDS = [("uniswap_v3_token_pair_pools", PAIR, field)
                for field in ("total_value_locked_usd", "volume_usd", "fees_usd")] + [
    ("uniswap_v3_pool_exchange_rate", RATE, "exchange_rate")]
# (value, its JSON text, another value that Verify must tell from it)
FLOAT_VALUES = [(math.inf, '"inf"', -math.inf), (-math.inf, '"-inf"', math.nan), (math.nan, "null", math.inf),
                (-2.5, "-2.5", math.nan)]


def same_float(got, want):
    return math.isnan(got) if math.isnan(want) else struct.pack(">d", got) == struct.pack(">d", want)


@pytest.mark.parametrize("fmt", [MSGPACK, JSON])
@pytest.mark.parametrize("x, text, other", FLOAT_VALUES, ids=["inf", "-inf", "nan", "finite"])
@pytest.mark.parametrize("result, row, field", FLOAT_FIELDS, ids=[f for _, _, f in FLOAT_FIELDS])
def test_every_float_field_reads_back_from_the_cache_as_written(cache_env, monkeypatch, result, row, field, x, text,
                                                               other, fmt):
    cache, _ = cache_env
    monkeypatch.setenv("TARVIX_CACHE_FORMAT", fmt)
    row = dict(row, **{field: x})
    answers = []

    def live(value):
        def answer():
            answers.append(value)
            return [dict(row, **{field: value})]
        return answer

    call = f"{result}(x = 1)"
    written = _testing.query_cached_call(result, result, "x = 1", live(x))
    again = _testing.query_cached_call(result, result, "x = 1", live(other))  # from the file
    (path,) = cache.iterdir()
    assert len(answers) == 1
    for got in (written, again, read_file(result, call, str(path))):
        assert same_float(got[0][field], x), got[0][field]
        assert dict(got[0], **{field: None}) == dict(row, **{field: None})
    payload = path.read_bytes().split(b"\n", 3)[3]
    if fmt == JSON:
        assert re.search(rf'\n +"{field}": {re.escape(text)},?\n', payload.decode()), payload.decode()
    else:
        assert b"\xcb" + struct.pack(">d", x) in payload
    # Verify takes the same value as equal, and tells it from another one.
    monkeypatch.setenv("TARVIX_CACHE_ACTION", "Verify")
    _testing.query_cached_call(result, result, "x = 1", live(x))
    assert [p.name for p in cache.iterdir()] == [path.name]
    _testing.query_cached_call(result, result, "x = 1", live(other))
    dumps = sorted(p for p in cache.iterdir() if p != path)
    assert [p.name.rsplit(".", 2)[1:] for p in dumps] == [["call", "json"], ["ref", "json"]]
    assert same_float(read_file(result, call, str(dumps[0]))[0][field], other)
    assert same_float(read_file(result, call, str(dumps[1]))[0][field], x)


def test_cache_mode_replaces_an_unreadable_file_with_a_warning(tmp_path):
    code = r'''
import os, kelvara
from kelvara import _testing
kelvara.activate_log()
path = os.path.join(os.environ["TARVIX_CACHE_DIR"], "token_info-31BF97ED37F189F2")
open(path, "wb").write(b"garbage")
live = {"address": "0x" + "11" * 20, "name": None, "symbol": "X", "decimals": 1, "verified": False}
assert _testing.query_cached_call("token_info", "token_info", "blockchain = Ethereum, descriptor = WETH", lambda: live) == live
assert _testing.query_cached_call("token_info", "token_info", "blockchain = Ethereum, descriptor = WETH", lambda: 1 / 0) == live
'''
    (tmp_path / "c").mkdir(mode=0o700)
    out, _ = run_python(code, env_extra={"TARVIX_CACHE_DIR": str(tmp_path / "c"), "KELVARA_LOG": "warn"})
    warns = [line.split(" WARN ", 1)[1] for line in out.splitlines() if " WARN " in line]
    assert warns == [f"tarvix_cache: Unreadable cache file for {WETH_CALL} in '{tmp_path}/c/{WETH_FILE}': "
                     "Invalid header from cache file; replaced it"]


def test_a_carriage_return_in_a_symbol_is_logged_on_one_escaped_line(cache_env):
    _, log = cache_env
    args = "blockchain = Ethereum, descriptor = WE\rTH\x1b[2J\nX"
    assert call_token(False, [], args)[0] == "error"
    lines = log.read_text().split("\n")
    assert len(lines) == 2 and lines[1] == ""
    assert "CALL token_info(blockchain = Ethereum, descriptor = WE\\rTH\\u{1b}[2J X) -> Failure(live part failed)" in lines[0]


def test_error_messages_with_line_feeds_are_logged_on_one_line(cache_env):
    _, log = cache_env

    def live():
        raise RuntimeError("first\nsecond\r")

    with pytest.raises(RuntimeError):
        _testing.query_cached_call("token_info", "token_info", WETH_ARGS, live)
    (line,) = log.read_text().splitlines()
    assert "-> Failure(first second\\r) in " in line


@pytest.mark.parametrize("value, expected", [(None, "<pid>"), ("  run 1 \t", "run 1"), ("   ", "")])
def test_correlation_id_is_read_for_every_line(cache_env, monkeypatch, value, expected):
    _, log = cache_env
    expected = str(os.getpid()) if expected == "<pid>" else expected
    if value is None:
        monkeypatch.delenv("TARVIX_CORRELATION_ID")
    else:
        monkeypatch.setenv("TARVIX_CORRELATION_ID", value)
    call_token(True, [])
    assert log.read_text().startswith(f"[{expected}] ")


def test_modes_under_umask_zero(cache_env, monkeypatch):
    cache, _ = cache_env
    old = os.umask(0)
    try:
        call_token(True, [])
        monkeypatch.setenv("TARVIX_CACHE_ACTION", "Write")
        call_token(True, [])
    finally:
        os.umask(old)
    assert stat.S_IMODE((cache / WETH_FILE).stat().st_mode) == 0o600


def test_concurrent_writers_leave_one_complete_file(tmp_path):
    path = str(tmp_path / "blocks")
    rows = [{"number": n, "timestamp": "2021-01-01T00:00:00Z"} for n in range(20000)]
    values = [rows[: 20000 - i] for i in range(6)]
    results = []

    def writer(value):
        results.append(write_file("blocks", CALL, path, value, MSGPACK))

    threads = [threading.Thread(target=writer, args=(v,)) for v in values]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results.count(True) == 1
    assert read_file("blocks", CALL, path) in values
    # Processes, each replacing: one whole file in the end, never a mix.
    code = ("import sys; from kelvara import _testing\n"
            "rows = [{'number': n, 'timestamp': '2021-01-01T00:00:00Z'} for n in range(int(sys.argv[2]))]\n"
            "for _ in range(5): _testing.query_cache_write_file('blocks', 'blocks(n = 1)', sys.argv[1], rows, 'JSON', True)\n")
    procs = [subprocess.Popen([sys.executable, "-c", code, path, str(1000 + k)]) for k in range(4)]
    assert [p.wait(timeout=300) for p in procs] == [0] * 4
    assert len(read_file("blocks", CALL, path)) in {1000, 1001, 1002, 1003}
    assert sorted(os.listdir(tmp_path)) == ["blocks"]


def test_group_writable_cache_directory_warns(tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o777)
    code = ("import kelvara\nfrom kelvara import _testing\nkelvara.activate_log()\n"
            "_testing.query_cached_call('blocks', 'blocks', 'n = 1', lambda: [])\n")
    out, _ = run_python(code, env_extra={"TARVIX_CACHE_DIR": str(shared), "KELVARA_LOG": "warn"})
    assert f"WARN cache_common::cache_store: cache directory '{shared}' is writable by group or others" in out


# ---- settings and the data context ----------------------------------------------------------------

DEFAULTS = {"log_file": None, "log_precall": False, "cache_dir": None, "format": "MessagePack", "action": "Cache",
            "correlation_id": None}
NOT_UNICODE = b"bad\xff"
E = 'environment variable was not valid unicode: "bad\\xFF"'

SETTINGS = [
    ("TARVIX_LOG", "/tmp/calls.log", {"log_file": "/tmp/calls.log"}, None),
    ("TARVIX_LOG", "", {}, None),
    ("TARVIX_LOG", NOT_UNICODE, {}, f"cache_common::cache_store: TARVIX log filename error: {E}; fallback to no log"),
    ("TARVIX_LOG_OPTIONS", "precall", {"log_precall": True}, None),
    ("TARVIX_LOG_OPTIONS", "", {},
     "tarvix_cache::settings: TARVIX log options error: invalid options ''; fallback to default log options"),
    ("TARVIX_LOG_OPTIONS", "precall ", {},
     "tarvix_cache::settings: TARVIX log options error: invalid options 'precall '; fallback to default log options"),
    ("TARVIX_LOG_OPTIONS", NOT_UNICODE, {},
     f"tarvix_cache::settings: TARVIX log options error: {E}; fallback to default log options"),
    ("TARVIX_CACHE_DIR", "/data/cache", {"cache_dir": "/data/cache"}, None),
    ("TARVIX_CACHE_DIR", "", {"cache_dir": ""}, None),
    ("TARVIX_CACHE_DIR", NOT_UNICODE, {},
     f"tarvix_cache::settings: TARVIX cache directory error: {E}; fallback to no cache usage"),
    ("TARVIX_CACHE_FORMAT", "JSON", {"format": "JSON"}, None),
    ("TARVIX_CACHE_FORMAT", "", {}, None),
    ("TARVIX_CACHE_FORMAT", "json", {},
     "tarvix_cache::settings: Invalid TARVIX cache format 'json': Matching variant not found; fallback to MessagePack"),
    ("TARVIX_CACHE_FORMAT", NOT_UNICODE, {}, f"tarvix_cache::settings: TARVIX cache format error: {E}; fallback to MessagePack"),
    ("TARVIX_CACHE_ACTION", "Verify", {"action": "Verify"}, None),
    ("TARVIX_CACHE_ACTION", "", {}, None),
    ("TARVIX_CACHE_ACTION", "verify", {},
     "cache_common::cache_store: Invalid TARVIX cache action 'verify': Matching variant not found; fallback to default Cache"),
    ("TARVIX_CACHE_ACTION", NOT_UNICODE, {},
     f"cache_common::cache_store: TARVIX cache action error: {E}; fallback to default Cache"),
    ("TARVIX_CORRELATION_ID", "  job-7  ", {"correlation_id": "job-7"}, None),
    ("TARVIX_CORRELATION_ID", "   ", {"correlation_id": ""}, None),
    ("TARVIX_CORRELATION_ID", NOT_UNICODE, {},
     f"tarvix_cache::settings: TARVIX correlation id error: {E}; fallback to default process id"),
]

SETTINGS_CODE = r'''
import json, os, kelvara
from kelvara import _testing
kelvara.activate_log()
print("SETTINGS " + json.dumps(_testing.query_data_context()))
'''


@pytest.fixture(scope="module")
def config_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("config") / "tarvix.toml"
    path.write_text('[grpc]\nurl = "http://127.0.0.1:1"\n')
    return str(path)


@pytest.mark.parametrize("variable, value, changes, warn", [(None, None, {}, None)] + SETTINGS)
def test_settings_table(config_file, variable, value, changes, warn):
    env = {"TARVIX_CONFIG": config_file, "KELVARA_LOG": "warn"}
    if variable:
        env[variable] = value
    out, _ = run_python(SETTINGS_CODE, env_extra=env)
    (line,) = [line for line in out.splitlines() if line.startswith("SETTINGS ")]
    got = json.loads(line[len("SETTINGS "):])
    assert got.pop("debug") == "TarvixDataSource\n"
    assert got == dict(DEFAULTS, **changes)
    warns = [line.split(" WARN ", 1)[1] for line in out.splitlines() if " WARN " in line]
    assert warns == ([warn] if warn else [])


def test_a_failed_first_build_stays_failed(config_file):
    code = r'''
import os
from kelvara import _testing
errors = []
for step in range(3):
    try:
        _testing.query_data_context(None if step < 2 else os.environ["LATER"])
    except RuntimeError as e:
        errors.append(str(e))
    os.environ["TARVIX_CONFIG"] = os.environ["LATER"]
print(errors)
'''
    out, _ = run_python(code, env_extra={"LATER": config_file})
    # TARVIX_CONFIG set afterwards, and a path given afterwards, are named beside the refusal, and not read.
    named = ("TARVIX_CONFIG environment variable not set; the data-source configuration of this process could not "
             f"be loaded at its first use; it is not loaded from '{config_file}' now (a process loads its "
             "configuration once)")
    assert out.strip() == str(["TARVIX_CONFIG environment variable not set", named, named])


def test_the_context_is_built_once_and_another_path_fails_naming_both(config_file, tmp_path):
    other = tmp_path / "other.toml"
    other.write_text('[grpc]\nurl = "http://127.0.0.1:2"\n')
    code = r'''
import os, json
from kelvara import _testing
first = _testing.query_data_context()
os.environ["TARVIX_CACHE_ACTION"] = "Read"
again = _testing.query_data_context(os.environ["TARVIX_CONFIG"])
try:
    _testing.query_data_context(os.environ["OTHER"])
    print("no error")
except RuntimeError as e:
    print(json.dumps([first["action"], again["action"], str(e)]))
'''
    out, _ = run_python(code, env_extra={"TARVIX_CONFIG": config_file, "OTHER": str(other)})
    first, again, error = json.loads(out)
    assert first == again == "Cache"
    assert config_file in error and str(other) in error


SNAPSHOT_CODE = r'''
import json, kelvara
from sim_support import builder
sim = builder(blocks=3, interval=1).build()
text = sim.to_json()
print(json.dumps(json.loads(text)["inner"]["shared_state"]["tarvix_client"]))
again = kelvara.Simulator.from_json(text)
print(json.dumps(json.loads(again.to_json())["inner"]["shared_state"]["tarvix_client"]))
'''


def test_a_snapshot_holding_the_data_context_reads_back(config_file):
    out, _ = run_python(SNAPSHOT_CODE, env_extra={"TARVIX_CONFIG": config_file})
    assert out.split() == ['"TarvixDataSource"', '"TarvixDataSource"']
