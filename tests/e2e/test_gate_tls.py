"""The gate server's TLS edges, driven through gate_probe with real clients:
the start line, listen failures, protocol versions, ALPN and the dispatch it
decides, plain HTTP sent to the TLS port, and port probes."""
import re
import signal
import socket
import ssl
import subprocess
import time

import h2.config
import h2.connection
import pytest

from conftest import free_port, h2_head, program, tls_client, wait_port

PLAIN_HTTP_ANSWER = (b"HTTP/1.0 400 Bad Request\r\n\r\n"
                     b"Client sent an HTTP request to an HTTPS server.\n")
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


class Gate:
    """A started gate_probe. Waiting for its port is itself a port probe, so
    handshake error lines are counted from after that probe's line."""

    def __init__(self, proc, port):
        self.proc, self.port = proc, port
        self.base = 0

    def errors(self):
        return [l for l in self.proc.lines() if "http: TLS handshake error from" in l][self.base:]

    def wait_errors(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and len(self.errors()) < count:
            time.sleep(0.02)
        # Give a line too many the chance to show up.
        time.sleep(0.1)
        return self.errors()


def start_gate(start, workdir, name="alpha", port=None, wait=True):
    port = free_port() if port is None else port
    proc = start(workdir, [program("gate_probe"), name, port],
                 wait_ports=(port,) if wait else ())
    gate = Gate(proc, port)
    if wait:
        assert len(gate.wait_errors(1)) == 1, proc.stderr()
        gate.base = 1
    return gate


def s_client(port, *args):
    return subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                           "-servername", "localhost", *args],
                          input=b"", capture_output=True, timeout=15)


def read_all(sock):
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            break
        if not chunk:
            break
        data += chunk
    return data


def test_start_line_and_dispatch_by_alpn(start, workdir):
    gate = start_gate(start, workdir)
    proc, port = gate.proc, gate.port
    assert re.fullmatch(STAMP + f'Starting server "alpha" at port  {port}', proc.lines()[0])

    h2 = subprocess.run(["curl", "-sk", "--http2", f"https://localhost:{port}/a?b"],
                        capture_output=True, timeout=15)
    assert h2.returncode == 0, h2.stderr
    assert b"proto HTTP/2.0\n" in h2.stdout and b"target /a?b\n" in h2.stdout

    h1 = subprocess.run(["curl", "-sk", "--http1.1", f"https://localhost:{port}/"],
                        capture_output=True, timeout=15)
    assert h1.returncode == 0, h1.stderr
    assert b"proto HTTP/1.1\n" in h1.stdout and f"host localhost:{port}\n".encode() in h1.stdout

    ng = subprocess.run(["nghttp", "-n", "-s", f"https://localhost:{port}/"],
                        capture_output=True, timeout=15)
    assert ng.returncode == 0, ng.stderr

    # No ALPN at all is HTTP/1.x.
    with tls_client(port) as s:
        assert s.selected_alpn_protocol() is None
        s.sendall(b"GET /x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        reply = read_all(s)
    assert reply.startswith(b"HTTP/1.1 200 ") and b"target /x\n" in reply
    assert gate.errors() == []


@pytest.mark.parametrize("offer, chosen", [
    ("h2", "h2"),
    ("http/1.1", "http/1.1"),
    ("http/1.1,h2", "h2"),
    ("spdy/3,h2", "h2"),
    ("spdy/3,foo", None),
])
def test_alpn_choice(start, workdir, offer, chosen):
    gate = start_gate(start, workdir)
    proc, port = gate.proc, gate.port
    out = s_client(port, "-alpn", offer).stdout.decode(errors="replace")
    if chosen:
        assert f"ALPN protocol: {chosen}" in out
        assert gate.errors() == []
    else:
        assert "No ALPN negotiated" in out
        [line] = gate.wait_errors(1)
        assert re.fullmatch(STAMP + r"http: TLS handshake error from 127\.0\.0\.1:\d+: .+", line)


@pytest.mark.parametrize("version, served", [
    ("-tls1", None), ("-tls1_1", None), ("-tls1_2", "TLSv1.2"), ("-tls1_3", "TLSv1.3"),
])
def test_protocol_versions(start, workdir, version, served):
    gate = start_gate(start, workdir)
    proc, port = gate.proc, gate.port
    # The client's own default security level would not even offer the old versions.
    out = s_client(port, version, "-cipher", "DEFAULT@SECLEVEL=0").stdout.decode(errors="replace")
    if not served:
        [line] = gate.wait_errors(1)
        assert "http: TLS handshake error from 127.0.0.1:" in line
    else:
        assert f"New, {served}, Cipher is " in out, out
        assert gate.errors() == []
    # One refused client never stops the server.
    with tls_client(port) as s:
        assert s.version() == "TLSv1.3"


@pytest.mark.parametrize("request_head", [
    b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
    b"HEAD / HTTP/1.0\r\n\r\n",
    b"POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
    b"PUT /x HTTP/1.1\r\nHost: x\r\n\r\n",
    b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
])
def test_plain_http_to_the_tls_port(start, workdir, request_head):
    gate = start_gate(start, workdir)
    proc, port = gate.proc, gate.port
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request_head)
        assert read_all(s) == PLAIN_HTTP_ANSWER
    [line] = gate.wait_errors(1)
    assert re.fullmatch(STAMP + r"http: TLS handshake error from 127\.0\.0\.1:\d+: "
                        r"client sent an HTTP request to an HTTPS server", line)


def test_other_garbage_is_closed_without_the_plain_http_answer(start, workdir):
    gate = start_gate(start, workdir)
    proc, port = gate.proc, gate.port
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"DELETE / HTTP/1.1\r\n\r\n")
        assert read_all(s) == b""
    [line] = gate.wait_errors(1)
    assert "client sent an HTTP request" not in line


def test_port_probe_is_logged_once_as_eof(start, workdir):
    gate = start_gate(start, workdir)
    proc, port = gate.proc, gate.port
    assert wait_port(port)  # connects and closes at once
    [line] = gate.wait_errors(1)
    assert re.fullmatch(STAMP + r"http: TLS handshake error from 127\.0\.0\.1:\d+: EOF", line)
    # A client that goes away halfway through the handshake is logged too.
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"\x16\x03\x01\x00\xc8\x01")
    assert len(gate.wait_errors(2)) == 2
    assert proc.p.poll() is None


def test_port_in_use_fails_before_the_files_are_read(start, workdir):
    for f in ("ssl.crt", "ssl.key"):
        (workdir / "certs" / f).unlink()
    with socket.socket(socket.AF_INET6) as busy:
        busy.bind(("::", 0))
        busy.listen()
        port = busy.getsockname()[1]
        proc = start_gate(start, workdir, port=port, wait=False).proc
        assert proc.wait(timeout=10) == 1
    lines = proc.lines()
    assert len(lines) == 2, lines
    assert lines[0].endswith(f'Starting server "alpha" at port  {port}')
    assert re.fullmatch(STAMP + r"StartTLS=>.*address already in use.*", lines[1], re.I), lines[1]


def test_empty_port_listens_on_a_chosen_port(start, workdir):
    proc = start_gate(start, workdir, port="", wait=False).proc
    assert proc.wait_log("Starting server")
    time.sleep(0.3)
    assert proc.p.poll() is None, proc.stderr()
    assert proc.lines()[0].endswith('Starting server "alpha" at port  ')
    proc.signal(signal.SIGTERM)
    assert proc.wait() == 0


HOLD = {
    "h1": lambda port: b"GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n",
    "h2": lambda port: h2_request_bytes(h2_head(port, path="/hold")),
}


def h2_request_bytes(fields):
    """The preface, the settings and one request's HEADERS ending the stream."""
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, fields, end_stream=True)
    return conn.data_to_send()


@pytest.mark.parametrize("proto", HOLD)
@pytest.mark.parametrize("polite", [True, False], ids=["close_notify", "bare_close"])
def test_client_leaving_mid_request_cancels_it(start, workdir, polite, proto):
    gate = start_gate(start, workdir)
    s = tls_client(gate.port, alpn=["http/1.1" if proto == "h1" else "h2"])
    s.sendall(HOLD[proto](gate.port))
    time.sleep(0.2)
    if polite:
        # Sends close_notify; what the server answers after it does not matter.
        s.settimeout(2)
        try:
            s.unwrap()
        except (ssl.SSLError, OSError):
            pass
    s.close()
    assert gate.proc.wait_log("gate_probe: request cancelled", timeout=5), gate.proc.stderr()
