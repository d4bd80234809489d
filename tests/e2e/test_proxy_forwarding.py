"""The forwarding engine and the upstream client, end to end.

Most cases run through proxy_probe (plain HTTP/1.1 in front of a proxy
handler) against a scripted upstream that records what it receives; the
TestGate cases run the real executable, whose gates forward to whatever
listens on port 3000 (here the scripted upstream, bound before the start, so
the built-in backend fails to listen).
"""
import asyncio
import gzip
import http.client
import socket
import subprocess
import threading
import time

import h2.events
import pytest

from conftest import (Upstream, answer, free_port, gates_yaml, h1_exchange, h2_exchange, h2_head,
                      program, reply, write_config)

TIMEOUT = 10


# ------------------------------------------------------------------ client

def exchange(port, raw, method="GET"):
    """Sends raw request bytes; returns (status, headers, body) of the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(raw)
        r = http.client.HTTPResponse(s, method=method)
        r.begin()
        return r.status, r.getheaders(), r.read()


def read_all(port, raw, limit=10 * 1024 * 1024):
    """Sends raw request bytes and reads until the proxy closes."""
    out = b""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(raw)
        while len(out) < limit:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    return out


def get(path="/", headers="", method="GET", body=b""):
    return (f"{method} {path} HTTP/1.1\r\nHost: localhost:8443\r\nUser-Agent: t\r\n{headers}\r\n"
            .encode() + body)


@pytest.fixture
def probe(tmp_path, start):
    made = []

    def _probe(respond, env=None, target=None):
        up = Upstream(respond) if respond else None
        made.append(up)
        port = free_port()
        url = target or f"http://127.0.0.1:{up.port}"
        proc = start(tmp_path, argv=[program("proxy_probe"), port, url], env=env,
                     wait_ports=[port])
        return up, port, proc

    yield _probe
    for up in made:
        if up:
            up.close()


# ------------------------------------------------------------------- tests

class TestWhatTheUpstreamReceives:
    @pytest.mark.parametrize("raw, check", [
        (get("/a%2Fb?x=1&y=%zz"), lambda r: r.target == "/a%2Fb?x=1&y=%zz"),
        (get("/x?"), lambda r: r.target == "/x?"),
        (get("/"), lambda r: r.line == "GET / HTTP/1.1"),
        (b"GET / HTTP/1.0\r\nHost: localhost\r\n\r\n", lambda r: r.version == "HTTP/1.1"),
        (get("/"), lambda r: r.value("Host") == "localhost:8443"),
        (b"GET http://localhost/abs HTTP/1.1\r\nHost: other.example\r\n\r\n",
         lambda r: (r.value("Host"), r.target) == ("localhost", "/abs")),
        (get("/", "X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-For: 10.0.0.2\r\n"),
         lambda r: r.values("X-Forwarded-For") == ["10.0.0.1, 10.0.0.2, 127.0.0.1"]),
        (get("/", "Connection: close, X-Token\r\nX-Token: secret\r\n"),
         lambda r: r.value("X-Token") is None and r.value("Connection") is None),
        (get("/", "Keep-Alive: 5\r\nProxy-Authorization: x\r\nUpgrade: h2c\r\n"),
         lambda r: [r.value(n) for n in ("Keep-Alive", "Proxy-Authorization", "Upgrade")]
         == [None] * 3),
        (get("/", "TE: trailers, deflate\r\n"), lambda r: r.values("Te") == ["trailers"]),
        (get("/", "TE: deflate\r\n"), lambda r: r.values("Te") == []),
        (b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", lambda r: r.value("User-Agent") is None),
        (get("/", method="POST", headers="Content-Length: 0\r\n"),
         lambda r: r.values("Content-Length") == ["0"] and r.body == b""),
        (get("/", method="DELETE"), lambda r: r.values("Content-Length") == []),
        (get("/"), lambda r: r.values("Accept-Encoding") == ["gzip"]),
        (get("/", "Range: bytes=0-1\r\n"), lambda r: r.values("Accept-Encoding") == []),
        (get("/", "Accept-Encoding: br\r\n"), lambda r: r.values("Accept-Encoding") == ["br"]),
        (get("/", method="POST", headers="Content-Length: 5\r\n", body=b"hello"),
         lambda r: (r.values("Content-Length"), r.body) == (["5"], b"hello")),
        (get("/", method="POST", headers="Transfer-Encoding: chunked\r\n",
             body=b"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
         lambda r: (r.values("Transfer-Encoding"), r.body) == (["chunked"], b"abcde")),
    ])
    def test_request(self, probe, raw, check):
        up, port, _ = probe(answer())
        status, _, _ = exchange(port, raw)
        assert status == 200
        req = up.last()
        assert check(req), (req.line, req.headers, req.body)

    def test_head_adds_no_accept_encoding(self, probe):
        up, port, _ = probe(answer(body=b""))
        exchange(port, get("/", method="HEAD"), method="HEAD")
        assert up.last().values("Accept-Encoding") == []

    def test_connection_reused_across_client_connections(self, probe):
        up, port, _ = probe(answer())
        for _ in range(3):
            # "Connection: close" from the client does not reach the upstream.
            assert exchange(port, get("/", "Connection: close\r\n"))[0] == 200
        assert up.connections == 1
        assert [r.conn_id for r in up.requests] == [1, 1, 1]

    def test_expect_continue_waits_for_100(self, probe):
        def respond(req, sock, f):
            sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            body = f.read(int(req.value("Content-Length")))
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        up, port, _ = probe(respond)
        t0 = time.monotonic()
        status, _, body = exchange(port, get("/", method="PUT",
                                             headers="Content-Length: 4\r\nExpect: 100-continue\r\n",
                                             body=b"data"))
        assert (status, body) == (200, b"data")
        assert time.monotonic() - t0 < 0.9

    def test_expect_continue_sends_body_after_a_second(self, probe):
        arrived = []

        def respond(req, sock, f):
            t0 = time.monotonic()
            body = f.read(int(req.value("Content-Length")))
            arrived.append(time.monotonic() - t0)
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        up, port, _ = probe(respond)
        status, _, body = exchange(port, get("/", method="PUT",
                                             headers="Content-Length: 4\r\nExpect: 100-continue\r\n",
                                             body=b"data"))
        assert (status, body) == (200, b"data")
        assert 0.8 < arrived[0] < 3


class TestAnswers:
    def test_event_stream_flushed_before_the_next_event(self, probe):
        release = threading.Event()

        def respond(req, sock, f):
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                         b"Content-Length: 22\r\n\r\ndata: one\n\n")
            release.wait(TIMEOUT)
            sock.sendall(b"data: two\n\n")
        _, port, _ = probe(respond)
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
            s.sendall(get("/"))
            got = b""
            while b"data: one" not in got:
                chunk = s.recv(4096)
                assert chunk, got
                got += chunk
            assert b"data: two" not in got
            release.set()
            while b"data: two" not in got:
                chunk = s.recv(4096)
                assert chunk, got
                got += chunk

class TestFailures:
    def test_no_upstream_gives_502_and_one_line_each(self, probe):
        dead = free_port()
        _, port, proc = probe(None, target=f"http://127.0.0.1:{dead}")
        for _ in range(3):
            status, _, body = exchange(port, get("/"))
            assert (status, body) == (502, b"")
        deadline = time.monotonic() + TIMEOUT
        while proc.stderr().count("http: proxy error:") < 3 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert proc.stderr().count("http: proxy error:") == 3

    def test_cgi_environment_refuses_http_proxy(self, probe):
        _, port, proc = probe(answer(), env={"HTTP_PROXY": "http://127.0.0.1:1",
                                             "REQUEST_METHOD": "GET"})
        assert exchange(port, get("/"))[0] == 502
        assert proc.wait_log("http: proxy error: refusing to use HTTP_PROXY value in CGI environment")

    def test_http_proxy_alone_has_no_effect_on_loopback(self, probe):
        _, port, _ = probe(answer(), env={"HTTP_PROXY": "http://127.0.0.1:1"})
        assert exchange(port, get("/"))[0] == 200

    @pytest.mark.parametrize("reply", [
        b"garbage\r\n\r\n",
        b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * (10 * 1024 * 1024 + 10) + b"\r\n\r\n",
        b"",
    ], ids=["garbage", "header-block-over-10MiB", "closed-without-answer"])
    def test_bad_upstream_costs_that_exchange_only(self, probe, reply):
        calls = []

        def respond(req, sock, f):
            calls.append(req)
            if len(calls) == 1:
                if reply:
                    sock.sendall(reply)
                return False
            return answer()(req, sock, f)
        _, port, proc = probe(respond)
        assert exchange(port, get("/"))[0] == 502
        assert exchange(port, get("/"))[0] == 200
        assert proc.stderr().count("http: proxy error:") == 1

    def test_client_gone_closes_the_stalled_upstream_connection(self, probe):
        seen = threading.Event()

        def respond(req, sock, f):
            seen.set()
            return f.read(1) != b""  # stall until the proxy closes its end
        up, port, _ = probe(respond)
        s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        s.sendall(get("/"))
        assert seen.wait(TIMEOUT)
        s.close()
        deadline = time.monotonic() + TIMEOUT
        while up.closed_connections < 1 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert up.closed_connections == 1

    def test_answers_never_cross_between_requests(self, probe):
        def respond(req, sock, f):
            body = req.target.encode()
            time.sleep(0.001 * (hash(req.target) % 5))
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        _, port, _ = probe(respond)
        errors = []

        def worker(i):
            for j in range(20):
                path = f"/w{i}/r{j}"
                status, _, body = exchange(port, get(path))
                if (status, body) != (200, path.encode()):
                    errors.append((path, status, body))
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert errors == []


class TestTunnel:
    def test_websocket_echo(self, probe):
        import websockets.client
        import websockets.server

        ready = threading.Event()
        state = {}

        def run_upstream():
            async def echo(ws):
                async for message in ws:
                    await ws.send(message)

            async def main():
                async with websockets.server.serve(echo, "127.0.0.1", 0) as server:
                    state["port"] = server.sockets[0].getsockname()[1]
                    ready.set()
                    await asyncio.sleep(TIMEOUT * 2)
            asyncio.run(main())
        threading.Thread(target=run_upstream, daemon=True).start()
        assert ready.wait(TIMEOUT)
        _, port, _ = probe(None, target=f"http://127.0.0.1:{state['port']}")

        async def client():
            async with websockets.client.connect(f"ws://localhost:{port}/chat",
                                                 open_timeout=TIMEOUT) as ws:
                out = []
                for text in ("hello", "x" * 70000):
                    await ws.send(text)
                    out.append(await asyncio.wait_for(ws.recv(), TIMEOUT))
                return out
        assert asyncio.run(client()) == ["hello", "x" * 70000]

    def test_other_protocol_gives_502(self, probe):
        def respond(req, sock, f):
            sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                         b"Upgrade: h2c\r\n\r\n")
            return False
        _, port, proc = probe(respond)
        status, _, body = exchange(port, get("/", "Connection: Upgrade\r\nUpgrade: websocket\r\n"))
        assert (status, body) == (502, b"")
        assert proc.wait_log('backend tried to switch protocol "h2c" when "websocket" was requested')

    def test_101_without_upgrade_headers_gives_502(self, probe):
        def respond(req, sock, f):
            sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\n\r\n")
            return False
        _, port, proc = probe(respond)
        assert exchange(port, get("/"))[0] == 502
        assert proc.wait_log("internal error: 101 switching protocols response with non-writable body")


# ------------------------------------------------------- the real executable

def curl(port, *args):
    return subprocess.run(["curl", "-sk", "--max-time", str(TIMEOUT), *args,
                           f"https://localhost:{port}/t"], capture_output=True, timeout=TIMEOUT + 5)


def gate_get(headers=""):
    return f"GET /t HTTP/1.1\r\nHost: localhost\r\n{headers}\r\n".encode()


def fetch(port, proto, fields=(), events=None):
    """One GET /t through the gate over "h1" (the connection then closes) or
    "h2"; returns (status, headers as lower-case name -> [values], body)."""
    if proto == "h1":
        extra = "".join(f"{n}: {v}\r\n" for n, v in fields)
        return h1_exchange(port, gate_get("Connection: close\r\n" + extra))[:3]
    extra = [(n.lower(), v) for n, v in fields]
    return h2_exchange(port, h2_head(port, extra=extra), events=events)[:3]


class TestGate:
    def test_builtin_backend_through_the_gate(self, workdir, start):
        port = free_port()
        write_config(workdir, gates_yaml({"web": port}))
        start(workdir, wait_ports=[port, 3000])
        for proto in ("--http2", "--http1.1"):
            assert curl(port, proto).stdout == b"HELLOWWWW\n"
        assert curl(port, "-H", "Host: other.example", "-o", "/dev/null",
                    "-w", "%{http_code}").stdout == b"404"

    @pytest.mark.parametrize("proto", ["--http2", "--http1.1"])
    def test_request_reaches_the_upstream(self, gate, proto):
        up, port, _ = gate(answer(body=b"fake"))
        out = curl(port, proto, "-A", "")
        assert out.stdout == b"fake"
        req = up.last()
        assert (req.line, req.value("Host")) == ("GET /t HTTP/1.1", f"localhost:{port}")
        assert req.values("X-Forwarded-For") == ["127.0.0.1"]
        assert req.value("User-Agent") is None

    @pytest.mark.parametrize("proto", ["h1", "h2"])
    def test_informational_then_final(self, gate, proto):
        _, port, _ = gate(reply(b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                                b"HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 2\r\n\r\nok"))
        if proto == "h1":
            raw = h1_exchange(port, gate_get("Connection: close\r\n"))[3].decode("latin-1")
            early, final = raw.split("\r\n\r\n", 1)
            assert early.startswith("HTTP/1.1 103") and "Link: </s.css>; rel=preload" in early
            assert final.startswith("HTTP/1.1 200") and "X-Final: 1" in final
            assert "Link:" not in final and final.endswith("ok")
        else:
            events = []
            status, headers, body = fetch(port, proto, events=events)
            early = [dict(e.headers) for e in events
                     if isinstance(e, h2.events.InformationalResponseReceived)]
            assert early == [{b":status": b"103", b"link": b"</s.css>; rel=preload"}]
            assert (status, headers["x-final"], body) == (200, ["1"], b"ok")
            assert "link" not in headers

    @pytest.mark.parametrize("proto", ["h1", "h2"])
    def test_six_informational_answers_give_502(self, gate, proto):
        _, port, proc = gate(reply(b"HTTP/1.1 103 Early Hints\r\n\r\n" * 6 +
                                   b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
        if proto == "h1":
            raw = h1_exchange(port, gate_get("Connection: close\r\n"))[3].decode("latin-1")
            assert raw.count("HTTP/1.1 103") == 5
            assert "HTTP/1.1 502" in raw
        else:
            events = []
            assert fetch(port, proto, events=events)[0] == 502
            assert sum(isinstance(e, h2.events.InformationalResponseReceived)
                       for e in events) == 5
        assert proc.wait_log("http: proxy error:")

    @pytest.mark.parametrize("proto", ["h1", "h2"])
    def test_gzip_decompressed_when_client_sent_no_accept_encoding(self, gate, proto):
        text = b"line of text\n" * 2000
        _, port, _ = gate(answer(headers=[("Content-Encoding", "GZIP")], body=gzip.compress(text)))
        status, headers, body = fetch(port, proto)
        assert (status, body) == (200, text)
        assert "content-encoding" not in headers and "content-length" not in headers

    @pytest.mark.parametrize("proto", ["h1", "h2"])
    def test_gzip_passed_through_when_client_asked(self, gate, proto):
        packed = gzip.compress(b"abc" * 100)
        _, port, _ = gate(answer(headers=[("Content-Encoding", "gzip")], body=packed))
        status, headers, body = fetch(port, proto, [("Accept-Encoding", "gzip")])
        assert (status, body) == (200, packed)
        assert headers["content-encoding"] == ["gzip"]
        assert headers["content-length"] == [str(len(packed))]

    @pytest.mark.parametrize("proto", ["h1", "h2"])
    @pytest.mark.parametrize("declared", [True, False])
    def test_trailers(self, gate, proto, declared):
        head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
        if declared:
            head += b"Trailer: X-Sum\r\n"
        _, port, _ = gate(reply(head + b"\r\n5\r\nhello\r\n0\r\nX-Sum: 42\r\n\r\n"))
        if proto == "h1":
            raw = h1_exchange(port, gate_get("Connection: close\r\nTE: trailers\r\n"))[3]
            head, body = raw.decode("latin-1").split("\r\n\r\n", 1)
            assert ("Trailer: X-Sum" in head) == declared
            assert "hello" in body and "X-Sum: 42" in body.split("hello", 1)[1]
        else:
            events = []
            _, _, data, _ = h2_exchange(port, h2_head(port, extra=[("te", "trailers")]),
                                        events=events)
            trailers = [e for e in events if isinstance(e, h2.events.TrailersReceived)]
            assert trailers and (b"x-sum", b"42") in trailers[0].headers
            assert data == b"hello"

    @pytest.mark.parametrize("proto", ["h1", "h2"])
    def test_hop_by_hop_answer_headers_removed(self, gate, proto):
        _, port, _ = gate(answer(headers=[("Connection", "X-Private"), ("X-Private", "1"),
                                          ("Keep-Alive", "timeout=5"), ("X-Public", "2")]))
        headers = fetch(port, proto)[1]
        assert "x-private" not in headers and "keep-alive" not in headers and "x-public" in headers

    @pytest.mark.parametrize("proto", ["h1", "h2"])
    def test_upstream_closing_mid_body_ends_the_answer_as_broken(self, gate, proto):
        _, port, proc = gate(reply(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial",
                                   close=True))
        if proto == "h1":
            # The connection closes: the client sees an answer cut short.
            raw = h1_exchange(port, gate_get())[3]
            assert raw.startswith(b"HTTP/1.1 200") and raw.endswith(b"partial")
        else:
            assert h2_exchange(port, h2_head(port))[3] == 2  # INTERNAL_ERROR
        assert proc.wait_log("read error during body copy")

    def test_nothing_on_port_3000_gives_502(self, workdir, start):
        with socket.create_server(("127.0.0.1", 3000)) as taken:
            port = free_port()
            write_config(workdir, gates_yaml({"web": port}))
            proc = start(workdir, wait_ports=[port])
            taken.close()  # the backend has already failed to listen
            for proto in ("--http2", "--http1.1"):
                out = curl(port, proto, "-o", "/dev/null", "-w", "%{http_code}")
                assert out.stdout == b"502"
            deadline = time.monotonic() + TIMEOUT
            while proc.stderr().count("http: proxy error:") < 2 and time.monotonic() < deadline:
                time.sleep(0.02)
            assert proc.stderr().count("http: proxy error:") == 2

