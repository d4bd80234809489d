"""The test backend on port 3000, with curl and raw sockets."""
import re
import socket
import subprocess

import pytest

BODY = b"HELLOWWWW\n"
DATE = re.compile(r"^[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT$")


@pytest.fixture
def backend(start, workdir):
    return start(workdir, wait_ports=[3000])


class Conn:
    """A raw client connection that reads whole answers."""

    def __init__(self, host="127.0.0.1"):
        self.sock = socket.create_connection((host, 3000), timeout=5)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def closed(self):
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def answer(self, head_request=False):
        """(status, headers as a lower-case dict of lists, body)"""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            headers.setdefault(name.lower(), []).append(value.strip())
        length = 0 if head_request else int(headers.get("content-length", ["0"])[0])
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return status, headers, body

    def close(self):
        self.sock.close()


def one(request, head_request=False):
    c = Conn()
    c.send(request)
    answer = c.answer(head_request)
    c.close()
    return answer


def req(method, target, extra=b"", body=b""):
    return (method.encode() + b" " + target + b" HTTP/1.1\r\nHost: localhost:3000\r\n" + extra +
            b"\r\n" + body)


@pytest.mark.parametrize("method,body", [
    ("GET", b""), ("POST", b""), ("POST", b"some body"), ("PUT", b"x"), ("DELETE", b""),
])
def test_ordinary_requests_get_hello(backend, method, body):
    extra = b"Content-Length: %d\r\n" % len(body) if body else b""
    status, headers, got = one(req(method, b"/any/clean/path", extra, body))
    assert status == 200
    assert got == BODY
    assert headers["content-type"] == ["text/plain; charset=utf-8"]
    assert headers["content-length"] == ["10"]
    assert DATE.match(headers["date"][0])


def test_head_has_the_headers_and_no_body(backend):
    c = Conn()
    c.send(req("HEAD", b"/") + req("GET", b"/"))
    status, headers, body = c.answer(head_request=True)
    assert (status, body) == (200, b"")
    assert headers["content-length"] == ["10"]
    assert headers["content-type"] == ["text/plain; charset=utf-8"]
    # No stray body bytes: the next answer follows at once.
    assert c.answer()[2] == BODY
    c.close()


def test_curl_sees_the_answer_and_reuses_the_connection(backend):
    r = subprocess.run(["curl", "-sv", "http://127.0.0.1:3000/", "http://127.0.0.1:3000/a/"],
                       capture_output=True, timeout=20)
    assert r.returncode == 0
    assert r.stdout == BODY + BODY
    err = r.stderr.decode()
    assert "< HTTP/1.1 200 OK" in err
    assert re.search(r"Re-using existing connection|Reusing existing", err), err


@pytest.mark.parametrize("method,target,location", [
    ("GET", b"/a//b?x=1&y=2", "/a/b?x=1&y=2"),
    ("GET", b"//", "/"),
    ("GET", b"/a/./b/../c/", "/a/c/"),
    ("GET", b"/a/../", "/"),
    ("GET", b"/a/.?", "/a"),
    ("GET", b"/x//y?q=<'\">&", "/x/y?q=<'\">&"),
    ("GET", b"/\xc3\xa9//", "/%C3%A9/"),
    ("HEAD", b"/a//b", "/a/b"),
    ("POST", b"/a//b?q", "/a/b?q"),
])
def test_unclean_paths_are_redirected(backend, method, target, location):
    status, headers, body = one(req(method, target), head_request=method == "HEAD")
    assert status == 301
    assert headers["location"] == [location]
    if method in ("GET", "HEAD"):
        assert headers["content-type"] == ["text/html; charset=utf-8"]
    else:
        assert "content-type" not in headers
    if method == "GET":
        href = (location.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
                .replace('"', "&#34;").replace("'", "&#39;"))
        assert body == ('<a href="%s">Moved Permanently</a>.\n\n' % href).encode()
    else:
        assert body == b""


def test_any_host_is_served(backend):
    for host in (b"example.com", b"example.com:8080", b"[::1]:3000", b"127.0.0.1"):
        status, _, body = one(b"GET / HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
        assert (status, body) == (200, BODY), host


def test_options_asterisk_is_answered_by_the_server(backend):
    c = Conn()
    c.send(b"OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody" + req("GET", b"/"))
    status, headers, body = c.answer()
    assert (status, body) == (200, b"")
    assert headers["content-length"] == ["0"]
    assert "content-type" not in headers
    assert c.answer()[2] == BODY  # the body was dropped, the connection lives on
    c.close()


@pytest.mark.parametrize("version,close_header", [(b"1.1", ["close"]), (b"1.0", None)])
def test_other_methods_with_asterisk_get_400(backend, version, close_header):
    c = Conn()
    c.send(b"GET * HTTP/" + version + b"\r\nHost: a\r\n\r\n")
    status, headers, body = c.answer()
    assert (status, body) == (400, b"")
    assert headers["content-length"] == ["0"]
    assert headers.get("connection") == close_header
    assert c.closed()
    c.close()


def test_http10_is_answered_then_closed(backend):
    c = Conn()
    c.send(b"GET / HTTP/1.0\r\n\r\n")
    status, headers, body = c.answer()
    assert (status, body) == (200, BODY)
    assert c.closed()
    c.close()
    c = Conn()
    c.send(b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
    status, headers, _ = c.answer()
    assert headers["connection"] == ["keep-alive"]
    c.send(b"GET / HTTP/1.0\r\n\r\n")
    assert c.answer()[2] == BODY
    c.close()


def test_pipelined_requests_are_answered_in_order(backend):
    c = Conn()
    c.send(req("GET", b"/") + req("GET", b"//x") + req("HEAD", b"/") +
           req("POST", b"/", b"Transfer-Encoding: chunked\r\n", b"3\r\nabc\r\n0\r\n\r\n") +
           req("GET", b"/last", b"Connection: close\r\n"))
    assert c.answer()[0] == 200
    assert c.answer()[1]["location"] == ["/x"]
    assert c.answer(head_request=True)[2] == b""
    assert c.answer()[2] == BODY
    status, headers, body = c.answer()
    assert (status, body, headers["connection"]) == (200, BODY, ["close"])
    assert c.closed()
    c.close()


def refusal(status_line, body=None):
    return (b"HTTP/1.1 " + status_line + b"\r\nContent-Type: text/plain; charset=utf-8\r\n"
            b"Connection: close\r\n\r\n" + (status_line if body is None else body))


REFUSALS = {
    "missing Host": (b"GET / HTTP/1.1\r\n\r\n",
                     refusal(b"400 Bad Request: missing required Host header")),
    "malformed Host": (b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
                       refusal(b"400 Bad Request: malformed Host header")),
    "broken version": (b"GET / HTTP/1.2.3\r\nHost: a\r\n\r\n", refusal(b"400 Bad Request")),
    "HTTP/2.0": (b"GET / HTTP/2.0\r\nHost: a\r\n\r\n",
                 refusal(b"505 HTTP Version Not Supported: unsupported protocol version")),
    "gzip coding": (b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
                    refusal(b"501 Not Implemented", b"Unsupported transfer encoding")),
    "length and chunked": (b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n"
                           b"Transfer-Encoding: chunked\r\n\r\n", refusal(b"400 Bad Request")),
    "NUL in a value": (b"GET / HTTP/1.1\r\nHost: a\r\nX: a\x00b\r\n\r\n",
                       refusal(b"400 Bad Request")),
    "head too large": (b"GET / HTTP/1.1\r\nHost: a\r\nX: " + b"a" * (1048576 + 4096) +
                       b"\r\n\r\n", refusal(b"431 Request Header Fields Too Large")),
}


@pytest.mark.parametrize("name", list(REFUSALS))
def test_malformed_requests_are_refused_and_closed(backend, name):
    request_bytes, answer = REFUSALS[name]
    c = Conn()
    c.send(request_bytes + req("GET", b"/"))
    got = b""
    while True:
        try:
            chunk = c.sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        got += chunk
    c.close()
    assert got == answer


def test_bad_input_leaves_other_connections_served(backend):
    idle = Conn()
    idle.send(b"GET / HTTP/1.1\r\nHost: a\r\n")  # a head that never ends
    for junk in (b"\x16\x03\x01\x00\xa5\x01", b"\r\n" * 10 + b"GARBAGE\r\n\r\n",
                 b"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nab"):
        c = Conn()
        c.send(junk)
        c.sock.shutdown(socket.SHUT_WR)
        c.sock.recv(65536)
        c.close()
    status, _, body = one(req("GET", b"/"))
    assert (status, body) == (200, BODY)
    idle.close()


def test_ipv6_loopback_is_served(backend):
    try:
        c = Conn("::1")
    except OSError:
        pytest.skip("no IPv6 loopback here")
    c.send(req("GET", b"/"))
    assert c.answer()[2] == BODY
    c.close()
