"""The market-data gRPC service as a real grpcio server, for the client's tests and benchmark.

The Python stubs are generated from the project's proto/ files with grpcio-tools when first asked
for (`load_stubs`), into a temporary directory: nothing generated is kept in the tree.

`MarketService` answers each method through a handler that a test may replace
(`service.handlers["GetBlocksByNumber"] = fn`, fn(request, context) returning a message, or an
iterable of messages for a stream) and records every call it receives as a `Call` (method name,
request message, invocation metadata as a list of pairs).

A test may also answer a method with raw bytes, sent as they are, with no encoding by the generated
classes (`service.raw["GetBlocksByNumber"] = fn`, fn(request, context) returning the reply
message's bytes, or an iterable of such bytes for a stream); a raw answer takes the place of the
handler while it is set."""

import atexit
import dataclasses
import importlib
import pathlib
import shutil
import sys
import tempfile
import threading
from concurrent import futures

from needs import require_modules

PROTO_ROOT = pathlib.Path(__file__).resolve().parents[3] / "proto"
PROTOS = ["chain/v1/block.proto", "index/v1/trace.proto", "protocols/v1/uniswap_v3.proto"]

_stubs = None
_stubs_lock = threading.Lock()


@dataclasses.dataclass
class Stubs:
    block_pb2: object
    block_grpc: object
    trace_pb2: object
    trace_grpc: object
    uniswap_pb2: object
    uniswap_grpc: object


def load_stubs():
    """The generated Python modules (made once per process)."""
    global _stubs
    with _stubs_lock:
        if _stubs is None:
            require_modules("the loopback market-data service's tests", "grpc", "grpc_tools")
            from grpc_tools import protoc
            import grpc_tools

            out = tempfile.mkdtemp(prefix="kelvara-proto-")
            atexit.register(shutil.rmtree, out, ignore_errors=True)
            include = pathlib.Path(grpc_tools.__file__).parent / "_proto"
            args = ["protoc", f"-I{PROTO_ROOT}", f"-I{include}", f"--python_out={out}", f"--grpc_python_out={out}"]
            if protoc.main(args + [str(PROTO_ROOT / p) for p in PROTOS]) != 0:
                raise RuntimeError("grpc_tools.protoc failed on proto/")
            sys.path.insert(0, out)
            mod = importlib.import_module
            _stubs = Stubs(mod("chain.v1.block_pb2"), mod("chain.v1.block_pb2_grpc"), mod("index.v1.trace_pb2"),
                           mod("index.v1.trace_pb2_grpc"), mod("protocols.v1.uniswap_v3_pb2"),
                           mod("protocols.v1.uniswap_v3_pb2_grpc"))
    return _stubs


@dataclasses.dataclass
class Call:
    method: str
    request: object
    metadata: list


# Each method: its service path, its kind and its request class (module attribute, class name).
METHODS = {
    "GetBlocksByNumber": ("chain.v1.BlockService", "stream", "block_pb2", "GetBlocksByNumberRequest"),
    "GetBlocksByTimestamp": ("chain.v1.BlockService", "stream", "block_pb2", "GetBlocksByTimestampRequest"),
    "GetFirstBlockAfterTimestamp": ("chain.v1.BlockService", "unary", "block_pb2", "TimestampRequest"),
    "GetLastBlockBeforeTimestamp": ("chain.v1.BlockService", "unary", "block_pb2", "TimestampRequest"),
    "GetTraces": ("index.v1.TraceService", "stream", "trace_pb2", "GetTracesRequest"),
    "GetExchangeRates": ("protocols.v1.UniswapV3Service", "stream", "uniswap_pb2", "GetExchangeRatesRequest"),
    "GetPoolPositions": ("protocols.v1.UniswapV3Service", "unary", "uniswap_pb2", "GetPoolPositionsRequest"),
}


class MarketService:
    def __init__(self):
        self.stubs = load_stubs()
        self.calls = []
        self.handlers = {}
        self.raw = {}
        self.lock = threading.Lock()

    def raw_handler(self, details):
        """The grpcio handler of a method answered with raw bytes, or None (then the generated one)."""
        import grpc

        name = details.method.rsplit("/", 1)[-1]
        fn = self.raw.get(name)
        if fn is None or name not in METHODS or details.method != f"/{METHODS[name][0]}/{name}":
            return None
        _, kind, module, cls = METHODS[name]
        request_class = getattr(getattr(self.stubs, module), cls)

        def answer(request_bytes, context):
            request = request_class.FromString(request_bytes)
            self.record(name, request, context)
            return fn(request, context)

        if kind == "stream":
            return grpc.unary_stream_rpc_method_handler(answer)
        return grpc.unary_unary_rpc_method_handler(answer)

    def record(self, method, request, context):
        with self.lock:
            self.calls.append(Call(method, request, list(context.invocation_metadata())))

    def dispatch(self, method, request, context, default):
        self.record(method, request, context)
        handler = self.handlers.get(method, default)
        return handler(request, context)

    # Defaults: an empty answer.
    @staticmethod
    def empty_stream(request, context):
        return iter(())

    def servicers(self):
        s = self.stubs
        service = self

        class Blocks(s.block_grpc.BlockServiceServicer):
            def GetBlocksByNumber(self, request, context):
                yield from service.dispatch("GetBlocksByNumber", request, context, service.empty_stream)

            def GetBlocksByTimestamp(self, request, context):
                yield from service.dispatch("GetBlocksByTimestamp", request, context, service.empty_stream)

            def GetFirstBlockAfterTimestamp(self, request, context):
                return service.dispatch("GetFirstBlockAfterTimestamp", request, context,
                                        lambda r, c: s.block_pb2.BlockInfoResponse())

            def GetLastBlockBeforeTimestamp(self, request, context):
                return service.dispatch("GetLastBlockBeforeTimestamp", request, context,
                                        lambda r, c: s.block_pb2.BlockInfoResponse())

        class Traces(s.trace_grpc.TraceServiceServicer):
            def GetTraces(self, request, context):
                yield from service.dispatch("GetTraces", request, context, service.empty_stream)

        class Uniswap(s.uniswap_grpc.UniswapV3ServiceServicer):
            def GetExchangeRates(self, request, context):
                yield from service.dispatch("GetExchangeRates", request, context, service.empty_stream)

            def GetPoolPositions(self, request, context):
                return service.dispatch("GetPoolPositions", request, context,
                                        lambda r, c: s.uniswap_pb2.GetPoolPositionsResponse())

        return Blocks(), Traces(), Uniswap()


class RunningServer:
    """A started server: `address` is the URL to put in the data-source file."""

    def __init__(self, service, server, address):
        self.service = service
        self.server = server
        self.address = address

    def config(self, api_key=None, compression=None):
        text = f'[grpc]\nurl = "{self.address}"\n'
        if api_key is not None:
            text += f"api-key = {toml_string(api_key)}\n"
        if compression is not None:
            text += f"enable-compression = {'true' if compression else 'false'}\n"
        return text

    def stop(self):
        self.server.stop(grace=None).wait()


def toml_string(text):
    out = '"'
    for ch in text:
        if ch in '"\\':
            out += "\\" + ch
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out += f"\\u{ord(ch):04x}"
        else:
            out += ch
    return out + '"'


def start(*, tls=None, unix_path=None, compression=None, workers=8):
    """Starts a service on 127.0.0.1 (an ephemeral port; TLS when `tls` is a TestCertificates)
    or on the Unix socket `unix_path`; `compression` sets the server's reply compression."""
    require_modules("the loopback market-data service's tests", "grpc", "grpc_tools")
    import grpc

    service = MarketService()
    options = [("grpc.so_reuseport", 0), ("grpc.max_send_message_length", 64 * 1024 * 1024)]

    class RawAnswers(grpc.ServerInterceptor):
        # An interceptor, as the generated handlers are registered methods that no generic handler
        # comes before.
        def intercept_service(self, continuation, handler_call_details):
            return service.raw_handler(handler_call_details) or continuation(handler_call_details)

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=workers), options=options, compression=compression,
                         interceptors=[RawAnswers()])
    blocks, traces, uniswap = service.servicers()
    s = service.stubs
    s.block_grpc.add_BlockServiceServicer_to_server(blocks, server)
    s.trace_grpc.add_TraceServiceServicer_to_server(traces, server)
    s.uniswap_grpc.add_UniswapV3ServiceServicer_to_server(uniswap, server)
    if unix_path is not None:
        server.add_insecure_port(f"unix:{unix_path}")
        address = f"unix:{unix_path}"
    elif tls is not None:
        creds = grpc.ssl_server_credentials([(tls.private_key, tls.cert_chain)])
        port = server.add_secure_port("127.0.0.1:0", creds)
        address = f"https://127.0.0.1:{port}"
    else:
        port = server.add_insecure_port("127.0.0.1:0")
        address = f"http://127.0.0.1:{port}"
    server.start()
    return RunningServer(service, server, address)
