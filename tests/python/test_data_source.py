"""The data-source configuration file, the network deadline settings and the runtime's waits.

Documents are read through kelvara._testing; Python's own TOML reader (tomllib) decides which of
them are valid TOML, and ours must agree. The process-wide load (once per process, its failure
kept, a second path refused) runs in child processes."""

import os
import subprocess
import sys
import textwrap
import threading
import time
import tomllib

import pytest

from kelvara import _testing as t

KEY = "k3y-s3cr3t"

# (document, expected DataSource as a dict, or the reason that ends the error text)
EDGES = [
    ("", {"grpc": None, "eth_rpc": None}),
    ("# comments only\n", {"grpc": None, "eth_rpc": None}),
    ('[eth-rpc]\nurl = "https://node"\n',
     {"grpc": None, "eth_rpc": {"url": "https://node", "api_key": None, "enable_compression": False}}),
    ('[grpc]\nurl = "u"\napi-key = ""\n',
     {"grpc": {"url": "u", "api_key": "", "enable_compression": False}, "eth_rpc": None}),
    ('grpc = { url = "u", enable-compression = true }\n',
     {"grpc": {"url": "u", "api_key": None, "enable_compression": True}, "eth_rpc": None}),
    ('grpc = ["u", "k"]\n', {"grpc": {"url": "u", "api_key": "k", "enable_compression": False}, "eth_rpc": None}),
    ('grpc = ["u", "k", true, "extra", 4]\n',
     {"grpc": {"url": "u", "api_key": "k", "enable_compression": True}, "eth_rpc": None}),
    ('[eth_rpc]\nurl = "x"\n', "unknown field `eth_rpc`, expected `grpc` or `eth-rpc`"),
    ('other = 1\n', "unknown field `other`, expected `grpc` or `eth-rpc`"),
    ('[grpc]\nurl = "x"\napi_key = "k"\n', "unknown field `api_key`, expected one of `url`, `api-key`, `enable-compression`"),
    ('[grpc]\nURL = "x"\n', "unknown field `URL`, expected one of `url`, `api-key`, `enable-compression`"),
    ('[grpc]\napi-key = "k"\n', "missing field `url`"),
    ('grpc = ["u"]\n', "invalid length 1, expected struct EndpointDescriptor with 3 elements"),
    ('grpc = "u"\n', 'invalid type: string, expected struct EndpointDescriptor'),
    ('eth-rpc = 3\n', "invalid type: integer `3`, expected struct EndpointDescriptor"),
    ('[grpc]\nurl = 3\n', "invalid type: integer `3`, expected a string"),
    ('[grpc]\nurl = "u"\nenable-compression = "true"\n', 'invalid type: string, expected a boolean'),
    ('[grpc]\nurl = """a\\\n  \u0496b"""\n',
     {"grpc": {"url": "a\u0496b", "api_key": None, "enable_compression": False}, "eth_rpc": None}),
    # After a line-ending backslash only tab and space are trimmed: other white space stays.
    ('[grpc]\nurl = """a\\\n \u00a0b"""\n',
     {"grpc": {"url": "a\u00a0b", "api_key": None, "enable_compression": False}, "eth_rpc": None}),
    ('[grpc]\nurl = "u"\napi-key = """k\\\n\t\u2003y\\\n  \ufeffz"""\n',
     {"grpc": {"url": "u", "api_key": "k\u2003y\ufeffz", "enable_compression": False}, "eth_rpc": None}),
    ('grpc = ["""a\\\r\n\t \u3000b""", \'\'\'k\\\n \u00a0\'\'\']\n',
     {"grpc": {"url": "a\u3000b", "api_key": "k\\\n \u00a0", "enable_compression": False}, "eth_rpc": None}),
    # ... and outside strings such code points are not white space.
    ('[grpc]\nurl =\u00a0"x"\n', None),
    ('[grpc]\u2003\nurl = "x"\n', None),
    # Not TOML at all: the parser's own reason.
    ('[grpc]\nurl = "x"\na\u0496\u049cey = 1\n', None),
    ('[grpc] \uff01\nurl = "x"\n', None),
    ('[grpc]\nurl = "u"\nurl = "v"\n', None),
    ('[grpc]\nurl = "u\n', None),
    ('grpc = { url = "u",\n', None),
    ('[grpc\n', None),
]


def as_data_source(doc):
    """tomllib's reading of a document, in the shape of ours (for documents that fit)."""
    def endpoint(e):
        if e is None:
            return None
        if isinstance(e, list):
            return {"url": e[0], "api_key": e[1], "enable_compression": e[2] if len(e) > 2 else False}
        return {"url": e["url"], "api_key": e.get("api-key"), "enable_compression": e.get("enable-compression", False)}
    d = tomllib.loads(doc)
    return {"grpc": endpoint(d.get("grpc")), "eth_rpc": endpoint(d.get("eth-rpc"))}


def leaf_values(node):
    if isinstance(node, dict):
        return [v for child in node.values() for v in leaf_values(child)]
    if isinstance(node, list):
        return [v for child in node for v in leaf_values(child)]
    return [node]


def valid_toml(doc):
    try:
        tomllib.loads(doc)
        return True
    except tomllib.TOMLDecodeError:
        return False


@pytest.mark.parametrize("doc,expected", EDGES)
def test_documents_are_read_or_refused_with_their_reason(doc, expected):
    assert valid_toml(doc) == (expected is not None)
    if isinstance(expected, dict):
        assert as_data_source(doc) == expected  # tomllib reads the same values
        assert t.parse_data_source(doc) == expected
        return
    with pytest.raises(ValueError) as err:
        t.parse_data_source(doc)
    text = str(err.value)
    assert text.startswith("TOML parse error at line "), text
    if expected is not None:
        assert text.endswith(expected), text  # the reason ends the text: no line feed after it


@pytest.mark.parametrize("doc", [
    f'[grpc]\nurl = 1\napi-key = "{KEY}"\n',
    f'[grpc]\nAPI_KEY = "{KEY}"\nurl = "x"\n',
    f'grpc = {{ url = "x", api-key = "{KEY}", more = 1 }}\n',
    f'grpc = ["x", "{KEY}", "not a flag"]\n',
    f'[grpc]\nurl = "x"\napi-key = "{KEY}\n',
    f'[grpc]\nurl = "x"\napi-key = {KEY}\n',
    # a multi-line string with a line-ending backslash on an earlier line
    f'[grpc]\nurl = """a\\\n b"""\napi-key = "{KEY}" x\n',
    f'[grpc]\nurl = """a\\\n\\\n  b"""\nother = "{KEY}"\n',
    f'[grpc]\nurl = """a\\\n b"""\napi-key = """{KEY}""""" x\n',
    # the key under another key: quoted with a dot, plain, where the flag belongs, in a comment
    f'"x.y" = "{KEY}"\n',
    f"x = '{KEY}'\n",
    f'grpc = {{ url = "u", "a.b" = "{KEY}" }}\n',
    f'[grpc]\nurl = "u"\nenable-compression = "{KEY}"\n',
    f'[grpc]\nurl = "u"\nz = 1 # was "{KEY}"\n',
])
def test_the_key_is_in_no_error_text(doc):
    if valid_toml(doc) and "#" not in doc:  # where tomllib reads it, the key is one of its values
        assert KEY in leaf_values(tomllib.loads(doc))
    with pytest.raises(ValueError) as err:
        t.parse_data_source(doc)
    assert KEY not in str(err.value)
    assert "TOML parse error at line" in str(err.value)


# (document, the excerpt line of its error): a bare word shows only as a whole dotted key that ends
# as a key ends (at the '=' of a key/value pair, at the ']' of a table header), whatever comes before
@pytest.mark.parametrize("doc,excerpt", [
    # a word after a table header
    (f'[grpc] {KEY}\nurl = "u"\n', "1 | [grpc] **********"),
    (f"[[grpc]] {KEY}\n", "1 | [[grpc]] **********"),
    (f"[grpc] {KEY} # c\n", "1 | [grpc] ********** # *"),
    # two words where one key stands: neither is known to be the key
    # (a run of punctuation, counted with the blanks beside what is hidden, shows up to three)
    (f'[grpc]\napi-key {KEY} = "v"\n', '2 | ******* ********** * **"'),
    (f'[grpc]\n{KEY} api-key = "v"\n', '2 | ********** ******* * **"'),
    (f'grpc = {{ url = "u", api-key {KEY} = "v" }}\n', '1 | grpc = { url = "*", ******* ********** * **" }'),
    (f"[grpc {KEY}]\n", "1 | [**** **********]"),
    # a multi-line string whose opening quotes lost one: its text reads as a word alone on a line
    (f"[grpc]\nurl = 'u'\napi-key = ''\n{KEY}'''\n", "4 | **********'''"),
    (f'[grpc]\napi-key = ""\n{KEY}"""\n', '3 | **********"""'),
    (f'[grpc]\napi-key = ""\n  {KEY}\n"""\n', "3 |   **********"),
    # a secret with a '=' in it alone on its line, after a lost quote: a base64 key's padding, one
    # of its characters typed as '=' (a key, a '=' and no value)
    (f'[grpc]\napi-key = ""\n{KEY}==\n"""\n', "3 | **********=="),
    (f"[grpc]\napi-key = ''\n{KEY}=\n'\'\'\n", "3 | **********="),
    (f'[grpc]\napi-key = ""\n  {KEY}="""\n', '3 |   **************'),
    (f'[grpc]\napi-key = ""\nk3y-s=cr3t"""\n', '3 | *****=****"""'),
    (f"[grpc]\nurl = 'u'\napi-key = ''\nk3y=s3cr3t'\'\'\n", "4 | ***=******'\'\'"),
    (f"grpc = {{ url = 'u', api-key = '' }}\n{KEY}= # c\n", "2 | *********** * *"),
    # a key that does not end as a key ends
    (f"[grpc]\n{KEY}\n", "2 | **********"),
    ("[grpc]\nurl =\n", "2 | *** ="),
    ('[grpc]\nurl = """u\n', '2 | *** * ****'),
    (f"[grpc]\napi-key.{KEY}\n", "2 | *******.**********"),
    (f'grpc = {{ url = "u", {KEY} }}\n', '1 | grpc = { url = "*", ********** }'),
    ("[grpc\n", "1 | [****"),
    # keys that end as keys end stay shown
    ('[grpc]\nurl = "u"\nbogus = 1\n', "3 | bogus = *"),
    ('[grpc]\nurl.a."b".c = 1\n', '2 | url.a."*".* = *'),
    ('[[grpc]]\nurl = "u"\n', "1 | [[grpc]]"),
    ("[grpc.x]\n", "1 | [grpc.x]"),
    ("grpc = { url = 1 }\n", "1 | grpc = { url = * }"),
    # ... and whose value begins as a value begins
    ('[grpc]\nurl = "u" x\n', '2 | url = "*" *'),
    ("[grpc]\nurl = [1,\n", "2 | url = [*,"),
    ("[grpc]\nurl = 1979-05-27 07:32:00 x\n", "2 | url = ********** ******** *"),
    ("[grpc]\nurl = -1_000.5e+3 x\n", "2 | url = *********** *"),
    ("[grpc]\nurl = 0x1F x\n", "2 | url = **** *"),
    ("[grpc]\nurl = +inf x\n", "2 | url = **** *"),
])
def test_the_excerpt_shows_a_key_only_where_a_key_ends(doc, excerpt):
    with pytest.raises(ValueError) as err:
        t.parse_data_source(doc)
    text = str(err.value)
    assert text.split("\n")[2] == excerpt, text
    assert KEY not in text


# Keys holding what TOML reads as a key's end and a value's beginning ("=[", "={", '="', "=1,"), a
# comment mark, blanks, closing brackets, a base64 padding, four or more punctuation characters in a row.
AWKWARD_KEYS = ["sk_Qz7W=[m4Rt9Xv2Lp8Kd", "sk_Qz7W={m4Rt9Xv2Lp8Kd", 'Qz7W="m4Rt" 9Xv#2Lp8K', "Qz7W=1,m4Rt]9Xv}2Lp8",
                "Qz7Wm4Rt9Xv2Lp8Kd3Y==",
                # runs of punctuation (a blank among them), inside the key and at its ends
                "Qz7W=[{,]m4Rt9X", "=[{,]Qz7Wm4Rt9X", "Qz7Wm4Rt9X}}}}", "Qz7W= [{m4Rt9X"]
# What a typo inserts or puts in place of a character: what matters to TOML, and a letter.
TYPOS = "\"'\n=[]{},.#\\\t a\r"


def key_files(key):
    """Valid files holding `key` as the API key: every form of endpoint, every string that can hold it."""
    basic = '"' + key.replace("\\", "\\\\").replace('"', '\\"') + '"'
    files = []
    for s in [basic, f"'{key}'", f'"""{key}"""']:
        files += [f'[grpc]\nurl = "https://h"\napi-key = {s}\nenable-compression = true\n',
                  f'eth-rpc = {{ url = "https://n", api-key = {s} }}\n',
                  f'grpc = ["https://h", {s}, false]\n']
    return [f for f in files if "'" not in key and '"""' not in key] + [
        f'[eth-rpc]\nurl = "https://n"\napi-key = """\n{key}"""\n']


def shows_part_of(text, key):
    """Whether `text` shows four consecutive characters of `key`."""
    return any(key[i:i + 4] in text for i in range(len(key) - 3))


def typos(doc, positions, characters=TYPOS):
    """`doc` with one typo at each of `positions`: a character inserted, deleted or replaced."""
    for at in positions:
        for c in characters:
            yield at, doc[:at] + c + doc[at:]
            if at < len(doc):
                yield at, doc[:at] + c + doc[at + 1:]
        if at < len(doc):
            yield at, doc[:at] + doc[at + 1:]


def leaks(variants, key):
    out = []
    for doc in variants:
        try:
            t.parse_data_source(doc)
        except ValueError as err:
            if shows_part_of(str(err), key):
                out.append((doc, str(err)))
    return out


@pytest.mark.parametrize("key", AWKWARD_KEYS)
def test_no_error_text_shows_part_of_the_key_after_one_or_two_typos(key):
    files = key_files(key)
    for doc in files:
        assert key in [e["api_key"] for e in t.parse_data_source(doc).values() if e], doc
        found = leaks((d for _, d in typos(doc, range(len(doc) + 1))), key)
        assert not found, found[:3]
    # Two typos in and around the key's string, the second not before the first: quotes and line
    # breaks that move the key out of its string, and the string's own quotes deleted (a table, an
    # inline table, a multi-line string).
    for doc in (files[0], files[1], files[-1]):
        first, last = doc.index(key[:4]) - 3, doc.index(key[-4:]) + 7
        two = (second for at, one in typos(doc, range(first, last), "\"'\n")
               for _, second in typos(one, range(at, last + 1), "\"'\n"))
        found = leaks(two, key)
        assert not found, found[:3]


def test_endpoints_and_their_texts():
    doc = f'[grpc]\nurl = "https://h"\napi-key = "{KEY}"\n'
    assert KEY not in t.data_source_debug(doc)
    assert t.grpc_endpoint(doc)["api_key"] == KEY
    with pytest.raises(ValueError, match="^eth RPC configuration missing$"):
        t.eth_rpc_endpoint(doc)
    with pytest.raises(ValueError, match="^gRPC configuration missing$"):
        t.grpc_endpoint("")
    assert t.url_with_api_key("https://n?a=1", "") == "https://n?a=1?api-key="
    assert t.url_with_api_key("https://n", None) == "https://n"


def run_child(code, env_extra, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
    env.update(env_extra)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines(), proc.stderr


LOADS = """
    import os, sys
    from kelvara import _testing as t
    def show(fn, *args):
        try:
            r = fn(*args)
            print("ok", r["grpc"]["url"] if r["grpc"] else None)
        except ValueError as e:
            print("error", str(e).replace("\\n", "|"))
"""


def test_a_failed_load_is_kept_for_the_process(tmp_path):
    bad = tmp_path / "bad.toml"
    bad.write_text("[grpc]\nurl = 5\n")
    lines, _ = run_child(LOADS + f"""
    show(t.load_data_source)
    open({str(bad)!r}, "w").write('[grpc]\\nurl = "fixed"\\n')
    show(t.load_data_source)
    show(t.load_data_source_from, {str(bad)!r})
    del os.environ["TARVIX_CONFIG"]
    show(t.load_data_source)
    """, {"TARVIX_CONFIG": str(bad)}, tmp_path)
    assert lines[0].startswith("error TOML parse error at line 2, column 7")
    assert lines[1] == lines[0] and lines[2] == lines[0]
    assert lines[3] == "error TARVIX_CONFIG environment variable not set"


def test_an_empty_path_is_a_missing_file_and_stays_so(tmp_path):
    lines, _ = run_child(LOADS + """
    show(t.load_data_source)
    show(t.load_data_source)
    print(repr(t.loaded_data_source_path()))
    """, {"TARVIX_CONFIG": ""}, tmp_path)
    assert lines == ["error No such file or directory (os error 2)"] * 2 + ["''"]


def test_a_second_path_is_refused_naming_both(tmp_path):
    first, second = tmp_path / "a.toml", tmp_path / "b.toml"
    first.write_text('[grpc]\nurl = "first"\n')
    second.write_text('[grpc]\nurl = "second"\n')
    lines, _ = run_child(LOADS + f"""
    print(repr(t.loaded_data_source_path()))
    show(t.load_data_source_from, {str(first)!r})
    show(t.load_data_source_from, "a.toml")
    show(t.load_data_source)
    os.environ["TARVIX_CONFIG"] = {str(second)!r}
    show(t.load_data_source)
    show(t.load_data_source_from, {str(second)!r})
    print(t.loaded_data_source_path())
    """, {"TARVIX_CONFIG": str(first)}, tmp_path)
    assert lines[:4] == ["''", "ok first", "ok first", "ok first"]
    for line in lines[4:6]:
        assert line.startswith("error "), line
        assert str(first) in line and str(second) in line
    assert lines[6] == str(first)


def test_not_utf8_and_unset(tmp_path):
    latin = tmp_path / "latin.toml"
    latin.write_bytes(b'[grpc]\nurl = "caf\xe9"\n')
    lines, _ = run_child(LOADS + f"""
    del os.environ["TARVIX_CONFIG"]
    show(t.load_data_source)
    show(t.load_data_source_from, {str(latin)!r})
    """, {"TARVIX_CONFIG": "unused"}, tmp_path)
    assert lines == ["error TARVIX_CONFIG environment variable not set", "error stream did not contain valid UTF-8"]


@pytest.mark.parametrize("connect,call,expected,warned", [
    (None, None, (30000, 600000), []),
    ("2.5", "0.5", (2500, 500), []),
    ("abc", "-3", (30000, 600000), ["TARVIX_CONNECT_TIMEOUT_SECS", "TARVIX_CALL_TIMEOUT_SECS"]),
])
def test_timeout_settings(tmp_path, connect, call, expected, warned):
    env = {"KELVARA_LOG": "warn", "NO_COLOR": "1"}
    if connect is not None:
        env["TARVIX_CONNECT_TIMEOUT_SECS"] = connect
    if call is not None:
        env["TARVIX_CALL_TIMEOUT_SECS"] = call
    lines, stderr = run_child("""
    import kelvara
    from kelvara import _testing as t
    kelvara.activate_log()
    print(*t.network_timeouts())
    """, env, tmp_path)
    assert lines[-1] == f"{expected[0]} {expected[1]}"
    warn_lines = [line for line in lines + stderr.splitlines() if " WARN " in line]
    assert len(warn_lines) == len(warned), (lines, stderr)
    for name in warned:
        assert any(name in line and "; fallback to " in line for line in warn_lines), warn_lines


def test_block_on_from_a_worker_fails_instead_of_deadlocking():
    text = "blocking wait on the runtime from one of its own worker threads"
    assert t.block_on_from_worker() == f"{text}\n{text}"


def test_block_on_lets_other_python_threads_run(tmp_path):
    # The task on the runtime marks that it runs, then waits for a file that only another Python
    # thread writes once it sees the mark: that happens only if the waiting thread let go of the
    # interpreter's lock.
    entered, flag = tmp_path / "entered", tmp_path / "flag"

    def answer():
        for _ in range(60000):
            if entered.exists():
                flag.write_text("x")
                return
            time.sleep(0.001)

    writer = threading.Thread(target=answer)
    writer.start()
    assert t.block_on_until_file(str(entered), str(flag), 60.0)
    writer.join()
