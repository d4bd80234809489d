"""The scripted HTTP/1.1 upstream the end-to-end tests put in place of the
built-in backend (on port 3000, bound before the executable starts, so the
backend fails to listen) or behind a test program."""
import socket
import threading

TIMEOUT = 10


class UpstreamRequest:
    def __init__(self, line, headers, body, trailers, conn_id):
        self.line = line
        self.method, self.target, self.version = line.split(" ", 2)
        self.headers = headers
        self.body = body
        self.trailers = trailers
        self.conn_id = conn_id

    def values(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def value(self, name):
        vs = self.values(name)
        return vs[0] if vs else None


def read_fields(f):
    fields = []
    while True:
        h = f.readline(65537)
        if h in (b"\r\n", b"\n", b""):
            return fields
        name, _, value = h.decode("latin-1").partition(":")
        fields.append((name, value.strip()))


def read_request(f, conn_id, read_body=True):
    """The next request on the connection read through f, None at its end.
    Without read_body the body is left unread."""
    line = f.readline(65537)
    while line in (b"\r\n", b"\n"):
        line = f.readline(65537)
    if not line:
        return None
    req = UpstreamRequest(line.decode("latin-1").rstrip("\r\n"), read_fields(f), b"", [],
                          conn_id)
    if not read_body:
        return req
    if any(v.lower() == "chunked" for v in req.values("Transfer-Encoding")):
        body = b""
        while True:
            size = int(f.readline().split(b";")[0], 16)
            if size == 0:
                break
            body += f.read(size)
            f.readline()
        req.trailers = read_fields(f)
        req.body = body
    elif req.value("Content-Length") and req.value("Expect") is None:
        req.body = f.read(int(req.value("Content-Length")))
    return req


class Upstream:
    """A scripted HTTP/1.1 upstream that records what it receives.

    respond(req, sock, f) writes the answer to each request; returning False
    closes the connection. read_body=False leaves request bodies unread (an
    upstream that answers before taking the body). raw(conn) instead takes
    each whole connection as it comes, for upstreams that do not speak HTTP
    in turn. dual_stack listens on [::] for IPv4 and IPv6 alike."""

    def __init__(self, respond=None, port=0, read_body=True, raw=None, dual_stack=False):
        self.respond = respond
        self.read_body = read_body
        self.raw = raw
        if dual_stack and socket.has_ipv6:
            self.listener = socket.create_server(("::", port), family=socket.AF_INET6,
                                                 dualstack_ipv6=True)
        else:
            self.listener = socket.create_server(("127.0.0.1", port))
        self.port = self.listener.getsockname()[1]
        self.requests = []
        self.connections = 0
        self.closed_connections = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                conn_id = self.connections
            threading.Thread(target=self._serve, args=(conn, conn_id), daemon=True).start()

    def _serve(self, conn, conn_id):
        conn.settimeout(TIMEOUT)
        f = conn.makefile("rb")
        try:
            if self.raw:
                self.raw(conn)
                return
            while True:
                req = read_request(f, conn_id, self.read_body)
                if req is None:
                    break
                with self.lock:
                    self.requests.append(req)
                if self.respond(req, conn, f) is False:
                    break
        except OSError:
            pass
        finally:
            with self.lock:
                self.closed_connections += 1
            f.close()
            conn.close()

    def last(self):
        with self.lock:
            return self.requests[-1]

    def lines(self):
        with self.lock:
            return [r.line for r in self.requests]

    def close(self):
        # shutdown wakes the accepting thread; close alone would leave the
        # port bound until its accept returned.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


def answer(status=200, headers=(), body=b"ok"):
    """A respond function sending one fixed answer with a Content-Length."""
    def respond(req, sock, f):
        head = f"HTTP/1.1 {status} X\r\nContent-Length: {len(body)}\r\n"
        head += "".join(f"{n}: {v}\r\n" for n, v in headers)
        sock.sendall(head.encode() + b"\r\n" + body)
    return respond


def reply(raw, close=False):
    """A respond function sending the same bytes to every request; close
    ends the connection after them."""
    def respond(req, sock, f):
        sock.sendall(raw)
        return not close
    return respond
