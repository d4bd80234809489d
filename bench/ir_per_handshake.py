#!/usr/bin/python3
"""Instructions per full TLS handshake, counted by callgrind: the handshake
row's A/B instrument that machine noise does not move.

The same runs as ir_per_request.py (builds alternating, or peer:NAME with one
worker), but the fixed count is of new connections: each one a full TLS 1.3
handshake without resumption, one GET / with "Connection: close", the answer
read to the end (bench/handshake_count.cpp, the client set up as handshake_load
is). The connections go one after another, so the count is exact.
--cert picks the server's key (ECDSA P-256 or RSA 2048).

Run it inside a private network namespace, e.g.
  unshare -n sh -c 'ip link set lo up && bench/ir_per_handshake.py --cert rsa A B'
"""
import argparse
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import ir_per_request as ir  # noqa: E402
import peers  # noqa: E402
import procs  # noqa: E402
import run as bench  # noqa: E402


def build_driver(out_dir):
    src = Path(__file__).resolve().parent / "handshake_count.cpp"
    exe = out_dir / "handshake_count"
    out_dir.mkdir(parents=True, exist_ok=True)
    if not exe.exists() or exe.stat().st_mtime < src.stat().st_mtime:
        subprocess.run(["g++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-o", str(exe),
                        str(src), "-lssl", "-lcrypto"], check=True, timeout=300)
    return exe


def handshakes(driver, count, cpus):
    out = subprocess.run(["taskset", "-c", cpus, str(driver), str(ir.PORT), str(count),
                          bench.workloads.TLS13_SUITE], capture_output=True, timeout=900,
                         stdin=subprocess.DEVNULL)
    text = out.stdout.decode(errors="replace").strip()
    if out.returncode != 0:
        raise SystemExit(f"handshake_count failed ({out.returncode}): {text}")
    return count, text.split("group=")[-1]


def kick():
    """A bare TCP connection the server accepts and sees closed: it wakes a
    process idle in epoll so valgrind reads the pending callgrind_control."""
    try:
        socket.create_connection(("127.0.0.1", ir.PORT), timeout=5).close()
    except OSError:
        pass


def instrument(p, state):
    argv = ["-d"] if state == "dump" else ["-i", state]
    running = [subprocess.Popen(["callgrind_control", *argv, str(pid)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL) for pid in procs.tree(p.pid)]
    deadline = time.monotonic() + 120
    while any(c.poll() is None for c in running) and time.monotonic() < deadline:
        kick()
        time.sleep(0.2)
    for c in running:
        if c.poll() is None:
            c.kill()
            c.wait()


def one_run(build, a, scratch, cert, key, tag):
    d = scratch / tag
    argv, children = ir.proxy_argv(build, d, cert, key)
    vg = ["valgrind", "--tool=callgrind", "--instr-atstart=no",
          f"--callgrind-out-file={d}/callgrind.out.%p"]
    if children:
        vg.append("--trace-children=yes")
    procs.wait_port_free(ir.PORT)
    p = procs.Pinned(tag, [*vg, *argv], bench.parse_cpus(a.proxy_cpus), d, d / "stdout.log")
    try:
        if not procs.wait_port(ir.PORT, timeout=60):
            raise SystemExit(f"{build} did not listen under valgrind: {p.log_tail()}")
        time.sleep(1.0)
        p.remember_tree()
        handshakes(a.driver, a.warmup, a.load_cpus)
        instrument(p, "on")
        done, group = handshakes(a.driver, a.requests, a.load_cpus)
        instrument(p, "off")
        instrument(p, "dump")
    finally:
        p.stop(timeout=30)
    time.sleep(1.0)
    dumps = sorted(d.glob("callgrind.out.*"))
    total = sum(ir.total_ir(f) for f in dumps)
    return total / done, group, max(dumps, key=ir.total_ir)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs="+", help="tlsgate executables, or peer:nginx ...")
    ap.add_argument("--cert", choices=sorted(bench.KEY_ARGS), default="ecdsa")
    ap.add_argument("--requests", type=int, default=300)
    ap.add_argument("--warmup", type=int, default=30)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--proxy-cpus", default="13,14")
    ap.add_argument("--upstream-cpus", default="12")
    ap.add_argument("--load-cpus", default="11")
    ap.add_argument("--annotate", action="store_true")
    a = ap.parse_args()
    a.driver = build_driver(bench.ROOT / "build" / "bench")
    scratch, _, _, upstream = bench.scratch_with_upstream("tlsgate-irhs-", a.upstream_cpus)
    cert, key = bench.make_cert(scratch / f"cert-{a.cert}", a.cert)
    results = {b: [] for b in a.builds}
    last = {}
    try:
        if not procs.wait_port(peers.UPSTREAM_PORT):
            raise SystemExit("upstream nginx did not listen")
        upstream.remember_tree()
        for r in range(a.rounds):
            for i, b in enumerate(a.builds):
                n, group, out = one_run(b, a, scratch, cert, key, f"b{i}-r{r}")
                results[b].append(n)
                last[b] = out
                print(f"handshake/{a.cert} round {r + 1} {b}: {n:,.0f} instructions/handshake "
                      f"({group})", flush=True)
        ir.report(f"handshake/{a.cert}", "handshake", a.builds, results,
                  last if a.annotate else None, 70)
    finally:
        upstream.stop()
        if not a.annotate:
            subprocess.run(["rm", "-rf", str(scratch)])
        else:
            print(f"dumps kept in {scratch}")


if __name__ == "__main__":
    os.environ.setdefault("TMPDIR", "/tmp")
    main()
