#!/usr/bin/python3
"""System calls per request of one tlsgate build, by kind and by the code
that makes them: the instrument for finding which call site to work on.

Starts the separate nginx upstream of scripts/bench and the build on
127.0.0.1:8443 with the bench certificate, warms it up, then sends a fixed
count of requests with h2load (one thread) twice: once under `perf stat` on
the syscall tracepoints, which gives the exact count of each kind, and once
under `perf record --call-graph dwarf` on the same tracepoints, which gives
each call's stack. A call is put down to the innermost frame of our own code
on its stack (`platform::...`, the loop's run function left out); the
shares of the recorded calls split the counted total. Calls whose stack
shows no such frame (a coroutine resumed by the reactor often has none that
unwinding sees) are listed as "(reactor or coroutine)". perf drops some
records under load, so the split is a share, not a count.

Run it inside a private network namespace as scripts/bench does, e.g.
  unshare -n sh -c 'ip link set lo up && bench/syscall_sites.py build/release/tlsgate'
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peers  # noqa: E402
import procs  # noqa: E402
import run as bench  # noqa: E402

PORT = 8443
KINDS = ("epoll_ctl", "epoll_wait", "recvfrom", "sendmsg", "sendto", "read", "write", "readv",
         "writev", "ioctl", "futex", "setsockopt", "connect", "socket", "close", "timerfd_settime")
UNKNOWN = "(reactor or coroutine)"
OWN_FRAME = re.compile(r"(platform::[\w:]+(?:\(anonymous namespace\)::)?[\w:]*)")


def h2load(a, requests):
    argv = ["taskset", "-c", a.load_cpus, "h2load", "-c", str(a.clients), "-m",
            str(a.streams if a.workload == "h2" else 1), "-t", "1", "-n", str(requests),
            f"--connect-to=127.0.0.1:{PORT}", "--tls13-ciphers=TLS_AES_128_GCM_SHA256"]
    if a.workload == "h1":
        argv.append("--h1")
    argv.append(f"https://localhost:{PORT}/")
    out = subprocess.run(argv, capture_output=True, timeout=600, stdin=subprocess.DEVNULL)
    done = bench.workloads.parse_h2load(out.stdout.decode(errors="replace"))
    if done["s2xx"] < requests * 0.99:
        raise SystemExit(f"h2load: only {done['s2xx']} of {requests} answered 2xx")
    return done["s2xx"]


def under_perf(perf_argv, a, requests):
    """Runs the counted requests with perf attached; returns the 2xx count."""
    perf = subprocess.Popen(perf_argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)  # perf attaches before the first request
        return h2load(a, requests)
    finally:
        perf.send_signal(2)
        perf.wait(timeout=300)


def events():
    return [x for k in KINDS for x in ("-e", f"syscalls:sys_enter_{k}")]


def counted(path):
    totals = {}
    for line in Path(path).read_text().splitlines():
        fields = line.split(",")
        if len(fields) > 2 and "sys_enter_" in fields[2] and fields[0].isdigit():
            totals[fields[2].split("sys_enter_")[1]] = int(fields[0])
    return totals


def site(frames):
    for frame in frames:
        m = OWN_FRAME.search(frame)
        if m and "platform::task::Executor" not in frame:
            return m.group(1)
    return UNKNOWN


def recorded(path):
    """Recorded calls by (kind, call site)."""
    text = subprocess.run(["perf", "script", "-i", str(path), "-F", "event,ip,sym"],
                          capture_output=True, timeout=1800).stdout.decode(errors="replace")
    out = collections.Counter()
    for block in text.split("\n\n"):
        lines = [x.strip() for x in block.splitlines() if x.strip()]
        if not lines:
            continue
        m = re.search(r"sys_enter_(\w+)", lines[0])
        if m:
            out[(m.group(1), site(lines[1:]))] += 1
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", help="tlsgate executable")
    ap.add_argument("--workload", choices=["h2", "h1"], default="h2")
    ap.add_argument("--requests", type=int, default=20000)
    ap.add_argument("--warmup", type=int, default=2000)
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--streams", type=int, default=10, help="per h2 connection")
    ap.add_argument("--proxy-cpus", default="13,14")
    ap.add_argument("--upstream-cpus", default="12")
    ap.add_argument("--load-cpus", default="11")
    ap.add_argument("--min-share", type=float, default=0.01,
                    help="call sites below this share of their kind are left out")
    a = ap.parse_args()
    scratch, cert, key, upstream = bench.scratch_with_upstream("tlsgate-sys-", a.upstream_cpus)
    gate = None
    try:
        if not procs.wait_port(peers.UPSTREAM_PORT):
            raise SystemExit("upstream nginx did not listen")
        upstream.remember_tree()
        d = scratch / "gate"
        procs.wait_port_free(PORT)
        gate = procs.Pinned("tlsgate", peers.tlsgate(d, Path(a.build).resolve(), PORT, cert, key),
                            bench.parse_cpus(a.proxy_cpus), d, d / "stdout.log")
        if not procs.wait_port(PORT):
            raise SystemExit(f"{a.build} did not listen: {gate.log_tail()}")
        h2load(a, a.warmup)
        pid = str(gate.pid)
        stat = scratch / "stat.csv"
        done = under_perf(["perf", "stat", "-x,", "-o", str(stat), *events(), "-p", pid], a,
                          a.requests)
        totals = {k: n / done for k, n in counted(stat).items() if n}
        data = scratch / "perf.data"
        under_perf(["perf", "record", "-q", *events(), "--call-graph", "dwarf,16384", "-p", pid,
                    "-o", str(data)], a, a.requests)
        sites = recorded(data)
    finally:
        if gate:
            gate.stop()
        upstream.stop()
    subprocess.run(["rm", "-rf", str(scratch)])
    per_kind = collections.Counter()
    for (kind, _), n in sites.items():
        per_kind[kind] += n
    print(f"{a.workload}, {a.clients} clients"
          + (f" x {a.streams} streams" if a.workload == "h2" else "")
          + f", {done} requests: {sum(totals.values()):.2f} system calls per request")
    if not sites:
        print("(perf recorded no stacks: the split by call site is missing; run again)")
    for kind, per_request in sorted(totals.items(), key=lambda x: -x[1]):
        if per_request < 0.005:
            continue
        print(f"{kind:16} {per_request:6.3f}")
        for (k, where), n in sorted(sites.items(), key=lambda x: -x[1]):
            share = n / per_kind[kind] if k == kind else 0
            if share >= a.min_share:
                print(f"    {per_request * share:6.3f}  {share:6.1%}  {where}")


if __name__ == "__main__":
    os.environ.setdefault("TMPDIR", "/tmp")
    main()
