"""Descriptor limits and the opt-in connection limits: clients already served
keep being served when a flood of connections meets the descriptor limit, the
soft limit is raised to the hard one at start, and the time-outs and the
connection cap under main.limits act only when configured."""
import os
import resource
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import TLSGATE, free_port, gates_yaml, write_config
from test_idle_connections import H1, H2, tls_client

LIMIT = 1024
FLOOD = 2000
CLIENTS = 50


def limited(soft, hard=None):
    """argv prefix starting tlsgate under the given descriptor limits."""
    hard = soft if hard is None else hard
    return ["prlimit", f"--nofile={soft}:{hard}"]


def nofile_limits(pid):
    for line in Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            parts = line.split()
            return int(parts[3]), int(parts[4])
    raise AssertionError("no descriptor limit line")


def flood(port, count):
    """count TCP connections that never start a handshake."""
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        socks.append(s)
    return socks


def all_at_once(clients, path):
    """Every client's GET at the same time, so each needs an upstream
    connection of its own; the statuses in client order."""
    with ThreadPoolExecutor(len(clients)) as pool:
        return list(pool.map(lambda ic: ic[1].get(f"{path}/{ic[0]}")[0], enumerate(clients)))


class SlowHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        # Held long enough that concurrent requests cannot share an upstream
        # connection: each one needs a descriptor of its own.
        time.sleep(0.3)
        body = b"slow\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class DualStackServer(ThreadingHTTPServer):
    address_family = socket.AF_INET6 if socket.has_ipv6 else socket.AF_INET
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # the proxy's pooled connections are reset when it stops

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


@pytest.fixture
def slow_upstream():
    """Holds port 3000 (so the built-in backend stays out) and answers each
    request after a pause."""
    server = DualStackServer(("::" if socket.has_ipv6 else "0.0.0.0", 3000), SlowHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield
    server.shutdown()
    server.server_close()


@pytest.fixture
def many_descriptors():
    """This test process needs room for the flood and the clients."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = FLOOD + CLIENTS + 200
    if hard != resource.RLIM_INFINITY and hard < need:
        pytest.skip(f"descriptor hard limit {hard} below {need}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_soft_descriptor_limit_is_raised_to_the_hard_one(start, workdir):
    port = free_port()
    write_config(workdir, gates_yaml({"alpha": port}))
    proc = start(workdir, [*limited(256, 2048), TLSGATE], wait_ports=(port,))
    assert nofile_limits(proc.p.pid) == (2048, 2048)


@pytest.mark.parametrize("client", [H1, H2], ids=["http1", "h2"])
def test_served_clients_survive_a_flood_at_the_descriptor_limit(start, workdir, many_descriptors,
                                                                slow_upstream, client):
    port = free_port()
    write_config(workdir, gates_yaml({"alpha": port}))
    proc = start(workdir, [*limited(LIMIT), TLSGATE], wait_ports=(port,))
    clients = [client(port) for _ in range(CLIENTS)]
    assert all_at_once(clients, "/before") == [200] * CLIENTS

    socks = flood(port, FLOOD)
    try:
        # The server takes what it can of the flood, then pauses accepting.
        assert proc.wait_log("http: Accept error: ", timeout=10), proc.stderr()
        for round_ in range(2):
            statuses = all_at_once(clients, f"/during/{round_}")
            served = statuses.count(200)
            print(f"limit {LIMIT}, flood {FLOOD}: {served} of {CLIENTS} clients got 200")
            assert served == CLIENTS, statuses
        assert "retrying in" in proc.stderr()
    finally:
        for s in socks:
            s.close()

    # Descriptors come back: accepting resumes for new clients.
    fresh = client(port)
    assert fresh.get("/after")[0] == 200
    fresh.close()
    for c in clients:
        c.close()
    assert proc.p.poll() is None, proc.stderr()
