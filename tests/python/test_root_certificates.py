"""The root certificates of both remote clients (the market-data service's gRPC client and the
Ethereum node's JSON-RPC client): a certificate file (SSL_CERT_FILE) or directory (SSL_CERT_DIR) that
is set is the whole store. When it holds no certificate (empty, mistyped, not certificates) the call
fails before connecting, naming the setting and its path; the distribution's public bundle is not
read in its place, nor the directory in place of a file that is set.

The peer is a TLS server on 127.0.0.1 (trustme certificates) that counts the connections it is
offered: none may reach it."""

import socket
import ssl
import sys
import threading
from pathlib import Path

import pytest

from needs import require_modules

require_modules("the root certificate tests", "trustme")

sys.path.insert(0, str(Path(__file__).resolve().parent))
from peers.certs import make_certificates  # noqa: E402

from kelvara import _testing as t  # noqa: E402


class CountingTlsPeer:
    """Accepts TLS connections on 127.0.0.1, counts them, shakes hands (ALPN "h2") and closes."""

    def __init__(self, made, directory):
        (directory / "chain.pem").write_bytes(made.cert_chain)
        (directory / "key.pem").write_bytes(made.private_key)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(directory / "chain.pem", directory / "key.pem")
        self.context.set_alpn_protocols(["h2", "http/1.1"])
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = 0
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
                self.context.wrap_socket(conn, server_side=True).close()
            except (OSError, ssl.SSLError):
                conn.close()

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


BAD_PEM = "-----BEGIN CERTIFICATE-----\nMIIBnotbase64!!\n-----END CERTIFICATE-----\n"
NOT_FOUND = "No such file or directory (os error 2)"


# Each case: what the settings name (written under tmp_path; "CA" is the test authority's
# certificate, which the peer's chains to) and the reason the call gives.
CASES = {
    "an empty file": ({"SSL_CERT_FILE": ("ca.pem", "")}, "the root certificate file '{SSL_CERT_FILE}' (SSL_CERT_FILE) holds no certificate"),
    "a mistyped file": ({"SSL_CERT_FILE": ("missing.pem", None)},
                        "the root certificate file '{SSL_CERT_FILE}' (SSL_CERT_FILE) cannot be read: " + NOT_FOUND),
    "a file of no certificate that reads": ({"SSL_CERT_FILE": ("ca.pem", "# my CA\n" + BAD_PEM)},
                                            "the root certificate file '{SSL_CERT_FILE}' (SSL_CERT_FILE) holds no certificate"),
    "an empty file beside a directory that holds the authority": (
        {"SSL_CERT_FILE": ("ca.pem", ""), "SSL_CERT_DIR": ("roots", {"ca.pem": "CA"})},
        "the root certificate file '{SSL_CERT_FILE}' (SSL_CERT_FILE) holds no certificate"),
    "a directory of no certificate": ({"SSL_CERT_DIR": ("roots", {"notes.txt": "not a certificate", "bad.pem": BAD_PEM})},
                                      "the root certificate directory '{SSL_CERT_DIR}' (SSL_CERT_DIR) holds no certificate"),
    "an empty directory": ({"SSL_CERT_DIR": ("roots", {})},
                           "the root certificate directory '{SSL_CERT_DIR}' (SSL_CERT_DIR) holds no certificate"),
    "a mistyped directory": ({"SSL_CERT_DIR": ("missing", None)},
                             "the root certificate directory '{SSL_CERT_DIR}' (SSL_CERT_DIR) cannot be read: " + NOT_FOUND),
}


def named_settings(settings, made, tmp_path):
    """Writes what each setting names; returns the settings' values."""
    out = {}
    for name, (path, content) in settings.items():
        target = tmp_path / name / path
        target.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, dict):
            target.mkdir()
            for file, text in content.items():
                (target / file).write_bytes(made.ca_file.read_bytes() if text == "CA" else text.encode())
        elif content is not None:
            target.write_text(content)
        out[name] = str(target)
    return out


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("client", ["grpc", "json-rpc"])
def test_a_certificate_setting_holding_none_fails_before_connecting(case, client, peer, made, tmp_path, monkeypatch):
    settings, reason = CASES[case]
    values = named_settings(settings, made, tmp_path)
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
        if name in values:
            monkeypatch.setenv(name, values[name])
        else:
            monkeypatch.delenv(name, raising=False)
    reason = reason.format(**values)
    if client == "grpc":
        assert grpc_call(peer.port) == "grpc transport error: transport error: " + reason
    else:
        assert json_rpc_call(peer.port) == reason
    assert peer.connections == 0


@pytest.mark.parametrize("client", ["grpc", "json-rpc"])
def test_the_certificate_file_comes_before_the_directory(client, peer, made, tmp_path, monkeypatch):
    # Both set and the file holding a certificate: the file alone is the store (here another
    # authority's, so the peer is refused by the handshake: reached, and not trusted).
    other = make_certificates(tmp_path / "other")
    values = named_settings({"SSL_CERT_DIR": ("roots", {"ca.pem": "CA"})}, made, tmp_path)
    monkeypatch.setenv("SSL_CERT_FILE", str(other.ca_file))
    monkeypatch.setenv("SSL_CERT_DIR", values["SSL_CERT_DIR"])
    message = grpc_call(peer.port) if client == "grpc" else json_rpc_call(peer.port)
    assert "certificate" in message and "SSL_CERT" not in message, message
    assert peer.connections == 1
