"""What the gate makes of the upstream's answers, and of request bodies that
go wrong on the way to it, over HTTP/1.1 and HTTP/2 alike.

The executable runs with one gate; a scripted upstream holds port 3000 (bound
before the start, so the built-in backend fails to listen).

Run as a script (python3 test_upstream_answers.py TRIES [TLSGATE]) it counts,
for each protocol and body size, how many uploads answered early by the
upstream reach the client as that answer; scripts/e2e's private network
namespace keeps port 3000 free for it.
"""
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import TLSGATE, Proc, free_port, gates_yaml, make_cert, wait_port, write_config
from test_proxy_forwarding import Upstream, answer

TIMEOUT = 10
MIB = 1024 * 1024
EARLY_ANSWER = (b"HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\n"
                b"Content-Length: 9\r\nConnection: close\r\n\r\ntoo large")


# ---------------------------------------------------------------- upstreams

class EarlyAnswerUpstream:
    """Answers 413 as soon as a request head has arrived, without reading
    the body, and closes (so the unread body makes its kernel reset)."""

    def __init__(self, port=3000):
        self.listener = socket.create_server(("127.0.0.1", port))
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _serve(conn):
        with conn:
            conn.settimeout(TIMEOUT)
            head = b""
            try:
                while b"\r\n\r\n" not in head and len(head) < 65536:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    head += chunk
                conn.sendall(EARLY_ANSWER)
            except OSError:
                pass

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


class RecordingUpstream:
    """Records the bytes of each connection until the gate closes it; never
    answers."""

    def __init__(self, port=3000):
        self.listener = socket.create_server(("127.0.0.1", port))
        self.received = []
        self.closed = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        data = b""
        with conn:
            conn.settimeout(TIMEOUT)
            try:
                while chunk := conn.recv(65536):
                    data += chunk
            except OSError:
                pass
        self.received.append(data)
        self.closed.set()

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


@pytest.fixture
def front(workdir, start):
    """front(upstream): the executable with one gate in front of an upstream
    already bound to port 3000; returns (port, proc). The upstream is closed
    at teardown."""
    made = []

    def _front(upstream):
        made.append(upstream)
        port = free_port()
        write_config(workdir, gates_yaml({"web": port}))
        return port, start(workdir, wait_ports=[port])

    yield _front
    for up in made:
        up.close()


# ------------------------------------------------------------------ clients

def tls_socket(port, alpn):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def h1_exchange(port, raw):
    """Sends raw request bytes over TLS and reads until the gate closes;
    returns (status, headers as lower-case name -> [values], body, raw)."""
    out = b""
    with tls_socket(port, "http/1.1") as s:
        s.sendall(raw)
        try:
            while chunk := s.recv(65536):
                out += chunk
        except (ssl.SSLError, OSError):
            pass
    return parse_answer(out)


def h2_exchange(port, headers, body=None, body_frames=None):
    """One HTTP/2 request on stream 1. body: bytes sent as the window allows,
    the last frame with END_STREAM; body_frames: exact DATA frames. Returns
    (status, headers as name -> [values], body, reset error code or None)."""
    import h2.config
    import h2.connection
    import h2.events

    with tls_socket(port, "h2") as s:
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


def h2_head(port, method="GET", path="/t", extra=()):
    return [(":method", method), (":path", path), (":scheme", "https"),
            (":authority", f"localhost:{port}"), *extra]


def h1_upload(port, size, chunked=False):
    """POSTs `size` bytes over HTTP/1.1, reading while it sends, as a client
    must to see an answer that comes before its body is taken. Returns the
    answer's (status, headers, body); status 0 when none came."""
    import select

    body = b"x" * size
    if chunked:
        head = b"Transfer-Encoding: chunked"
        body = b"%x\r\n%s\r\n0\r\n\r\n" % (size, body)
    else:
        head = b"Content-Length: %d" % size
    out = memoryview(b"POST /upload HTTP/1.1\r\nHost: localhost\r\n" + head + b"\r\n\r\n" + body)
    got = b""
    with tls_socket(port, "http/1.1") as s:
        s.setblocking(False)
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and not answer_complete(got):
            readable, writable, _ = select.select([s], [s] if out is not None else [], [], 0.5)
            if readable or s.pending():
                try:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
                except OSError:
                    break
            if writable and out is not None:
                try:
                    out = out[s.send(out[:65536]):] or None
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
                except OSError:
                    out = None  # the gate stopped taking the body
    if b"\r\n\r\n" not in got:
        return 0, {}, b""
    return parse_answer(got)[:3]


def parse_answer(raw):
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


def answer_complete(raw):
    if b"\r\n\r\n" not in raw:
        return False
    _, headers, body, _ = parse_answer(raw)
    return len(body) >= int(headers.get("content-length", ["0"])[0])


def upload(port, proto, size):
    """One early-answered upload; returns the status the client saw."""
    if proto == "h2":
        return h2_exchange(port, h2_head(port, "POST"), body=b"x" * size)[0] or 0
    return h1_upload(port, size, chunked=proto == "h1-chunked")[0]


def curl_upload(port, size_file):
    """The same with curl over HTTP/1.1 (which stops reading once a send
    fails); returns the status curl saw, 0 for none."""
    out = subprocess.run(["curl", "-sk", "--max-time", str(TIMEOUT), "--http1.1", "-o", "/dev/null",
                          "-w", "%{http_code}", "-H", "Expect:", "--data-binary", f"@{size_file}",
                          f"https://localhost:{port}/upload"], capture_output=True,
                         timeout=TIMEOUT + 5)
    return int(out.stdout or b"0")


UPLOADS = ["h1-length", "h1-chunked", "h2"]


# ------------------------------------------------------------------- tests

class TestEarlyAnswerToAnUpload:
    @pytest.mark.parametrize("size", [1 * MIB, 8 * MIB], ids=["1MiB", "8MiB"])
    @pytest.mark.parametrize("proto", UPLOADS)
    def test_the_answer_is_relayed(self, front, proto, size):
        port, proc = front(EarlyAnswerUpstream())
        for _ in range(3):
            assert upload(port, proto, size) == 413
        assert "http: proxy error" not in proc.stderr()

    def test_http2_stream_ends_with_the_answer_then_no_error_reset(self, front):
        port, _ = front(EarlyAnswerUpstream())
        status, headers, data, reset = h2_exchange(port, h2_head(port, "POST"), body=b"x" * MIB)
        assert (status, data, reset) == (413, b"too large", 0)
        assert headers["content-length"] == ["9"]

    def test_http1_answer_says_the_connection_closes(self, front):
        port, _ = front(EarlyAnswerUpstream())
        # Far more than the gate drains after an answer, however much of it
        # went to the upstream's buffers before the upstream closed.
        status, headers, body = h1_upload(port, 32 * MIB)
        assert (status, body) == (413, b"too large")
        assert headers["connection"] == ["close"]

    def test_no_answer_at_all_is_still_502(self, front):
        class Silent(EarlyAnswerUpstream):
            @staticmethod
            def _serve(conn):
                conn.recv(4096)
                conn.close()
        port, proc = front(Silent())
        assert h1_upload(port, 8 * MIB)[0] == 502
        assert proc.wait_log("http: proxy error: writing request body:")


class TestRequestBodies:
    @pytest.mark.parametrize("frames, want_headers, want_body", [
        ([b""], [("Content-Length", "0")], b""),
        ([b"abc", b""], [("Transfer-Encoding", "chunked")], b"abc"),
    ], ids=["empty", "with-bytes"])
    def test_http2_post_of_unknown_length(self, front, frames, want_headers, want_body):
        up = Upstream(answer(), port=3000)
        port, _ = front(up)
        status, _, _, _ = h2_exchange(port, h2_head(port, "POST"), body_frames=frames)
        assert status == 200
        req = up.last()
        framing = [(n, v) for n, v in req.headers
                   if n.lower() in ("content-length", "transfer-encoding")]
        assert (framing, req.body) == (want_headers, want_body)

    @pytest.mark.parametrize("chunks", [b"zz\r\nabc\r\n0\r\n\r\n", b"3\r\nabc\r\nzz\r\n"],
                             ids=["first-chunk", "second-chunk"])
    def test_malformed_chunked_body_gets_400(self, front, chunks):
        up = RecordingUpstream()
        port, proc = front(up)
        head = b"POST /t HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
        status, headers, body, _ = h1_exchange(port, head + chunks)
        assert (status, body) == (400, b"400 Bad Request")
        assert headers["connection"] == ["close"]
        assert headers["content-type"] == ["text/plain; charset=utf-8"]
        if chunks.startswith(b"3"):
            # The upstream had the head and the first chunk: the request it
            # was given is abandoned by closing the connection.
            assert up.closed.wait(TIMEOUT)
            assert up.received[0].endswith(b"3\r\nabc\r\n")
        time.sleep(0.2)
        assert "proxy error" not in proc.stderr()

    @pytest.mark.parametrize("proto, fields", [
        ("h1", ["Content-Length: 5, 5"]),
        ("h1", ["Content-Length: 5", "Content-Length: 5"]),
        ("h2", ["content-length: 5", "content-length: 5"]),
    ], ids=["h1-list", "h1-two-fields", "h2-two-fields"])
    def test_one_length_repeated_is_forwarded_once(self, front, proto, fields):
        up = Upstream(answer(), port=3000)
        port, _ = front(up)
        if proto == "h1":
            raw = "POST /t HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
            raw += "".join(f + "\r\n" for f in fields) + "\r\nhello"
            status = h1_exchange(port, raw.encode())[0]
        else:
            extra = [tuple(p.strip() for p in f.split(":", 1)) for f in fields]
            status = h2_exchange(port, h2_head(port, "POST", extra=extra),
                                 body_frames=[b"hello"])[0]
        assert status == 200
        assert (up.last().values("Content-Length"), up.last().body) == (["5"], b"hello")


ANSWER_FRAMING = [
    # Chunked framing wins over a Content-Length beside it.
    (b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"3\r\nabc\r\n0\r\n\r\n", 200, None, b"abc"),
    (b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 204, None, b""),
    # A 304's length is the resource's, kept as the head of it.
    (b"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 304, ["5"], b""),
    (b"HTTP/1.1 600 Odd\r\nContent-Length: 2\r\n\r\nok", 502, ["0"], b""),
    (b"HTTP/1.1 999 Odd\r\nContent-Length: 2\r\n\r\nok", 502, ["0"], b""),
]


class TestAnswerFraming:
    @pytest.mark.parametrize("proto", ["h1", "h2"])
    @pytest.mark.parametrize("reply, status, length, body", ANSWER_FRAMING,
                             ids=["length-and-chunked", "204-length", "304-length",
                                  "status-600", "status-999"])
    def test_answer(self, front, proto, reply, status, length, body):
        up = Upstream(lambda req, sock, f: sock.sendall(reply), port=3000)
        port, _ = front(up)
        for _ in range(2):
            if proto == "h1":
                got = h1_exchange(port, b"GET /t HTTP/1.1\r\nHost: localhost\r\n"
                                        b"Connection: close\r\n\r\n")
            else:
                got = h2_exchange(port, h2_head(port))
            assert (got[0], got[1].get("content-length"), got[2]) == (status, length, body)
        if reply.startswith(b"HTTP/1.1 200"):
            # A sender that framed its answer two ways is not trusted with
            # a second one.
            assert up.connections == 2


# ------------------------------------------------------------- measurement

def measure(tries, executable):
    """Counts the uploads answered 413 (of `tries`) per client and size."""
    with tempfile.TemporaryDirectory() as d:
        work = Path(d)
        make_cert(work / "certs")
        port = free_port()
        write_config(work, gates_yaml({"web": port}))
        up = EarlyAnswerUpstream()
        proc = Proc([str(executable)], work)
        try:
            assert wait_port(port)
            for size in (1 * MIB, 8 * MIB):
                (work / "body").write_bytes(b"x" * size)
                rows = [(name, lambda name=name: upload(port, name, size)) for name in UPLOADS]
                rows.append(("curl-h1", lambda: curl_upload(port, work / "body")))
                for name, run in rows:
                    codes = [run() for _ in range(tries)]
                    print(f"{name:11} {size // MIB} MiB: {codes.count(413):2}/{tries} got 413, "
                          f"others {sorted(set(codes) - {413})}")
        finally:
            proc.stop()
            up.close()


if __name__ == "__main__":
    measure(int(sys.argv[1]) if len(sys.argv) > 1 else 20,
            sys.argv[2] if len(sys.argv) > 2 else TLSGATE)
