"""Descriptor limits and the opt-in connection limits: clients already served
keep being served when a flood of connections meets the descriptor limit, the
soft limit is raised to the hard one at start, and the time-outs and the
connection cap under main.limits act only when configured."""
import os
import resource
import socket
import ssl
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import h2.errors
import h2.events
import pytest

from conftest import (H1, H2, TLSGATE, Upstream, client_context, free_port, gates_yaml,
                      tls_client, write_config)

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


def slow_answer(req, sock, f):
    # Held long enough that concurrent requests cannot share an upstream
    # connection: each one needs a descriptor of its own.
    time.sleep(0.3)
    sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nslow\n")


@pytest.fixture
def slow_upstream():
    """Holds port 3000 (so the built-in backend stays out) and answers each
    request after a pause."""
    up = Upstream(slow_answer, port=3000, dual_stack=True)
    yield
    up.close()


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
            open_fds = len(os.listdir(f"/proc/{proc.p.pid}/fd"))
            print(f"limit {LIMIT}, flood {FLOOD}: {served} of {CLIENTS} clients got 200"
                  f" ({open_fds} descriptors open)")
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


def limits_yaml(port, **limits):
    text = gates_yaml({"alpha": port})
    if limits:
        text += "  limits:\n" + "".join(f"    {k}: {v}\n" for k, v in limits.items())
    return text


def closed_within(sock, seconds):
    """True when the server ends the connection within `seconds`."""
    sock.settimeout(seconds)
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            if not sock.recv(65536):
                return True
    except (socket.timeout, TimeoutError):
        return False
    except (ConnectionError, ssl.SSLError, OSError):
        return True
    return False


def slow_starts(port):
    """A connection that never starts its handshake, one that stops inside a
    request head, and one quiet after its first answer."""
    silent = socket.create_connection(("127.0.0.1", port), timeout=5)
    partial = tls_client(port, "http/1.1")
    partial.sendall(b"GET / HTTP/1.1\r\nHost: local")
    quiet = H1(port)
    assert quiet.get("/")[0] == 200
    return {"handshake": silent, "head": partial, "idle": quiet.sock}


def test_without_limits_nothing_is_closed_and_limits_are_no_gate(start, workdir):
    port = free_port()
    # A limits section with no values is the same as none.
    write_config(workdir, gates_yaml({"alpha": port}) + "  limits:\n    idle_timeout:\n")
    proc = start(workdir, wait_ports=(port,))
    conns = slow_starts(port)
    time.sleep(1.5)
    for what, sock in conns.items():
        assert not closed_within(sock, 0.1), what
        sock.close()
    starts = [l for l in proc.lines() if "Starting server" in l]
    assert len(starts) == 1 and '"alpha"' in starts[0], proc.stderr()
    assert "timed out" not in proc.stderr()


@pytest.mark.parametrize("key,value,closes", [("handshake_timeout", "300ms", "handshake"),
                                               ("header_timeout", "0.3", "head"),
                                               ("idle_timeout", "300ms", "idle")])
def test_each_time_out_closes_only_its_connections(start, workdir, key, value, closes):
    port = free_port()
    write_config(workdir, limits_yaml(port, **{key: value}))
    proc = start(workdir, wait_ports=(port,))
    conns = slow_starts(port)
    assert closed_within(conns.pop(closes), 3), closes
    for what, sock in conns.items():
        assert not closed_within(sock, 0.2), what
    for sock in conns.values():
        sock.close()
    assert (": handshake timed out" in proc.stderr()) == (closes == "handshake"), proc.stderr()
    # A client that keeps to the limit is served as before.
    client = H1(port)
    for i in range(3):
        assert client.get(f"/{i}")[0] == 200
        time.sleep(0.1)
    client.close()
    assert proc.p.poll() is None, proc.stderr()


def test_h2_idle_time_out_ends_with_goaway_no_error(start, workdir):
    port = free_port()
    write_config(workdir, limits_yaml(port, idle_timeout="300ms"))
    start(workdir, wait_ports=(port,))
    client = H2(port)
    assert client.get("/")[0] == 200
    began = time.monotonic()
    # PINGs are no requests: they do not keep the connection.
    client.conn.ping(b"12345678")
    client.sock.sendall(client.conn.data_to_send())
    client.sock.settimeout(3)
    goaway = None
    while goaway is None:
        data = client.sock.recv(65536)
        assert data, "closed without GOAWAY"
        for event in client.conn.receive_data(data):
            if isinstance(event, h2.events.ConnectionTerminated):
                goaway = event
    assert goaway.error_code == h2.errors.ErrorCodes.NO_ERROR
    assert 0.2 < time.monotonic() - began < 2.5
    assert closed_within(client.sock, 3)
    client.close()


def test_connection_cap_makes_accepting_wait(start, workdir):
    port = free_port()
    write_config(workdir, limits_yaml(port, max_connections=3))
    start(workdir, wait_ports=(port,))
    time.sleep(0.2)  # the port probe's connection is gone
    clients = [H1(port) for _ in range(3)]
    assert [c.get("/")[0] for c in clients] == [200] * 3
    waiting = socket.create_connection(("127.0.0.1", port), timeout=5)
    waiting.settimeout(0.7)
    with pytest.raises((socket.timeout, TimeoutError)):
        client_context().wrap_socket(waiting, server_hostname="localhost")
    waiting.close()
    # A place comes back; the next connection is accepted and served.
    clients.pop().close()
    fourth = H1(port)
    assert fourth.get("/")[0] == 200
    for c in clients + [fourth]:
        c.close()


@pytest.mark.parametrize("key,value", [("idle_timeout", "soon"), ("max_connections", "-1"),
                                       ("handshake_timeout", "5us")])
def test_invalid_limit_ends_the_start_with_status_1(start, workdir, key, value):
    port = free_port()
    write_config(workdir, limits_yaml(port, **{key: value}))
    proc = start(workdir)
    assert proc.wait(10) == 1
    lines = proc.lines()
    assert len(lines) == 1, lines
    assert f'invalid value "{value}" for main.limits.{key}' in lines[0]
