"""Clients the end-to-end tests share: TLS without verification (the gates
serve a throwaway certificate), HTTP/1.1 and HTTP/2 requests over it, and
the reading of an HTTP/1.1 answer."""
import socket
import ssl
import time

import h2.config
import h2.connection
import h2.events

TIMEOUT = 10


def client_context(alpn=None):
    """A client TLS context that trusts any certificate. alpn: one protocol
    name or a list of them."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols([alpn] if isinstance(alpn, str) else list(alpn))
    return ctx


def tls_client(port, alpn=None, raw=None):
    """A TLS connection to 127.0.0.1:port (or over the TCP socket `raw`)
    for the name localhost."""
    if raw is None:
        raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    return client_context(alpn).wrap_socket(raw, server_hostname="localhost")


def small_window_socket():
    """A TCP socket whose receive buffer is a few KiB, so the gate's writes
    find the socket full while the test holds off reading."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before connect, so it holds
    raw.settimeout(TIMEOUT)
    return raw


def widen_window(sock):
    """Once the socket has filled, the test reads at full speed: a receive
    buffer this small would otherwise keep the window at a segment or two,
    and on a loaded machine the sender then crawls along on zero-window
    probes for minutes."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)


def parse_answer(raw):
    """Splits the bytes of one HTTP/1.1 answer; returns (status, headers as
    lower-case name -> [values], body without chunk framing, raw)."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    if headers.get("transfer-encoding") == ["chunked"]:
        body = dechunk(body)
    return int(lines[0].split()[1]), headers, body, raw


def dechunk(raw):
    out = b""
    while raw:
        size_line, _, raw = raw.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            break
        out, raw = out + raw[:size], raw[size + 2:]
    return out


def h1_exchange(port, raw):
    """Sends raw request bytes over TLS and reads until the gate closes;
    returns parse_answer of what came."""
    out = b""
    with tls_client(port, "http/1.1") as s:
        s.sendall(raw)
        try:
            while chunk := s.recv(65536):
                out += chunk
        except (ssl.SSLError, OSError):
            pass
    return parse_answer(out)


def h2_head(port, method="GET", path="/t", extra=()):
    return [(":method", method), (":path", path), (":scheme", "https"),
            (":authority", f"localhost:{port}"), *extra]


def h2_exchange(port, headers, body=None, body_frames=None, events=None):
    """One HTTP/2 request on stream 1. body: bytes sent as the window allows,
    the last frame with END_STREAM; body_frames: exact DATA frames. Returns
    (status, headers as name -> [values], body, reset error code or None);
    every event the stream brought is appended to the list `events`."""
    with tls_client(port, "h2") as s:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        frames = list(body_frames) if body_frames is not None else None
        conn.send_headers(1, headers, end_stream=body is None and frames is None)
        if frames is not None:
            for i, frame in enumerate(frames):
                conn.send_data(1, frame, end_stream=i == len(frames) - 1)
        s.sendall(conn.data_to_send())
        pending = memoryview(body) if body is not None else None
        status, got, data, reset, ended = None, {}, b"", None, False
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and reset is None:
            while pending is not None and not ended:
                room = min(conn.local_flow_control_window(1), conn.max_outbound_frame_size)
                if room <= 0 and len(pending) > 0:
                    break
                piece = pending[:room]
                pending = pending[len(piece):]
                conn.send_data(1, piece.tobytes(), end_stream=len(pending) == 0)
                if len(pending) == 0:
                    pending = None
            s.sendall(conn.data_to_send())
            if ended:
                # The answer is whole: wait a little for the reset that
                # tells us the rest of the body is not wanted.
                s.settimeout(1)
            try:
                chunk = s.recv(65536)
            except (socket.timeout, ssl.SSLError, OSError):
                break
            if not chunk:
                break
            for e in conn.receive_data(chunk):
                if events is not None:
                    events.append(e)
                if isinstance(e, h2.events.ResponseReceived):
                    for n, v in e.headers:
                        n, v = n.decode(), v.decode()
                        if n == ":status":
                            status = int(v)
                        else:
                            got.setdefault(n, []).append(v)
                elif isinstance(e, h2.events.DataReceived):
                    data += e.data
                    conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                elif isinstance(e, h2.events.StreamEnded):
                    ended = True
                    if pending is None:
                        reset = -1  # our side had ended too: nothing to reset
                elif isinstance(e, h2.events.StreamReset):
                    reset = e.error_code
            s.sendall(conn.data_to_send())
        return status, got, data, None if reset == -1 else reset


class H1:
    """A kept-alive HTTP/1.1 client over TLS, one request at a time."""

    def __init__(self, port):
        self.sock = tls_client(port, "http/1.1")

    def get(self, path):
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(65536)
            assert chunk, "connection closed before the answer"
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        length = next(int(l.split(b":", 1)[1]) for l in head.split(b"\r\n")
                      if l.lower().startswith(b"content-length:"))
        while len(body) < length:
            chunk = self.sock.recv(65536)
            assert chunk, "connection closed in the body"
            body += chunk
        return int(head.split(b" ")[1]), body

    def close(self):
        self.sock.close()


class H2:
    """A kept-alive HTTP/2 client over TLS, one request at a time."""

    def __init__(self, port):
        self.sock = tls_client(port, "h2")
        self.conn = h2.connection.H2Connection()
        self.conn.initiate_connection()
        self.sock.sendall(self.conn.data_to_send())

    def get(self, path):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", "GET"), (":path", path), (":scheme", "https"),
                                     (":authority", "localhost")], end_stream=True)
        self.sock.sendall(self.conn.data_to_send())
        status, body = None, b""
        while True:
            data = self.sock.recv(65536)
            assert data, "connection closed before the answer"
            for event in self.conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived) and event.stream_id == sid:
                    status = int(dict(event.headers)[b":status"])
                elif isinstance(event, h2.events.DataReceived) and event.stream_id == sid:
                    body += event.data
                    self.conn.acknowledge_received_data(event.flow_controlled_length, sid)
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id == sid:
                    self.sock.sendall(self.conn.data_to_send())
                    return status, body
            self.sock.sendall(self.conn.data_to_send())

    def close(self):
        self.sock.close()
