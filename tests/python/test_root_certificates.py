"""The root certificates of both remote clients (the market-data service's gRPC client and the
Ethereum node's JSON-RPC client): the certificates that load from the file SSL_CERT_FILE names and
from the directory SSL_CERT_DIR names are the store (an empty value counts as unset). When not one
loads from what is set (empty, mistyped, not certificates) the call fails before connecting, naming
each setting that is set and its path; the distribution's public bundle is not read in their place.

The peer is a TLS server on 127.0.0.1 (trustme certificates) that counts the connections it is
offered and the handshakes that complete (the client trusted its certificate)."""

import os
import pathlib
import socket
import ssl
import sys
import threading
from pathlib import Path

import pytest


sys.path.insert(0, str(Path(__file__).resolve().parent))
from peers.certs import make_certificates  # noqa: E402

from kelvara import _testing as t  # noqa: E402


class CountingTlsPeer:
    """Accepts TLS connections on 127.0.0.1, counts them and the handshakes that complete (ALPN "h2"),
    and closes them."""

    def __init__(self, made, directory):
        (directory / "chain.pem").write_bytes(made.cert_chain)
        (directory / "key.pem").write_bytes(made.private_key)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(directory / "chain.pem", directory / "key.pem")
        self.context.set_alpn_protocols(["h2", "http/1.1"])
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.handshakes = 0
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            conn.settimeout(5)
            try:
                tls = self.context.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                conn.close()
                continue
            self.handshakes += 1
            tls.close()

    def stop(self):
        self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        self.listener.close()
        self.thread.join(5)


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("certs"))


@pytest.fixture
def peer(made, tmp_path):
    running = CountingTlsPeer(made, tmp_path)
    yield running
    running.stop()


def grpc_call(port):
    with pytest.raises(ValueError) as err:
        t.service_blocks_by_number(f'[grpc]\nurl = "https://127.0.0.1:{port}"\napi-key = "k"\n', 1, 5)
    return str(err.value)


def json_rpc_call(port):
    url = f"https://127.0.0.1:{port}/rpc"
    with pytest.raises(RuntimeError) as err:
        t.eth_provider(url, "k").read_block(1)
    message, kind = err.value.args
    assert kind == "transport:http", (message, kind)
    prefix = f"error sending request to {url}?api-key=***: "
    assert message.startswith(prefix), message
    return message[len(prefix):]


FIFO = object()
MIB = 1 << 20
BAD_PEM = "-----BEGIN CERTIFICATE-----\nMIIBnotbase64!!\n-----END CERTIFICATE-----\n"
NOT_FOUND = "No such file or directory (os error 2)"
EMPTY_FILE = "the root certificate file '{SSL_CERT_FILE}' (SSL_CERT_FILE) holds no certificate"
MISSING_FILE = "the root certificate file '{SSL_CERT_FILE}' (SSL_CERT_FILE) cannot be read: " + NOT_FOUND
NOT_REGULAR = "the root certificate file '{SSL_CERT_FILE}' (SSL_CERT_FILE) cannot be read: not a regular file"
TOO_LARGE = ("the root certificate file '{SSL_CERT_FILE}' (SSL_CERT_FILE) cannot be read: the file holds more than "
             "16777216 bytes")
EMPTY_DIR = "the root certificate directory '{SSL_CERT_DIR}' (SSL_CERT_DIR) holds no certificate"
MISSING_DIR = "the root certificate directory '{SSL_CERT_DIR}' (SSL_CERT_DIR) cannot be read: " + NOT_FOUND
TRUSTED, UNTRUSTED = "trusted", "untrusted"

# Each case: what the settings name, written under tmp_path ("CA" is the test authority's
# certificate, which the peer's chains to; "OTHER" another authority's; ("CA", n) the authority's
# certificate padded to n bytes; FIFO a named pipe; an absolute path names itself, not written; a
# value "" is the variable set to the empty text), and the outcome: the reason of the refusal before connecting, TRUSTED
# (the handshake completes) or UNTRUSTED (the peer is reached and its certificate refused).
CASES = {
    "an empty file": ({"SSL_CERT_FILE": ("ca.pem", "")}, EMPTY_FILE),
    "a mistyped file": ({"SSL_CERT_FILE": ("missing.pem", None)}, MISSING_FILE),
    "a file of no certificate that reads": ({"SSL_CERT_FILE": ("ca.pem", "# my CA\n" + BAD_PEM)}, EMPTY_FILE),
    "the authority's file": ({"SSL_CERT_FILE": ("ca.pem", "CA")}, TRUSTED),
    "another authority's file": ({"SSL_CERT_FILE": ("ca.pem", "OTHER")}, UNTRUSTED),
    "a directory of no certificate": ({"SSL_CERT_DIR": ("roots", {"notes.txt": "not a certificate", "bad.pem": BAD_PEM})},
                                      EMPTY_DIR),
    "an empty directory": ({"SSL_CERT_DIR": ("roots", {})}, EMPTY_DIR),
    "a mistyped directory": ({"SSL_CERT_DIR": ("missing", None)}, MISSING_DIR),
    "a directory that holds the authority": ({"SSL_CERT_DIR": ("roots", {"ca.pem": "CA"})}, TRUSTED),
    # Both set: the certificates of either are used.
    "an empty file beside a directory that holds the authority": (
        {"SSL_CERT_FILE": ("ca.pem", ""), "SSL_CERT_DIR": ("roots", {"ca.pem": "CA"})}, TRUSTED),
    "a mistyped file beside a directory that holds the authority": (
        {"SSL_CERT_FILE": ("missing.pem", None), "SSL_CERT_DIR": ("roots", {"ca.pem": "CA"})}, TRUSTED),
    "another authority's file beside a directory that holds the authority": (
        {"SSL_CERT_FILE": ("ca.pem", "OTHER"), "SSL_CERT_DIR": ("roots", {"ca.pem": "CA"})}, TRUSTED),
    "the authority's file beside a mistyped directory": (
        {"SSL_CERT_FILE": ("ca.pem", "CA"), "SSL_CERT_DIR": ("missing", None)}, TRUSTED),
    "the authority's file beside a directory of another authority": (
        {"SSL_CERT_FILE": ("ca.pem", "CA"), "SSL_CERT_DIR": ("roots", {"other.pem": "OTHER"})}, TRUSTED),
    "another authority's file beside an empty directory": (
        {"SSL_CERT_FILE": ("ca.pem", "OTHER"), "SSL_CERT_DIR": ("roots", {})}, UNTRUSTED),
    "an empty file beside an empty directory": (
        {"SSL_CERT_FILE": ("ca.pem", ""), "SSL_CERT_DIR": ("roots", {})}, EMPTY_FILE + "; " + EMPTY_DIR),
    "a mistyped file beside a mistyped directory": (
        {"SSL_CERT_FILE": ("missing.pem", None), "SSL_CERT_DIR": ("missing", None)}, MISSING_FILE + "; " + MISSING_DIR),
    # An empty value is no setting.
    "an empty file value beside a directory that holds the authority": (
        {"SSL_CERT_FILE": "", "SSL_CERT_DIR": ("roots", {"ca.pem": "CA"})}, TRUSTED),
    "an empty directory value beside an empty file": ({"SSL_CERT_FILE": ("ca.pem", ""), "SSL_CERT_DIR": ""}, EMPTY_FILE),
    "an empty directory value beside the authority's file": (
        {"SSL_CERT_FILE": ("ca.pem", "CA"), "SSL_CERT_DIR": ""}, TRUSTED),
    # The file is read without blocking and up to 16 MiB: a FIFO, a device or a larger file gives no
    # certificate, and fails nothing beside a directory that holds the authority.
    "a FIFO": ({"SSL_CERT_FILE": ("fifo", FIFO)}, NOT_REGULAR),
    "a device": ({"SSL_CERT_FILE": ("/dev/zero", None)}, NOT_REGULAR),
    "a FIFO beside a directory that holds the authority": (
        {"SSL_CERT_FILE": ("fifo", FIFO), "SSL_CERT_DIR": ("roots", {"ca.pem": "CA"})}, TRUSTED),
    "a device beside a directory that holds the authority": (
        {"SSL_CERT_FILE": ("/dev/zero", None), "SSL_CERT_DIR": ("roots", {"ca.pem": "CA"})}, TRUSTED),
    "the authority's file of more than 4 MiB": ({"SSL_CERT_FILE": ("ca.pem", ("CA", 4 * MIB + 1))}, TRUSTED),
    "the authority's file of 16 MiB": ({"SSL_CERT_FILE": ("ca.pem", ("CA", 16 * MIB))}, TRUSTED),
    "the authority's file of more than 16 MiB": ({"SSL_CERT_FILE": ("ca.pem", ("CA", 16 * MIB + 1))}, TOO_LARGE),
    "a file of more than 16 MiB beside a directory that holds the authority": (
        {"SSL_CERT_FILE": ("ca.pem", ("CA", 16 * MIB + 1)), "SSL_CERT_DIR": ("roots", {"ca.pem": "CA"})}, TRUSTED),
}


def named_settings(settings, made, other, tmp_path):
    """Writes what each setting names; returns the settings' values."""
    pems = {"CA": made.ca_file.read_bytes(), "OTHER": other.ca_file.read_bytes()}
    out = {}
    for name, named in settings.items():
        if named == "":
            out[name] = ""
            continue
        path, content = named
        if path.startswith("/"):
            out[name] = path
            continue
        target = tmp_path / name / path
        target.parent.mkdir(parents=True, exist_ok=True)
        if content is FIFO:
            os.mkfifo(target)
        elif isinstance(content, tuple):
            pem = pems[content[0]]
            target.write_bytes(pem + b"#" * (content[1] - len(pem)))
        elif isinstance(content, dict):
            target.mkdir()
            for file, text in content.items():
                (target / file).write_bytes(pems.get(text) or text.encode())
        elif content is not None:
            target.write_bytes(pems.get(content) or content.encode())
        out[name] = str(target)
    return out


@pytest.fixture(scope="module")
def other(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("other"))


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("client", ["grpc", "json-rpc"])
def test_the_certificates_that_load_from_the_settings_are_the_store(case, client, peer, made, other, tmp_path,
                                                                    monkeypatch):
    settings, outcome = CASES[case]
    values = named_settings(settings, made, other, tmp_path)
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
        if name in values:
            monkeypatch.setenv(name, values[name])
        else:
            monkeypatch.delenv(name, raising=False)
    message = grpc_call(peer.port) if client == "grpc" else json_rpc_call(peer.port)
    if outcome in (TRUSTED, UNTRUSTED):
        # Reached; the handshake completes exactly when the peer's authority is in the store.
        assert "SSL_CERT" not in message, message
        assert (peer.connections, peer.handshakes) == (1, 1 if outcome == TRUSTED else 0), message
        if outcome == UNTRUSTED:
            assert "certificate" in message, message
        return
    reason = outcome.format(**values)
    if client == "grpc":
        assert message == "grpc transport error: transport error: " + reason
    else:
        assert message == reason
    assert peer.connections == 0


def test_the_data_source_guide_gives_the_certificate_files_bound_and_rule():
    guide = " ".join((pathlib.Path(__file__).resolve().parents[2] / "docs" / "data-source.md").read_text().split())
    assert ("The root certificate file `SSL_CERT_FILE` names is read the same way, but up to 16 MiB (\"the file holds "
            "more than 16777216 bytes\"): a FIFO, a device or a larger file gives no certificate, which fails a fetch "
            "only when no certificate loads from `SSL_CERT_DIR` either") in guide
