"""The upstream pool, end to end: the real executable forwarding to a
scripted upstream on port 3000 (bound before the start, so the built-in
backend fails to listen)."""
import subprocess
import threading
import time

import pytest

TIMEOUT = 10
IDLE_LINE = "sent bytes on an idle connection"
INJECTED = (b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nSet-Cookie: stolen=1\r\n\r\nLEAKED")


def fetch(port, proto, path):
    """Status line, headers and body of one request, as curl -i prints them."""
    out = subprocess.run(["curl", "-sk", "-i", "--max-time", str(TIMEOUT), proto,
                          f"https://localhost:{port}{path}"],
                         capture_output=True, timeout=TIMEOUT + 5)
    return out.stdout


def own_answer(req, sock, f):
    body = req.target.encode()
    sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


@pytest.mark.parametrize("proto", ["--http1.1", "--http2"])
class TestIdleUpstreamConnection:
    def test_unsolicited_bytes_never_reach_the_next_client(self, gate, proto):
        # An upstream that, once its answer is out and the connection back in
        # the pool, sends an answer nobody asked for (a late or forged one).
        injected = threading.Event()

        def respond(req, sock, f):
            own_answer(req, sock, f)
            if req.target == "/first":
                time.sleep(0.2)
                sock.sendall(INJECTED)
                injected.set()

        up, port, proc = gate(respond)
        assert fetch(port, proto, "/first").endswith(b"\r\n\r\n/first")
        assert injected.wait(TIMEOUT)
        time.sleep(0.1)
        for path in ("/second", "/third"):
            got = fetch(port, proto, path)
            assert got.endswith(b"\r\n\r\n" + path.encode()), got
            assert b"stolen" not in got and b"LEAKED" not in got
        lines = [l for l in proc.lines() if IDLE_LINE in l]
        assert len(lines) == 1, proc.stderr()
        assert lines[0].endswith(
            'closing it: "HTTP/1.1 200 OK\\r\\nContent-Length:"'), lines[0]
        assert up.connections == 2

    def test_an_upstream_closing_an_idle_connection_is_not_logged(self, gate, proto):
        def respond(req, sock, f):
            own_answer(req, sock, f)
            return req.target != "/first"  # closes after answering /first

        up, port, proc = gate(respond)
        assert fetch(port, proto, "/first").endswith(b"/first")
        deadline = time.monotonic() + 5
        while up.closed_connections < 1 and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.1)
        assert fetch(port, proto, "/second").endswith(b"\r\n\r\n/second")
        assert IDLE_LINE not in proc.stderr() and "proxy error" not in proc.stderr()
        assert up.connections == 2
