#!/usr/bin/python3
"""Where a quiet connection's heap bytes go: the live heap of gate_probe by
allocation site, per idle connection.

Starts gate_probe under heaptrack, opens N connections as idle_memory.py
does (one request each unless --no-request), waits for the quiet sweep,
then kills the server so that everything still allocated shows as leaked,
and prints heaptrack's leak list divided by N (sites over --min bytes per
connection). A second, empty run (no connections) gives the baseline the
sites are measured against. Heap only: kernel socket buffers and the pages
of mmap'd blocks are not in it; idle_memory.py counts those.

  bench/idle_heap.py [-n 300] [--protocol h2|h1] [--build build/release]
                     [--no-request] [--env NAME=VALUE]
"""
import argparse
import concurrent.futures
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import idle_memory  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]


def children(pid):
    out = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                out.append(int(entry.name))
    return out


def run(binary, protocol, count, request, env):
    work = Path(tempfile.mkdtemp(prefix="idle_heap."))
    try:
        idle_memory.write_certs(work)
        port = idle_memory.free_port()
        idle_memory.raise_nofile(2 * count + 1000)
        out = work / "heap"
        tracer = subprocess.Popen(["heaptrack", "-o", str(out), str(binary), "bench", str(port)],
                                  cwd=work, env={**os.environ, **env},
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        held = []
        try:
            idle_memory.wait_port(port, timeout=30)
            ctx = idle_memory.client_context("h2" if protocol == "h2" else "http/1.1")
            opener = idle_memory.open_h2 if protocol == "h2" else idle_memory.open_h1
            with concurrent.futures.ThreadPoolExecutor(16) as pool:
                held = list(pool.map(lambda _: opener(ctx, port, request), range(count)))
            time.sleep(3)  # past the quiet sweep
            # Killed with the connections held: what they hold stays allocated.
            family, todo = [], [tracer.pid]
            while todo:
                kids = children(todo.pop())
                family += kids
                todo += kids
            for pid in family:
                if Path(f"/proc/{pid}/exe").resolve() == Path(binary).resolve():
                    os.kill(pid, signal.SIGKILL)
            tracer.wait(timeout=120)
        finally:
            for item in held:
                (item[0] if isinstance(item, tuple) else item).close()
            if tracer.poll() is None:
                tracer.terminate()
                tracer.wait(timeout=30)
        data = next(work.glob("heap*"))
        stacks = work / "stacks.txt"
        subprocess.run(["heaptrack_print", "-f", str(data), "-F", str(stacks),
                        "--flamegraph-cost-type", "leaked", "--print-leaks", "0",
                        "--print-peaks", "0", "--print-allocators", "0",
                        "--print-temporary", "0"],
                       capture_output=True, check=True)
        return stacks.read_text()
    finally:
        shutil.rmtree(work, ignore_errors=True)


# Who holds a block, judged from its whole stack, first match wins.
KINDS = [
    ("HPACK tables (nghttp2_hd_*)", ("nghttp2_hd_",)),
    ("nghttp2 session (nghttp2_session_*)", ("nghttp2_session", "nghttp2_submit",
                                            "sessionmem")),
    ("our HTTP/2 core and exchanges", ("http2::",)),
    # Ahead of the session, whose keys also match the stream's own file
    # (gnutls_stream.cpp): the session row holds the stream object too.
    ("TLS stream blocks (read-ahead, record, send batch)", ("tls::TakeBlock",)),
    ("TLS session (GnuTLS / OpenSSL)", ("gnutls", "SSL_", "ssl3_", "tls_", "CRYPTO_")),
    ("HTTP/1 connection", ("http1::",)),
    ("coroutine frames and handlers (Asio)", ("awaitable", "co_spawn", "aligned_new",
                                              "thread_info_base")),
    ("reactor descriptor state (Asio)", ("descriptor_state", "epoll_reactor")),
    ("socket and stream objects", ("io::", "tls::", "server::", "listener")),
]


def classify(text):
    """Bytes by kind and the heaviest unclassified stacks."""
    kinds, other = {}, {}
    for line in text.splitlines():
        stack, _, cost = line.rpartition(" ")
        if not stack or not cost.isdigit():
            continue
        kind = next((k for k, keys in KINDS if any(key in stack for key in keys)), None)
        if kind:
            kinds[kind] = kinds.get(kind, 0) + int(cost)
        else:
            top = ";".join(stack.split(";")[-3:])
            other[top] = other.get(top, 0) + int(cost)
    return kinds, other


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", "--connections", type=int, default=300)
    parser.add_argument("--protocol", choices=["h1", "h2"], default="h2")
    parser.add_argument("--build", default=os.environ.get("TLSGATE_BUILD", "build/release"))
    parser.add_argument("--no-request", action="store_true")
    parser.add_argument("--env", action="append", default=[], help="NAME=VALUE for the server")
    parser.add_argument("--min", type=float, default=64, help="bytes per connection to list")
    args = parser.parse_args()
    build = Path(args.build)
    binary = (build if build.is_absolute() else ROOT / build) / "gate_probe"
    env = dict(item.split("=", 1) for item in args.env)
    base_kinds, base_other = classify(run(binary, args.protocol, 0, False, env))
    kinds, other = classify(run(binary, args.protocol, args.connections, not args.no_request, env))
    n = args.connections
    total = 0.0
    print(f"{args.protocol}, {'no request' if args.no_request else 'after one request'}, "
          f"{n} connections, live heap per connection:")
    for kind, _ in KINDS:
        per = (kinds.get(kind, 0) - base_kinds.get(kind, 0)) / n
        total += per
        print(f"  {per:8.0f} B  {kind}")
    rest = sorted(((v - base_other.get(k, 0)) / n, k) for k, v in other.items())
    left = sum(per for per, _ in rest)
    total += left
    print(f"  {left:8.0f} B  other; the largest:")
    for per, top in reversed(rest[-6:]):
        if per >= args.min:
            print(f"      {per:6.0f} B  {top[:140]}")
    print(f"  {total:8.0f} B  total heap")


if __name__ == "__main__":
    main()
