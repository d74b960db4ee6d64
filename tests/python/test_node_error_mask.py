"""An Ethereum node's error text of megabytes whose escapes are nested as deep as its length allows
("%2525…"), spelling the API key at its deepest level: the key is masked in the error the slot0 read
raises, the read ends long before its call deadline, and a Ctrl-C sent while the answer is read and
masked is honoured at once. The mask costs about as much as the text is long (bench/README.md,
`key_mask_bench`: tens of milliseconds here); a mask whose cost grew with the square of the text
took hours on this answer, past the deadline and the Ctrl-C alike.

The node is the tests' HTTPS node on 127.0.0.1; the read runs in a child process (the data context
is one per process), started with SIGINT ignored as under nohup or in a background job."""

import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest


HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from peers.certs import make_certificates  # noqa: E402
from peers.jsonrpc_node import JsonRpcNode, error_object  # noqa: E402

POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"
KEY = "Qz7W&m4Rt9Xv2Lp8Kd3Y"
# "%25" nested about two million times over the key's first byte: each level of decoding reads one.
MESSAGE = "reverted at %" + "25" * (2 << 20) + f"{ord(KEY[0]):02X}" + KEY[1:]
# Far above what the read takes with a mask in linear time (about a second on a busy machine), far
# below what it took before (hours); the call's deadline (CALL_TIMEOUT) lies beyond it, so that a busy
# machine's read ends with the node's error and a Ctrl-C that waited for the deadline is too late.
BOUND = 30.0
CALL_TIMEOUT = 60

# The child: makes the read; prints how long it took and its error; then, told so, sleeps (a Ctrl-C
# that came after the read raises there) and prints the monotonic time it caught KeyboardInterrupt
# at (one clock for every process of the machine).
CHILD = textwrap.dedent("""
    import json, os, select, signal, sys, time
    from kelvara import tarvix

    if sys.argv[1] == "wait":  # a child that only reads takes no Ctrl-C (the launcher ignores it)
        signal.signal(signal.SIGINT, signal.default_int_handler)
    # The wait after the read ends at once for a Ctrl-C that came just before it began (time.sleep
    # would miss it until its end: the interpreter looks at signals there only when interrupted).
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_w, False)
    signal.set_wakeup_fd(wake_w)
    provider = tarvix.TarvixDataProvider()
    print("running", flush=True)
    try:
        start = time.monotonic()
        try:
            provider.uniswap_v3_pool_slot0_data("%(pool)s", tarvix.BlockNumberOrTimestamp.block_number(16))
            print("read", json.dumps([time.monotonic() - start, None]), flush=True)
        except tarvix.TarvixDataProviderError as e:
            print("read", json.dumps([time.monotonic() - start, str(e)]), flush=True)
        if sys.argv[1] == "wait":
            select.select([wake_r], [], [], 60)
    except KeyboardInterrupt:
        print("interrupted", repr(time.monotonic()), flush=True)
""") % {"pool": POOL}

LAUNCHER = "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); os.execv(sys.executable, sys.argv[1:])"


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("certs"))


@pytest.fixture
def node(certs):
    peer = JsonRpcNode(certs).start()
    peer.errors["eth_call"] = error_object(-32000, MESSAGE)
    yield peer
    peer.stop()


def start_child(mode, node, certs, tmp_path, key=KEY):
    config = tmp_path / "tarvix.toml"
    config.write_text(f'[grpc]\nurl = "http://127.0.0.1:9"\n[eth-rpc]\nurl = "{node.url}"\napi-key = "{key}"\n')
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_") and k != "KELVARA_LOG"}
    env.update({"TARVIX_CONFIG": str(config), "SSL_CERT_FILE": str(certs.ca_file),
                "TARVIX_CALL_TIMEOUT_SECS": str(CALL_TIMEOUT)})
    child = subprocess.Popen([sys.executable, "-c", LAUNCHER, sys.executable, "-c", CHILD, mode],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    assert child.stdout.readline() == "running\n", child.stderr.read()
    return child


def finish(child):
    try:
        out, err = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        pytest.fail(f"the child did not end within 60 s: {out!r}")
    assert child.returncode == 0, err
    lines = dict(line.split(" ", 1) for line in out.splitlines())
    assert "read" in lines or "interrupted" in lines, (out, err)
    return lines


def test_a_deeply_nested_key_in_a_long_node_error_is_masked_before_the_deadline(node, certs, tmp_path):
    lines = finish(start_child("read", node, certs, tmp_path))
    seconds, text = json.loads(lines["read"])
    assert text is not None and text.endswith(": reverted at ***"), text[:300]
    assert "Qz7W" not in text and "%25" not in text
    assert seconds < BOUND


def test_ctrl_c_while_a_long_node_error_is_masked_is_honoured_at_once(node, certs, tmp_path):
    child = start_child("wait", node, certs, tmp_path)
    end = time.monotonic() + 30
    while node.count == 0:
        assert time.monotonic() < end and child.poll() is None, child.poll()
        time.sleep(0.002)
    time.sleep(0.05)  # the answer is on its way, or being read and masked
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    lines = finish(child)
    assert "interrupted" in lines, lines
    assert 0 <= float(lines["interrupted"]) - sent < BOUND


def decodings(text):
    """The text and each level of its percent-decoding, down to the one that decodes no further."""
    while True:
        yield text
        decoded = re.sub(r"%([0-9A-Fa-f]{2})", lambda m: chr(int(m.group(1), 16)), text)
        if decoded == text:
            return
        text = decoded


# Keys holding escapes of their own, in node errors whose escapes nest across the key's end: a mask
# that cut such an escape short left its '%' and digits to the text before it, which spelt the key
# some levels down ("%2541%3***" is "%2541%" one level down).
@pytest.mark.parametrize("key, message, shown", [
    ("%2541%", "%25%3%25%332%352%354%31%25%32%25%3353%2541%", "%25%3%25%332%352%354%31***"),
    ("A%", "2%41%2A%3AAAA5%A5A235452", "2%41***AAA5%A5A235452"),
])
def test_no_level_of_decoding_of_a_node_error_spells_the_key(certs, tmp_path, key, message, shown):
    node = JsonRpcNode(certs).start()
    try:
        node.errors["eth_call"] = error_object(-32000, message)
        lines = finish(start_child("read", node, certs, tmp_path, key))
    finally:
        node.stop()
    assert "read" in lines, lines
    text = json.loads(lines["read"])[1]
    assert text is not None and text.endswith(": " + shown), text
    for level in decodings(text):
        assert key not in level, (text, level)
