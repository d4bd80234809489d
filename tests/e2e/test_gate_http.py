"""Requests the gate's server layer answers or refuses itself, frame by frame
over real TLS: HTTP/2 connection-specific headers and Te, OPTIONS *, a
missing Host on HTTP/1.1, and HTTP/2 floods that must end only the abusive
connection."""
import socket
import ssl
import time

import h2.config
import h2.connection
import h2.events
import pytest

from conftest import tls_client
from test_gate_tls import read_all, start_gate


@pytest.fixture
def gate(start, workdir):
    return start_gate(start, workdir)


class H2Client:
    """A raw HTTP/2 client that sends whatever headers it is given."""

    def __init__(self, port):
        self.sock = tls_client(port, alpn=["h2"])
        assert self.sock.selected_alpn_protocol() == "h2"
        config = h2.config.H2Configuration(client_side=True, validate_outbound_headers=False,
                                           normalize_outbound_headers=False,
                                           validate_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        self.flush()

    def flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def request(self, headers, timeout=10):
        """Sends one GET and returns (status, headers dict, body)."""
        stream = self.conn.get_next_available_stream_id()
        base = [(":method", "GET"), (":scheme", "https"), (":authority", "localhost"),
                (":path", "/")]
        given = {name for name, _ in headers}
        self.conn.send_headers(stream, [h for h in base if h[0] not in given] + headers,
                               end_stream=True)
        self.flush()
        status, fields, body = None, {}, b""
        self.sock.settimeout(timeout)
        while True:
            data = self.sock.recv(65536)
            assert data, "connection closed"
            for event in self.conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived) and event.stream_id == stream:
                    fields = {k.decode(): v.decode() for k, v in event.headers}
                    status = int(fields.pop(":status"))
                elif isinstance(event, h2.events.DataReceived) and event.stream_id == stream:
                    body += event.data
                    self.conn.acknowledge_received_data(event.flow_controlled_length, stream)
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id == stream:
                    self.flush()
                    return status, fields, body
                elif isinstance(event, h2.events.StreamReset) and event.stream_id == stream:
                    raise AssertionError(f"stream reset with {event.error_code}")
            self.flush()

    def close(self):
        self.sock.close()


def refused(name):
    return f'request header "{name}" is not valid in HTTP/2\n'.encode()


@pytest.mark.parametrize("headers, body", [
    ([("connection", "close")], refused("Connection")),
    ([("keep-alive", "timeout=5")], refused("Keep-Alive")),
    ([("proxy-connection", "keep-alive")], refused("Proxy-Connection")),
    ([("transfer-encoding", "chunked")], refused("Transfer-Encoding")),
    ([("upgrade", "websocket")], refused("Upgrade")),
    # The first of the list wins, whatever the order on the wire.
    ([("upgrade", "h2c"), ("connection", "upgrade")], refused("Connection")),
    ([("te", "gzip")], b'request header "TE" may only be "trailers" in HTTP/2\n'),
    ([("te", "trailers, gzip")], b'request header "TE" may only be "trailers" in HTTP/2\n'),
])
def test_h2_connection_specific_headers_are_refused(gate, headers, body):
    client = H2Client(gate.port)
    status, fields, got = client.request(headers)
    assert (status, got) == (400, body)
    assert fields["content-type"] == "text/plain; charset=utf-8"
    assert fields["x-content-type-options"] == "nosniff"
    # The connection goes on serving.
    status, _, got = client.request([("te", "trailers")])
    assert status == 200 and b"method GET\n" in got and b"header te: trailers\n" in got
    client.close()


def test_options_asterisk_is_answered_by_the_server(gate):
    with tls_client(gate.port, alpn=["http/1.1"]) as s:
        s.sendall(b"OPTIONS * HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello"
                  b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        reply = read_all(s)
    head, _, rest = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"\r\nContent-Length: 0" in head
    # The body was not served by the handler; the next request was.
    assert rest.startswith(b"HTTP/1.1 200 OK\r\n") and b"method GET\n" in rest

    client = H2Client(gate.port)
    status, fields, body = client.request([(":method", "OPTIONS"), (":path", "*")])
    assert (status, body, fields.get("content-length")) == (200, b"", "0")
    client.close()


def test_http11_without_host_is_refused(gate):
    with tls_client(gate.port, alpn=["http/1.1"]) as s:
        s.sendall(b"GET / HTTP/1.1\r\n\r\n")
        reply = read_all(s)
    assert reply == (b"HTTP/1.1 400 Bad Request: missing required Host header\r\n"
                     b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                     b"400 Bad Request: missing required Host header")


def flood_settings(conn):
    for _ in range(20000):
        conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 100})


def flood_ping(conn):
    for i in range(20000):
        conn.ping(i.to_bytes(8, "big"))


def rapid_reset(conn):
    for _ in range(5000):
        stream = conn.get_next_available_stream_id()
        conn.send_headers(stream, [(":method", "GET"), (":scheme", "https"),
                                   (":authority", "localhost"), (":path", "/")])
        conn.reset_stream(stream)


@pytest.mark.parametrize("flood", [flood_settings, flood_ping, rapid_reset])
def test_h2_floods_end_only_that_connection(gate, flood):
    bystander = H2Client(gate.port)
    abuser = H2Client(gate.port)
    flood(abuser.conn)
    data = abuser.conn.data_to_send()
    abuser.sock.settimeout(20)
    # Send without reading, as a flood does; the server may close midway.
    try:
        abuser.sock.sendall(data)
    except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
        pass
    ended = False
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            chunk = abuser.sock.recv(1 << 20)
        except (ConnectionResetError, ssl.SSLError):
            ended = True
            break
        except socket.timeout:
            break
        if not chunk:
            ended = True
            break
        try:
            events = abuser.conn.receive_data(chunk)
        except h2.exceptions.ProtocolError:
            continue
        if any(isinstance(e, h2.events.ConnectionTerminated) for e in events):
            ended = True
            break
    abuser.close()
    assert ended, "the flooding connection was not ended"
    assert gate.proc.p.poll() is None
    status, _, body = bystander.request([])
    assert status == 200 and b"proto HTTP/2.0\n" in body
    bystander.close()
