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
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import (TLSGATE, Proc, Upstream, answer, free_port, gates_yaml, h1_exchange,
                      h2_exchange, h2_head, make_cert, parse_answer, reply, tls_client, wait_port,
                      write_config)

TIMEOUT = 10
MIB = 1024 * 1024
EARLY_ANSWER = (b"HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\n"
                b"Content-Length: 9\r\nConnection: close\r\n\r\ntoo large")


# ---------------------------------------------------------------- upstreams

def early_answer_upstream():
    """Answers 413 as soon as a request head has arrived, without reading
    the body, and closes (so the unread body makes its kernel reset)."""
    return Upstream(reply(EARLY_ANSWER, close=True), port=3000, read_body=False)


def recording_upstream():
    """Records the bytes of each connection in .received until the gate
    closes it (then sets .closed); never answers."""
    received, closed = [], threading.Event()

    def record(conn):
        data = b""
        try:
            while chunk := conn.recv(65536):
                data += chunk
        except OSError:
            pass
        received.append(data)
        closed.set()
    up = Upstream(raw=record, port=3000)
    up.received, up.closed = received, closed
    return up


# ------------------------------------------------------------------ clients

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
    with tls_client(port, "http/1.1") as s:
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
    def test_the_answer_is_relayed(self, gate, proto, size):
        _, port, proc = gate(early_answer_upstream())
        for _ in range(3):
            assert upload(port, proto, size) == 413
        assert "http: proxy error" not in proc.stderr()

    def test_http2_stream_ends_with_the_answer_then_no_error_reset(self, gate):
        _, port, _ = gate(early_answer_upstream())
        status, headers, data, reset = h2_exchange(port, h2_head(port, "POST"), body=b"x" * MIB)
        assert (status, data, reset) == (413, b"too large", 0)
        assert headers["content-length"] == ["9"]

    def test_http1_answer_says_the_connection_closes(self, gate):
        _, port, _ = gate(early_answer_upstream())
        # Far more than the gate drains after an answer, however much of it
        # went to the upstream's buffers before the upstream closed.
        status, headers, body = h1_upload(port, 32 * MIB)
        assert (status, body) == (413, b"too large")
        assert headers["connection"] == ["close"]

    def test_no_answer_at_all_is_still_502(self, gate):
        _, port, proc = gate(Upstream(raw=lambda conn: conn.recv(4096), port=3000))
        assert h1_upload(port, 8 * MIB)[0] == 502
        assert proc.wait_log("http: proxy error: writing request body:")


class TestRequestBodies:
    @pytest.mark.parametrize("frames, want_headers, want_body", [
        ([b""], [("Content-Length", "0")], b""),
        ([b"abc", b""], [("Transfer-Encoding", "chunked")], b"abc"),
    ], ids=["empty", "with-bytes"])
    def test_http2_post_of_unknown_length(self, gate, frames, want_headers, want_body):
        up, port, _ = gate(answer())
        status, _, _, _ = h2_exchange(port, h2_head(port, "POST"), body_frames=frames)
        assert status == 200
        req = up.last()
        framing = [(n, v) for n, v in req.headers
                   if n.lower() in ("content-length", "transfer-encoding")]
        assert (framing, req.body) == (want_headers, want_body)

    @pytest.mark.parametrize("chunks", [b"zz\r\nabc\r\n0\r\n\r\n", b"3\r\nabc\r\nzz\r\n"],
                             ids=["first-chunk", "second-chunk"])
    def test_malformed_chunked_body_gets_400(self, gate, chunks):
        up, port, proc = gate(recording_upstream())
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
    def test_one_length_repeated_is_forwarded_once(self, gate, proto, fields):
        up, port, _ = gate(answer())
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
    @pytest.mark.parametrize("reply_bytes, status, length, body", ANSWER_FRAMING,
                             ids=["length-and-chunked", "204-length", "304-length",
                                  "status-600", "status-999"])
    def test_answer(self, gate, proto, reply_bytes, status, length, body):
        up, port, _ = gate(reply(reply_bytes))
        for _ in range(2):
            if proto == "h1":
                got = h1_exchange(port, b"GET /t HTTP/1.1\r\nHost: localhost\r\n"
                                        b"Connection: close\r\n\r\n")
            else:
                got = h2_exchange(port, h2_head(port))
            assert (got[0], got[1].get("content-length"), got[2]) == (status, length, body)
        if reply_bytes.startswith(b"HTTP/1.1 200"):
            # A sender that framed its answer two ways is not trusted with
            # a second one.
            assert up.connections == 2

    @pytest.mark.parametrize("proto", ["h1", "h2"])
    def test_body_ended_by_the_upstreams_close(self, gate, proto):
        # The last bytes and the end of the stream come close together, often
        # in one read: the end must still be seen at once, or the answer stays
        # open until some time limit ends it.
        _, port, _ = gate(reply(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end",
                                close=True))
        for _ in range(3):
            started = time.monotonic()
            if proto == "h1":
                got = h1_exchange(port, b"GET /t HTTP/1.1\r\nHost: localhost\r\n"
                                        b"Connection: close\r\n\r\n")
            else:
                got = h2_exchange(port, h2_head(port))
            assert (got[0], got[2]) == (200, b"until the end")
            assert time.monotonic() - started < 3


# ------------------------------------------------------------- measurement

def measure(tries, executable):
    """Counts the uploads answered 413 (of `tries`) per client and size."""
    with tempfile.TemporaryDirectory() as d:
        work = Path(d)
        make_cert(work / "certs")
        port = free_port()
        write_config(work, gates_yaml({"web": port}))
        up = early_answer_upstream()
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
