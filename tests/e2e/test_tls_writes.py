"""Large answers leave the gate as TLS records packed across the pieces of
each write (heads, chunk size lines and frame heads share records with the
body bytes around them), and the records of one write leave together. A
client that reads nothing for a while fills the socket in the middle of such
a write; every byte must still arrive once, in order."""
import socket
import ssl
import time

import h2.config
import h2.connection
import h2.events
import h2.settings
import pytest

from clients import small_window_socket, widen_window
from conftest import parse_answer, tls_client

TIMEOUT = 20
# Chunk sizes around the record size (16 KiB) and the send batch (64 KiB),
# and short ones between them.
CHUNKS = [1, 16383, 16385, 9, 70000, 5, 200000, 16384, 3, 65536, 131072 + 7]


def pattern(n):
    """Bytes whose every position is told apart from its neighbours', so a
    lost, doubled or swapped piece shows."""
    block = bytes(range(251))  # a prime length: no alignment with any record size
    return (block * (n // len(block) + 1))[:n]


BODY = pattern(sum(CHUNKS) * 3)


def big_answer(chunked):
    def respond(req, sock, f):
        if not chunked:
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY)
            return True
        sock.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        at = 0
        while at < len(BODY):
            for size in CHUNKS:
                piece = BODY[at:at + size]
                at += len(piece)
                if piece:
                    sock.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
        sock.sendall(b"0\r\n\r\n")
        return True
    return respond


def fetch_h1(port):
    raw = small_window_socket()
    raw.connect(("127.0.0.1", port))
    with tls_client(port, "http/1.1", raw) as s:
        s.sendall(b"GET /big HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        time.sleep(0.5)  # the answer piles up against the unread socket
        widen_window(s)
        out = b""
        try:
            while chunk := s.recv(1 << 20):
                out += chunk
        except ssl.SSLError:
            pass
    status, _, body, _ = parse_answer(out)
    return status, body


def fetch_h2(port):
    raw = small_window_socket()
    raw.connect(("127.0.0.1", port))
    with tls_client(port, "h2", raw) as s:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        # Windows wide enough for the whole answer: the socket, not flow
        # control, is what holds the gate back.
        conn.increment_flow_control_window(1 << 30)
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: (1 << 31) - 1})
        conn.send_headers(1, [(":method", "GET"), (":path", "/big"), (":scheme", "https"),
                              (":authority", "localhost")], end_stream=True)
        s.sendall(conn.data_to_send())
        time.sleep(0.5)
        widen_window(s)
        status, body = None, bytearray()
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            data = s.recv(1 << 20)
            assert data, "connection closed before the answer ended"
            for e in conn.receive_data(data):
                if isinstance(e, h2.events.ResponseReceived):
                    status = int(dict(e.headers)[b":status"])
                elif isinstance(e, h2.events.DataReceived):
                    body += e.data
                    conn.acknowledge_received_data(e.flow_controlled_length, 1)
                elif isinstance(e, h2.events.StreamEnded):
                    return status, bytes(body)
                elif isinstance(e, h2.events.StreamReset):
                    return status, None
            s.sendall(conn.data_to_send())
    return status, None


@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
@pytest.mark.parametrize("fetch", [fetch_h1, fetch_h2], ids=["h1", "h2"])
def test_large_answer_to_a_slow_reader_arrives_whole(gate, fetch, chunked):
    _, port, proc = gate(big_answer(chunked))
    status, body = fetch(port)
    assert status == 200
    assert body is not None and len(body) == len(BODY)
    assert body == BODY
    assert proc.p.poll() is None
