"""A gRPC peer that writes its replies' HTTP/2 frames itself (the h2 package), for the faults that
no gRPC server library sends: a message's length prefix longer than what follows, a compressed
flag without a `grpc-encoding`, an encoding the client does not know, header blocks that break the
HTTP/2 rules, informational (1xx) responses, streams that never end.

`RawGrpcPeer.answer(path, request_body)` returns (extra response headers, the DATA bytes as they go
on the wire, the trailers); the default answers every call with no message and status 0.

- Headers: a header (":status", ...) replaces the 200; an element that is itself a list is a whole
  header block sent before the response headers, in order (an informational response such as
  [(":status", "103")]). Header blocks go out as given: no name is lower-cased, no value trimmed
  and no rule checked, so that a test can send what HTTP/2 forbids.
- DATA: bytes, or an iterable of bytes sent chunk by chunk as the client's flow-control window
  lets them go, for as long as the iterable lasts or until the client resets the stream or closes
  the connection (an endless stream: `itertools.repeat(chunk)`).
- Trailers: a list of headers; None ends the stream on its DATA with no trailers, an int resets
  the stream with that HTTP/2 error code, "close" closes the connection after the DATA.

`frame()` builds one length-prefixed message with any flag and any stated length."""

import select
import socket
import struct
import threading

import h2.config
import h2.connection
import h2.events
import h2.exceptions


def frame(message, flag=0, length=None):
    """One gRPC length-prefixed message: the flag byte, the stated length (the message's own unless
    given), the message bytes."""
    return bytes([flag]) + struct.pack(">I", len(message) if length is None else length) + message


OK_TRAILERS = [("grpc-status", "0")]


class _Stream:
    """The DATA of one reply still to be sent: the chunks not yet taken and what is left of the
    current one, then the trailers."""

    def __init__(self, chunks, trailers):
        self.chunks = iter(chunks)
        self.left = b""
        self.trailers = trailers


class RawGrpcPeer:
    def __init__(self):
        self.answer = lambda path, body: ([], b"", OK_TRAILERS)
        self.paths = []
        self.resets = []  # (stream id, HTTP/2 error code) of every stream the client reset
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
        h2c = h2.connection.H2Connection(config=h2.config.H2Configuration(
            client_side=False, header_encoding="utf-8", validate_outbound_headers=False,
            normalize_outbound_headers=False))
        # Header values go out as literals, not Huffman-coded: a header block of hundreds of
        # kilobytes is then written at once.
        encode = h2c.encoder.encode
        h2c.encoder.encode = lambda headers, huffman=True: encode(headers, huffman=False)
        h2c.initiate_connection()
        sock.sendall(h2c.data_to_send())
        paths, bodies, streams = {}, {}, {}
        try:
            while True:
                # Wait for the client only when no stream can send now.
                ready = any(h2c.local_flow_control_window(i) > 0 for i in streams)
                if not ready or select.select([sock], [], [], 0)[0]:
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
                            stream = self._reply(h2c, event.stream_id, paths[event.stream_id],
                                                 bodies[event.stream_id])
                            if stream:
                                streams[event.stream_id] = stream
                        elif isinstance(event, h2.events.StreamReset):
                            self.resets.append((event.stream_id, event.error_code))
                            streams.pop(event.stream_id, None)
                for stream_id in list(streams):
                    if self._send_some(h2c, stream_id, streams[stream_id]):
                        del streams[stream_id]
                sock.sendall(h2c.data_to_send())
                if self._close:
                    break
        except (OSError, h2.exceptions.ProtocolError):
            pass
        finally:
            sock.close()

    def _reply(self, h2c, stream_id, path, body):
        """Sends the reply's header blocks; the DATA still to be sent, if any."""
        self.paths.append(path)
        self.last_body = body
        headers, data, trailers = self.answer(path, body)
        for block in [h for h in headers if isinstance(h, list)]:
            h2c.send_headers(stream_id, block)
        headers = [h for h in headers if not isinstance(h, list)]
        status = [v for k, v in headers if k == ":status"] or ["200"]
        headers = [(":status", status[0]), ("content-type", "application/grpc")] + [h for h in headers if h[0] != ":status"]
        if data == b"":
            h2c.send_headers(stream_id, headers, end_stream=trailers is None)
            self._end(h2c, stream_id, trailers)
            return None
        h2c.send_headers(stream_id, headers)
        return _Stream([data] if isinstance(data, (bytes, bytearray)) else data, trailers)

    def _send_some(self, h2c, stream_id, stream):
        """Sends what the flow-control window lets go (at most a few frames, so that the client's
        frames are read in between); true once the reply is whole."""
        for _ in range(8):
            window = min(h2c.local_flow_control_window(stream_id), h2c.max_outbound_frame_size)
            if window <= 0:
                return False
            if not stream.left:
                stream.left = next(stream.chunks, None)
                if stream.left is None:
                    if stream.trailers is None:
                        h2c.end_stream(stream_id)
                    self._end(h2c, stream_id, stream.trailers)
                    return True
            h2c.send_data(stream_id, stream.left[:window])
            stream.left = stream.left[window:]
        return False

    def _end(self, h2c, stream_id, trailers):
        if isinstance(trailers, int):
            h2c.reset_stream(stream_id, trailers)
        elif trailers == "close":
            self._close = True
        elif trailers is not None:
            h2c.send_headers(stream_id, list(trailers), end_stream=True)
