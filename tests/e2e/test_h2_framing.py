"""HTTP/2 framing rules of RFC 9113, end to end, with frames written by hand.

One table of faulty frame sequences, each run on both paths a request can
take through a gate:
- in time: Host localhost, so the request waits for the built-in backend;
  the faulty frames go out in the same write as the request's HEADERS and so
  reach the gate before any answer;
- early: Host 127.0.0.1, which the gate answers with 404 at once; the faulty
  frames go out only after that answer has ended, while the request is still
  open on the client's side.
Cases marked "after the end" first wait for the whole answer on both paths.

Also: request header blocks over many frames, and answer heads too large for
one frame or for the client (a scripted upstream on port 3000 in place of the
built-in backend).
"""
import socket
import ssl
import struct
import time

import hpack
import pytest

from conftest import (Proc, TLSGATE, free_port, gates_yaml, reply, tls_client, wait_port,
                      write_config)

TIMEOUT = 10
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = (
    0, 1, 2, 3, 4, 6, 7, 8, 9)
END_STREAM, ACK, END_HEADERS, PADDED = 0x1, 0x1, 0x4, 0x8
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, STREAM_CLOSED, CANCEL, ENHANCE_YOUR_CALM = (
    0x0, 0x1, 0x2, 0x5, 0x8, 0xb)
MAX_HEADER_LIST_SIZE = 0x6


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(
        ">I", stream) + payload


class RawClient:
    """An HTTP/2 client over TLS that sends the bytes it is given and records
    every frame the gate sends back. PINGs are never acknowledged, so that a
    stream answered early stays as the gate left it."""

    def __init__(self, port, host, settings=b""):
        self.sock = tls_client(port, "h2")
        assert self.sock.selected_alpn_protocol() == "h2"
        self.authority = f"{host}:{port}"
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.decoder.max_header_list_size = 1 << 26
        self.pending = b""
        self.block = b""
        self.heads = {}      # stream -> list of decoded header blocks
        self.ended = set()   # streams the gate ended
        self.resets = {}     # stream -> error code
        self.goaway = None   # error code
        self.eof = False
        self.settings = False
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0, settings))
        # Acknowledged before anything else, so that the acknowledgement
        # never lands inside a header block of a case.
        assert self.until(lambda: self.settings)

    def fields(self, method="GET", extra=()):
        return [(":method", method), (":scheme", "https"), (":authority", self.authority),
                (":path", "/t")] + list(extra)

    def headers(self, stream, end_stream, fields=None, flags=END_HEADERS):
        block = self.encoder.encode(fields if fields is not None else self.fields())
        return frame(HEADERS, flags | (END_STREAM if end_stream else 0), stream, block)

    def send(self, *frames):
        try:
            self.sock.sendall(b"".join(frames))
        except OSError:
            pass  # the gate may end the connection before it has read all

    def _read(self, deadline):
        while len(self.pending) < 9 or len(self.pending) < 9 + int.from_bytes(
                self.pending[:3], "big"):
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self.sock.recv(65536)
            except (socket.timeout, ssl.SSLWantReadError):
                return False
            except OSError:
                data = b""
            if not data:
                self.eof = True
                return False
            self.pending += data
        length = int.from_bytes(self.pending[:3], "big")
        kind, flags = self.pending[3], self.pending[4]
        stream = int.from_bytes(self.pending[5:9], "big") & 0x7FFFFFFF
        payload = self.pending[9:9 + length]
        self.pending = self.pending[9 + length:]
        if kind == SETTINGS and not flags & ACK:
            self.send(frame(SETTINGS, ACK, 0))
            self.settings = True
        elif kind in (HEADERS, CONTINUATION):
            if kind == HEADERS and flags & PADDED:
                payload = payload[1:len(payload) - payload[0]]
            self.block += payload
            if flags & END_HEADERS:
                self.heads.setdefault(stream, []).append(self.decoder.decode(self.block))
                self.block = b""
        elif kind == RST_STREAM:
            self.resets[stream] = int.from_bytes(payload[:4], "big")
        elif kind == GOAWAY:
            self.goaway = int.from_bytes(payload[4:8], "big")
        if flags & END_STREAM and kind in (DATA, HEADERS):
            self.ended.add(stream)
        return True

    def until(self, done, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while not done():
            if self.eof or time.monotonic() > deadline or not self._read(deadline):
                return done()
        return True

    def status(self, stream):
        finals = [dict(h) for h in self.heads.get(stream, []) if not dict(h).get(":status",
                                                                               "1").startswith("1")]
        return int(finals[0][":status"]) if finals else None

    def error(self, stream, timeout=5):
        """('rst', code) or ('goaway', code): the first error that ends the
        stream or the connection; None when nothing came."""
        self.until(lambda: self.goaway is not None or self.resets.get(stream, NO_ERROR) != NO_ERROR
                   or self.eof, timeout)
        if self.resets.get(stream, NO_ERROR) != NO_ERROR:
            return ("rst", self.resets[stream])
        if self.goaway is not None:
            return ("goaway", self.goaway)
        return None

    def close(self):
        self.sock.close()


def rst(code):
    return frame(RST_STREAM, 0, 1, struct.pack(">I", code))


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


def priority(stream, depends_on):
    return frame(PRIORITY, 0, stream, struct.pack(">IB", depends_on, 15))


def trailers(c, end_stream, fields):
    return c.headers(1, end_stream, fields)


# (name, HEADERS of stream 1 end the request, extra request fields, wait for
#  the answer's end on both paths, faulty frames, expected error, whether a
#  stream error may also come as a connection error of the same code)
STREAM, CONNECTION = "stream", "connection"
CASES = [
    ("5.1 half-closed (remote): DATA", True, (), False,
     lambda c: [frame(DATA, END_STREAM, 1, b"x")], (STREAM, STREAM_CLOSED)),
    ("5.1 closed by the client's RST_STREAM: DATA", False, (), False,
     lambda c: [rst(CANCEL), frame(DATA, END_STREAM, 1, b"x")], (STREAM, STREAM_CLOSED)),
    ("5.1 closed by the client's RST_STREAM: HEADERS", False, (), False,
     lambda c: [rst(CANCEL), c.headers(1, True)], (STREAM, STREAM_CLOSED)),
    ("5.1 closed after both ends: DATA", True, (), True,
     lambda c: [frame(DATA, END_STREAM, 1, b"x")], (STREAM, STREAM_CLOSED)),
    ("5.1 closed after both ends: HEADERS", True, (), True,
     lambda c: [c.headers(1, True)], (STREAM, STREAM_CLOSED)),
    ("5.1.1 a stream id below one already used", True, (), False,
     lambda c: [c.headers(5, True), c.headers(3, True)], (CONNECTION, PROTOCOL_ERROR)),
    ("5.3.1 PRIORITY depending on its own stream", False, (), False,
     lambda c: [priority(1, 1)], (STREAM, PROTOCOL_ERROR)),
    ("6.3 PRIORITY on stream 0", False, (), False,
     lambda c: [priority(0, 1)], (CONNECTION, PROTOCOL_ERROR)),
    ("6.1 DATA padding as long as its payload", False, (), False,
     lambda c: [frame(DATA, PADDED | END_STREAM, 1, bytes([5]) + b"abcd")],
     (CONNECTION, PROTOCOL_ERROR)),
    ("6.9 WINDOW_UPDATE of 0 on a stream", False, (), False,
     lambda c: [window_update(1, 0)], (STREAM, PROTOCOL_ERROR)),
    ("6.9 WINDOW_UPDATE of 0 on the connection", False, (), False,
     lambda c: [window_update(0, 0)], (CONNECTION, PROTOCOL_ERROR)),
    ("8.1 a second HEADERS without END_STREAM", False, (), False,
     lambda c: [frame(DATA, 0, 1, b"x"), trailers(c, False, [("x-sum", "1")])],
     (STREAM, PROTOCOL_ERROR)),
    ("8.1 trailers with a pseudo-header", False, (), False,
     lambda c: [frame(DATA, 0, 1, b"x"), trailers(c, True, [(":method", "GET")])],
     (STREAM, PROTOCOL_ERROR)),
    ("8.1.1 a body longer than its content-length", False, (("content-length", "1"),), False,
     lambda c: [frame(DATA, 0, 1, b"te"), frame(DATA, END_STREAM, 1, b"st")],
     (STREAM, PROTOCOL_ERROR)),
    ("8.1.1 a body shorter than its content-length", False, (("content-length", "10"),), False,
     lambda c: [frame(DATA, END_STREAM, 1, b"test")], (STREAM, PROTOCOL_ERROR)),
]

PATHS = {"in time": "localhost", "early": "127.0.0.1"}


@pytest.fixture(scope="class")
def gate_port(tmp_path_factory, cert_dir):
    """One gate with the built-in backend, shared by the tests of a class."""
    workdir = tmp_path_factory.mktemp("h2gate")
    (workdir / "certs").mkdir()
    for f in ("ssl.crt", "ssl.key"):
        (workdir / "certs" / f).write_bytes((cert_dir / f).read_bytes())
    port = free_port()
    write_config(workdir, gates_yaml({"web": port}))
    proc = Proc([str(TLSGATE)], workdir)
    try:
        assert wait_port(port) and wait_port(3000), proc.stderr()
        yield port
    finally:
        proc.stop()


def continuation_flood(c, frames, fields_per_frame):
    field = b"\x00\x03x-a\x01b"  # literal without indexing, "x-a: b"
    first = c.encoder.encode(c.fields())
    out = [frame(HEADERS, END_STREAM, 1, first)]
    out += [frame(CONTINUATION, 0, 1, field * fields_per_frame) for _ in range(frames)]
    return out


class TestFraming:
    @pytest.mark.parametrize("path", PATHS)
    @pytest.mark.parametrize("name,end_stream,extra,after_end,faulty,expected", CASES,
                             ids=[c[0] for c in CASES])
    def test_framing_error(self, gate_port, path, name, end_stream, extra, after_end, faulty,
                           expected):
        c = RawClient(gate_port, PATHS[path])
        try:
            opening = c.headers(1, end_stream, c.fields("POST" if extra else "GET", extra))
            if path == "in time" and not after_end:
                c.send(opening, *faulty(c))
            else:
                c.send(opening)
                assert c.until(lambda: 1 in c.ended), f"no answer; resets {c.resets}"
                assert c.status(1) == (200 if path == "in time" else 404)
                c.send(*faulty(c))
            scope, code = expected
            allowed = [("goaway", code)] + ([("rst", code)] if scope == STREAM else [])
            assert c.error(1 if scope == STREAM else 0) in allowed
            if scope == STREAM and c.goaway is None:
                # A stream error costs that stream only.
                c.send(c.headers(7, True))
                assert c.until(lambda: 7 in c.ended) and c.status(7) in (200, 404)
        finally:
            c.close()

    @pytest.mark.parametrize("path", PATHS)
    @pytest.mark.parametrize("frames,fields_per_frame", [(200, 1), (70, 2340)],
                             ids=["many small frames", "more bytes than the header-list limit"])
    def test_endless_header_block_ends_with_goaway(self, gate_port, path, frames,
                                                   fields_per_frame):
        c = RawClient(gate_port, PATHS[path])
        try:
            c.send(*continuation_flood(c, frames, fields_per_frame))
            assert c.error(0) == ("goaway", ENHANCE_YOUR_CALM)
        finally:
            c.close()

    @pytest.mark.parametrize("path", PATHS)
    def test_header_block_over_many_frames_is_served(self, gate_port, path):
        c = RawClient(gate_port, PATHS[path])
        try:
            frames = continuation_flood(c, 40, 20)
            last = frames[-1]
            frames[-1] = last[:4] + bytes([END_HEADERS]) + last[5:]
            c.send(*frames)
            assert c.until(lambda: 1 in c.ended), f"resets {c.resets}, goaway {c.goaway}"
            assert c.status(1) == (200 if path == "in time" else 404)
        finally:
            c.close()


# ------------------------------------------------------------ large heads

def huge_head(fields):
    """A respond function answering every request with 200, the given fields
    and "ok"."""
    return reply(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" +
                 b"".join(b"%s: %s\r\n" % (n, v) for n, v in fields) + b"\r\n" + b"ok")


HEADS = {
    "100 KB of fields": [(b"x-big-%d" % i, b"v" * 1000) for i in range(100)],
    "10,000 fields": [(b"x-f-%d" % i, b"v") for i in range(10000)],
    "over 1 MiB": [(b"x-f-%d" % i, b"v" * 100) for i in range(10000)],
}


def settings_header_list(limit):
    return struct.pack(">HI", MAX_HEADER_LIST_SIZE, limit)


@pytest.mark.parametrize("head", ["100 KB of fields", "10,000 fields"])
def test_large_answer_head_reaches_an_http2_client_that_takes_it(gate, head):
    _, port, proc = gate(huge_head(HEADS[head]))
    c = RawClient(port, "localhost", settings_header_list(1 << 24))
    try:
        c.send(c.headers(1, True))
        assert c.until(lambda: 1 in c.ended), f"resets {c.resets}, goaway {c.goaway}"
        assert c.status(1) == 200
        got = dict(c.heads[1][-1])
        for name, value in HEADS[head]:
            assert got[name.decode()] == value.decode()
        assert "proxy error" not in proc.stderr()
    finally:
        c.close()


@pytest.mark.parametrize("head,limit", [("100 KB of fields", 1 << 16), ("over 1 MiB", None)],
                         ids=["past the client's limit", "past the encoder's bound"])
def test_answer_head_too_large_gives_502(gate, head, limit):
    _, port, proc = gate(huge_head(HEADS[head]))
    c = RawClient(port, "localhost", settings_header_list(limit) if limit else b"")
    try:
        for stream in (1, 3):  # the connection goes on serving
            c.send(c.headers(stream, True))
            assert c.until(lambda: stream in c.ended), f"resets {c.resets}, goaway {c.goaway}"
            assert c.status(stream) == 502
            assert len(c.heads[stream][-1]) < 5
        assert proc.wait_log("http: proxy error: answer header fields of")
    finally:
        c.close()


@pytest.mark.parametrize("head", ["100 KB of fields", "10,000 fields", "over 1 MiB"])
def test_large_answer_head_reaches_an_http1_client(gate, head):
    _, port, _ = gate(huge_head(HEADS[head]))
    with tls_client(port) as s:
        s.sendall(f"GET /t HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n".encode())
        data = b""
        while not data.endswith(b"\r\n\r\nok"):
            chunk = s.recv(65536)
            assert chunk, data[:200]
            data += chunk
    head_lines = data.split(b"\r\n\r\n")[0].split(b"\r\n")
    assert head_lines[0] == b"HTTP/1.1 200 OK"
    assert len(head_lines) >= len(HEADS[head])
