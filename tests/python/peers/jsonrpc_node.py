"""An Ethereum JSON-RPC node for the tests: a real HTTPS server (http.server over ssl, trustme
certificates) on 127.0.0.1 in a thread. It answers `eth_call` from a table of call results and
`eth_getBlockByNumber` from a table of blocks, counts and keeps every request it gets, and can be
told to answer otherwise (a JSON-RPC error, an HTTP status with headers, or nothing at all).

    node = JsonRpcNode(certs)          # certs: peers.certs.make_certificates(...)
    node.start()
    node.calls[(pool, 16)] = "0x…"     # eth_call results by (lower-case address, block)
    node.blocks[16] = {...}            # block objects by number (absent: null)
    node.override = lambda request: (429, {"Retry-After": "0"}, b"")   # or None
    ... node.requests ...              # every request: Request(path, query, body, headers)
    node.stop()
"""

from dataclasses import dataclass, field
import http.server
import json
import os
import ssl
import tempfile
import threading
from urllib.parse import urlsplit


@dataclass
class Request:
    path: str
    query: str          # the raw query string, as sent
    body: dict | list   # the decoded JSON body
    headers: dict


@dataclass
class Reply:
    """An answer other than the tables': an HTTP status with headers and a body."""
    status: int = 200
    headers: dict = field(default_factory=dict)
    body: bytes = b""


SILENT = "silent"  # an override that makes the node accept the request and never answer


def error_object(code, message, data=None):
    error = {"code": code, "message": message}
    if data is not None:
        error["data"] = data
    return error


class JsonRpcNode:
    def __init__(self, certs=None):
        self.certs = certs
        self.calls = {}
        self.blocks = {}
        self.errors = {}        # method -> error object (answered instead of a result)
        self.override = None    # None, SILENT, or a function(request) -> Reply | None
        self.requests = []
        self._lock = threading.Lock()
        self._release = threading.Event()
        self._server = None
        self._thread = None

    @property
    def url(self):
        scheme = "https" if self.certs else "http"
        return f"{scheme}://127.0.0.1:{self._server.server_address[1]}/rpc"

    @property
    def count(self):
        with self._lock:
            return len(self.requests)

    def start(self):
        node = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True  # headers and body go out at once (no delayed-ACK stall)

            def log_message(self, *args):  # quiet
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                raw = self.rfile.read(length)
                try:
                    body = json.loads(raw)
                except ValueError:
                    body = None
                parts = urlsplit(self.path)
                request = Request(parts.path, parts.query, body, dict(self.headers))
                with node._lock:
                    node.requests.append(request)
                override = node.override
                if override == SILENT:
                    node._release.wait()
                    self.close_connection = True
                    return
                reply = override(request) if callable(override) else None
                if reply is None:
                    reply = Reply(200, {"Content-Type": "application/json"}, json.dumps(node.answer(body)).encode())
                self.send_response(reply.status)
                for name, value in reply.headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(reply.body)))
                self.end_headers()
                self.wfile.write(reply.body)

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        if self.certs:
            server.socket = server_context(self.certs).wrap_socket(server.socket, server_side=True)
        self._server = server
        self._thread = threading.Thread(target=server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._release.set()
        if self._server:
            self._server.shutdown()
            self._server.server_close()

    def answer(self, body):
        """The node's answer to one decoded request (the tables, or an error)."""
        if not isinstance(body, dict):
            return {"jsonrpc": "2.0", "id": None, "error": error_object(-32600, "Invalid Request")}
        out = {"jsonrpc": "2.0", "id": body.get("id")}
        method, params = body.get("method"), body.get("params") or []
        if method in self.errors:
            out["error"] = self.errors[method]
        elif method == "eth_call":
            call, block = params[0], int(params[1], 16)
            key = (call.get("to", "").lower(), block)
            if key in self.calls:
                out["result"] = self.calls[key]
            else:
                out["error"] = error_object(-32000, "execution reverted")
        elif method == "eth_getBlockByNumber":
            out["result"] = self.blocks.get(int(params[0], 16))
        else:
            out["error"] = error_object(-32601, f"the method {method} does not exist/is not available")
        return out


def server_context(certs):
    """A TLS server context with the test certificate (peers.certs.TestCertificates)."""
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    with tempfile.TemporaryDirectory() as directory:
        chain, key = os.path.join(directory, "chain.pem"), os.path.join(directory, "key.pem")
        with open(chain, "wb") as out:
            out.write(certs.cert_chain)
        with open(key, "wb") as out:
            out.write(certs.private_key)
        context.load_cert_chain(chain, key)
    return context


def block_object(number, timestamp):
    """A block as a node writes it (the members the reader needs, and a few it does not read)."""
    return {
        "number": hex(number),
        "hash": "0x" + f"{number:064x}",
        "parentHash": "0x" + f"{max(number - 1, 0):064x}",
        "timestamp": hex(timestamp),
        "gasLimit": "0x1c9c380",
        "transactions": [],
    }
