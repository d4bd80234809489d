#!/usr/bin/python3
"""Resident memory per idle TLS connection of a gate.

Starts gate_probe in a temporary working directory, opens and holds N TLS
connections to it (each after one request, so every layer has been through
its buffers once), and prints how much the server's resident set (VmRSS)
grew, per connection. HTTP/1.1 and HTTP/2 are measured separately, each
against a fresh server.

  bench/idle_memory.py [-n 5000] [--protocol h1|h2|both] [--build build/release]
                       [--no-request]
"""
import argparse
import concurrent.futures
import os
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def raise_nofile(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(soft, min(hard, need)) if hard != resource.RLIM_INFINITY else max(soft, need)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return want


def vm_rss(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"port {port} did not open")


def client_context(alpn):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    return ctx


def read_until(sock, done):
    data = b""
    while not done(data):
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        data += chunk
    return data


def open_h1(ctx, port, request):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30),
                        server_hostname="localhost")
    if request:
        s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        head = read_until(s, lambda d: b"\r\n\r\n" in d)
        length = 0
        for line in head.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        body = head.split(b"\r\n\r\n", 1)[1]
        if len(body) < length:
            read_until(s, lambda d: len(body) + len(d) >= length)
    return s


def open_h2(ctx, port, request):
    import h2.connection
    import h2.events
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30),
                        server_hostname="localhost")
    conn = h2.connection.H2Connection()
    conn.initiate_connection()
    if request:
        conn.send_headers(1, [(":method", "GET"), (":path", "/"), (":scheme", "https"),
                              (":authority", "localhost")], end_stream=True)
    s.sendall(conn.data_to_send())
    ended = not request
    settings_acked = not request
    while not (ended and settings_acked):
        data = s.recv(65536)
        if not data:
            raise RuntimeError("connection closed")
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.StreamEnded):
                ended = True
            elif isinstance(event, h2.events.SettingsAcknowledged):
                settings_acked = True
            elif isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        s.sendall(conn.data_to_send())
    return s, conn


def write_certs(work):
    """The working directory's certs/: a throwaway ECDSA P-256 pair for
    localhost."""
    certs = work / "certs"
    certs.mkdir()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-keyout", str(certs / "ssl.key"),
                    "-out", str(certs / "ssl.crt")], check=True, capture_output=True)


def measure(binary, protocol, count, request, settle):
    work = Path(tempfile.mkdtemp(prefix="idle_memory."))
    try:
        write_certs(work)
        port = free_port()
        limit = raise_nofile(2 * count + 1000)
        server = subprocess.Popen([str(binary), "bench", str(port)], cwd=work,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=open(work / "stderr.log", "wb"))
        try:
            wait_port(port)
            ctx = client_context("h2" if protocol == "h2" else "http/1.1")
            opener = open_h2 if protocol == "h2" else open_h1
            held = []
            # Warm up: the loops' first connections allocate state that stays.
            with concurrent.futures.ThreadPoolExecutor(16) as pool:
                held += pool.map(lambda _: opener(ctx, port, request), range(200))
            time.sleep(settle)
            before = vm_rss(server.pid)
            with concurrent.futures.ThreadPoolExecutor(16) as pool:
                fresh = list(pool.map(lambda _: opener(ctx, port, request), range(count)))
            time.sleep(settle)
            after = vm_rss(server.pid)
            if server.poll() is not None:
                raise RuntimeError("server ended: " + (work / "stderr.log").read_text())
            # A server that closed the connections would look cheap.
            open_fds = len(os.listdir(f"/proc/{server.pid}/fd"))
            if open_fds < len(held) + len(fresh):
                raise RuntimeError(f"server holds only {open_fds} descriptors for "
                                   f"{len(held) + len(fresh)} connections")
            for item in held + fresh:
                (item[0] if isinstance(item, tuple) else item).close()
            return before, after, limit
        finally:
            server.terminate()
            server.wait(timeout=10)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", "--connections", type=int, default=5000)
    parser.add_argument("--protocol", choices=["h1", "h2", "both"], default="both")
    parser.add_argument("--build", default=os.environ.get("TLSGATE_BUILD", "build/release"))
    parser.add_argument("--no-request", action="store_true",
                        help="hold the connections right after the handshake")
    parser.add_argument("--settle", type=float, default=1.0, help="seconds before each reading")
    args = parser.parse_args()
    build = Path(args.build)
    binary = (build if build.is_absolute() else ROOT / build) / "gate_probe"
    if not binary.exists():
        sys.exit(f"{binary} not built")
    protocols = ["h1", "h2"] if args.protocol == "both" else [args.protocol]
    for protocol in protocols:
        before, after, limit = measure(binary, protocol, args.connections,
                                       not args.no_request, args.settle)
        per = (after - before) / args.connections
        print(f"{protocol}: {args.connections} idle connections: VmRSS {before / 1024:.0f} KiB"
              f" -> {after / 1024:.0f} KiB, {per:.0f} bytes ({per / 1024:.1f} KiB) per connection"
              f" (RLIMIT_NOFILE {limit})")


if __name__ == "__main__":
    main()
