"""Quiet connections: a connection that has gone idle between requests keeps
serving when its client speaks again, and one whose client leaves while it is
idle is let go (its descriptor closed)."""
import os
import socket
import ssl
import time
from pathlib import Path

import h2.connection
import h2.events
import pytest

from conftest import free_port, program

COUNT = 40


def tls_client(port, alpn):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    return ctx.wrap_socket(raw, server_hostname="localhost")


class H1:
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


def descriptors(pid):
    """The server's open sockets (its loops open other descriptors lazily)."""
    fds = Path(f"/proc/{pid}/fd")
    count = 0
    for fd in fds.iterdir():
        try:
            count += os.readlink(fd).startswith("socket:")
        except FileNotFoundError:
            pass
    return count


def wait_descriptors(pid, at_most, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and descriptors(pid) > at_most:
        time.sleep(0.05)
    return descriptors(pid)


@pytest.mark.parametrize("client", [H1, H2], ids=["http1", "h2"])
def test_quiet_connections_wake_and_are_let_go(start, workdir, client):
    port = free_port()
    proc = start(workdir, [program("gate_probe"), "alpha", port], wait_ports=(port,))
    pid = proc.p.pid
    time.sleep(0.2)  # the port probe's connection is gone
    baseline = descriptors(pid)

    clients = [client(port) for _ in range(COUNT)]
    first = [c.get(f"/first/{i}") for i, c in enumerate(clients)]
    assert all(status == 200 for status, _ in first)
    assert descriptors(pid) >= baseline + COUNT

    # Every connection is quiet now; each must answer again, with an answer
    # for its own request.
    time.sleep(0.3)
    again = [c.get(f"/again/{i}") for i, c in enumerate(clients)]
    for i, (status, body) in enumerate(again):
        assert status == 200
        assert f"/again/{i}".encode() in body, body

    # Clients that leave while their connections are quiet free them.
    for c in clients[: COUNT // 2]:
        c.close()
    assert wait_descriptors(pid, baseline + COUNT - COUNT // 2) <= baseline + COUNT - COUNT // 2
    for c in clients[COUNT // 2:]:
        c.close()
    assert wait_descriptors(pid, baseline) <= baseline
    assert proc.p.poll() is None, proc.stderr()
