"""Bytes a TLS client sends while its request is still being served: the
server looks at them to tell a client that left from one that pipelines,
and whatever it read for that must reach the next request intact."""
import select
import socket
import ssl
import time

import pytest

from clients import small_window_socket, widen_window
from conftest import free_port, gates_yaml, tls_client, write_config

TIMEOUT = 10
DELAY = 0.6  # the upstream's pause before each answer


def slow_answer(req, sock, f):
    """Waits DELAY, then answers with the request line."""
    time.sleep(DELAY)
    body = req.line.encode()
    sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))


@pytest.mark.parametrize("pieces", [
    [b"GET /second HTTP/1.1\r\nHost: localhost\r\n\r\n"],
    # The first byte alone in a record: the look takes the whole record.
    [b"G", b"ET /second HTTP/1.1\r\nHost: localhost\r\n\r\n"],
    # More than the look at the socket takes in one go.
    [b"GET /second HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + b"p" * 3000 + b"\r\n\r\n"],
], ids=["one_record", "first_byte_alone", "long_record"])
def test_request_pipelined_during_an_answer_arrives_whole(gate, pieces):
    up, port, _ = gate(slow_answer)
    with tls_client(port, "http/1.1") as s:
        s.sendall(b"GET /first HTTP/1.1\r\nHost: localhost\r\n\r\n")
        # The first answer is held by the upstream while the next request comes in.
        time.sleep(DELAY / 3)
        for piece in pieces:
            s.sendall(piece)
            time.sleep(0.05)
        data = b""
        deadline = time.monotonic() + TIMEOUT
        while b"GET /second HTTP/1.1" not in data and time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    assert up.lines() == ["GET /first HTTP/1.1", "GET /second HTTP/1.1"]
    assert data.count(b"HTTP/1.1 200 OK\r\n") == 2, data
    assert data.endswith(b"GET /second HTTP/1.1"), data


def echo_pad(req, sock, f):
    """Answers with the request line and the length of its X-Pad field."""
    body = b"%s %d" % (req.line.encode(), len(req.value("X-Pad") or ""))
    sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))


def read_answer(s, ending):
    data = b""
    deadline = time.monotonic() + TIMEOUT
    while not data.endswith(ending) and time.monotonic() < deadline:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


PAD = b"X-Pad: " + b"q" * 3000 + b"\r\n"


@pytest.mark.parametrize("pieces", [
    [b"GET /next HTTP/1.1\r\nHost: localhost\r\n\r\n"],
    [b"GET /next HTTP/1.1\r\nHost: localhost\r\n" + PAD + b"\r\n"],
    # The first record short, the rest a moment later.
    [b"GET /next HTTP/1.1\r\n", b"Host: localhost\r\n" + PAD + b"\r\n"],
], ids=["short", "long_record", "two_records"])
def test_request_after_a_quiet_moment_arrives_whole(gate, pieces):
    """The next request on a quiet keep-alive connection is read partly by
    the wait for it and partly by the TLS layer; none of it may be lost or
    read twice."""
    up, port, _ = gate(echo_pad)
    with tls_client(port, "http/1.1") as s:
        s.sendall(b"GET /first HTTP/1.1\r\nHost: localhost\r\n\r\n")
        assert read_answer(s, b"GET /first HTTP/1.1 0").endswith(b"GET /first HTTP/1.1 0")
        time.sleep(0.2)  # the connection is quiet
        for piece in pieces:
            s.sendall(piece)
            time.sleep(0.05)
        pad = 3000 if PAD in b"".join(pieces) else 0
        want = b"GET /next HTTP/1.1 %d" % pad
        assert read_answer(s, want).endswith(want)
    assert up.lines() == ["GET /first HTTP/1.1", "GET /next HTTP/1.1"]


def test_pipelined_answers_survive_a_full_socket(workdir, start):
    """Many small answers written while the client reads nothing fill the
    socket in the middle of a write; each must still arrive whole, in
    order, once the client reads."""
    port = free_port()
    write_config(workdir, gates_yaml({"web": port}))
    start(workdir, wait_ports=[port, 3000])
    count = 30000
    raw = small_window_socket()
    raw.connect(("127.0.0.1", port))
    with tls_client(port, "http/1.1", raw) as s:
        # One thread drives the TLS object: writing from one thread while
        # reading from another is not safe on one SSL connection, and made
        # the client itself stall now and then.
        s.setblocking(False)
        pending = memoryview(b"".join(b"GET /n%d HTTP/1.1\r\nHost: localhost\r\n\r\n" % i
                                      for i in range(count)))
        chunks = []
        received = 0
        expected = None  # every answer has the same length (the Date is fixed-width)
        reading = False
        read_from = time.monotonic() + 1.5  # the answers pile up against the unread socket
        # The gate answers at the pace of the machine (a sanitizer build on
        # two busy cores is slow): fail on a stall, not on a slow pace, and
        # bound the whole test well above a healthy run.
        stalled_at = time.monotonic() + 3 * TIMEOUT
        deadline = time.monotonic() + 12 * TIMEOUT
        while ((expected is None or received < expected) and time.monotonic() < deadline
               and time.monotonic() < stalled_at):
            if not reading and time.monotonic() >= read_from:
                reading = True
                widen_window(s)
            selectors = ([s] if reading else [], [s] if pending else [])
            ready_r, ready_w, _ = select.select(*selectors, [], 0.1)
            if ready_w and pending:
                try:
                    pending = pending[s.send(pending[:1 << 16]):]
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                    pass
            if not reading:
                continue
            try:
                while True:
                    chunk = s.recv(1 << 20)
                    if not chunk:
                        deadline = 0
                        break
                    chunks.append(chunk)
                    received += len(chunk)
                    stalled_at = time.monotonic() + TIMEOUT
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                pass
            if expected is None:
                first = b"".join(chunks)
                if b"HELLOWWWW\n" in first:
                    expected = count * (first.index(b"HELLOWWWW\n") + 10)
        data = b"".join(chunks)
    assert not pending
    assert data.count(b"HTTP/1.1 200 OK\r\n") == count
    assert data.count(b"HELLOWWWW\n") == count
