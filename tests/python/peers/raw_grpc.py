"""A gRPC peer that writes its replies' HTTP/2 frames itself (the h2 package), for the faults that
no gRPC server library sends: a message's length prefix longer than what follows, a compressed
flag without a `grpc-encoding`, an encoding the client does not know.

`RawGrpcPeer.answer(path, request_body)` returns (extra response headers, the DATA bytes as they go
on the wire, the trailers); the default answers every call with no message and status 0. A header
(":status", ...) replaces the 200; trailers of None end the stream on its DATA with no trailers, an
int resets the stream with that HTTP/2 error code, "close" closes the connection after the DATA.
`frame()` builds one length-prefixed message with any flag and any stated length."""

import socket
import struct
import threading

import h2.config
import h2.connection
import h2.events


def frame(message, flag=0, length=None):
    """One gRPC length-prefixed message: the flag byte, the stated length (the message's own unless
    given), the message bytes."""
    return bytes([flag]) + struct.pack(">I", len(message) if length is None else length) + message


OK_TRAILERS = [("grpc-status", "0")]


class RawGrpcPeer:
    def __init__(self):
        self.answer = lambda path, body: ([], b"", OK_TRAILERS)
        self.paths = []
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.address = f"http://127.0.0.1:{self._listener.getsockname()[1]}"
        self._stopping = False
        self._close = False
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def config(self):
        return f'[grpc]\nurl = "{self.address}"\n'

    def stop(self):
        self._stopping = True
        try:
            socket.create_connection(self._listener.getsockname(), timeout=1).close()
        except OSError:
            pass
        self._thread.join(5)
        self._listener.close()

    def _accept(self):
        while not self._stopping:
            conn, _ = self._listener.accept()
            if self._stopping:
                conn.close()
                break
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, sock):
        h2c = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        h2c.initiate_connection()
        sock.sendall(h2c.data_to_send())
        paths, bodies = {}, {}
        try:
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                for event in h2c.receive_data(data):
                    if isinstance(event, h2.events.RequestReceived):
                        paths[event.stream_id] = dict(event.headers)[":path"]
                        self.last_headers = dict(event.headers)
                        bodies[event.stream_id] = b""
                    elif isinstance(event, h2.events.DataReceived):
                        bodies[event.stream_id] += event.data
                        h2c.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                    elif isinstance(event, h2.events.StreamEnded):
                        self._reply(h2c, event.stream_id, paths[event.stream_id], bodies[event.stream_id])
                sock.sendall(h2c.data_to_send())
                if self._close:
                    break
        except (OSError, h2.exceptions.ProtocolError):
            pass
        finally:
            sock.close()

    def _reply(self, h2c, stream_id, path, body):
        self.paths.append(path)
        self.last_body = body
        headers, data, trailers = self.answer(path, body)
        headers = list(headers)
        status = [v for k, v in headers if k == ":status"] or ["200"]
        headers = [(":status", status[0]), ("content-type", "application/grpc")] + [h for h in headers if h[0] != ":status"]
        h2c.send_headers(stream_id, headers, end_stream=not data and trailers is None)
        if data:
            h2c.send_data(stream_id, data, end_stream=trailers is None)
        if isinstance(trailers, int):
            h2c.reset_stream(stream_id, trailers)
        elif trailers == "close":
            self._close = True
        elif trailers is not None:
            h2c.send_headers(stream_id, list(trailers), end_stream=True)
