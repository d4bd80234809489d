#!/usr/bin/python3
"""Instructions per request of tlsgate builds, counted by callgrind: the A/B
instrument that machine noise does not move.

For each build given (alternating A B A B ... for --rounds), starts the
separate nginx upstream of scripts/bench, runs the build under
`valgrind --tool=callgrind` on 127.0.0.1:8443 with the bench certificate,
warms it up, zeroes the counters, sends a fixed count of requests with
h2load and dumps: instructions per request is the dump's total over the
count. Prints one line per run and the per-build medians with the ratio of
each build to the first. peer:NAME in place of a build runs one of
scripts/bench's peers the same way, with one worker. With --annotate, keeps the dumps and prints the
top functions of the last run of each build.

Run it inside a private network namespace as scripts/bench does, e.g.
  unshare -n sh -c 'ip link set lo up && bench/ir_per_request.py --workload h2 A B'
"""
import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peers  # noqa: E402
import procs  # noqa: E402
import run as bench  # noqa: E402

PORT = 8443


# name: (clients, streams per client, HTTP/1.1, path). The stream_ ones fetch
# the upstream's 1 MiB answer, so their figure is instructions per MiB.
WORKLOADS = {"h2": (16, 10, False, "/"), "h1": (16, 1, True, "/"),
             "stream_h2": (16, 1, False, "/1m"), "stream_h1": (16, 1, True, "/1m")}


def h2load(workload, requests, cpus):
    clients, streams, h1, path = WORKLOADS[workload]
    argv = ["taskset", "-c", cpus, "h2load", "-c", str(clients), "-m", str(streams),
            "-t", "1", "-n", str(requests), f"--connect-to=127.0.0.1:{PORT}",
            "--tls13-ciphers=TLS_AES_128_GCM_SHA256"]
    if h1:
        argv.append("--h1")
    argv.append(f"https://localhost:{PORT}{path}")
    out = subprocess.run(argv, capture_output=True, timeout=600, stdin=subprocess.DEVNULL)
    text = out.stdout.decode(errors="replace")
    done = bench.workloads.parse_h2load(text)
    if done["s2xx"] < requests * 0.99:
        raise SystemExit(f"h2load: only {done['s2xx']} of {requests} answered 2xx:\n{text}")
    return done["s2xx"]


def total_ir(path):
    """The dump's total (its "summary:" line is written before the counting ends)."""
    for line in reversed(Path(path).read_text(errors="replace").splitlines()):
        if line.startswith("totals:"):
            return int(line.split()[1])
    # A process killed at the stop leaves its exit dump unfinished; what it
    # counted is in its explicit dump.
    print(f"(no totals in {path.name}: left out)", file=sys.stderr)
    return 0


def proxy_argv(build, d, cert, key):
    """A tlsgate executable, or peer:NAME for one of scripts/bench's peers
    with one worker (a peer's worker processes are traced too)."""
    if build.startswith("peer:"):
        return peers.PEERS[build[5:]](d, 1, PORT, cert, key), True
    return peers.tlsgate(d, Path(build).resolve(), PORT, cert, key), False


def one_run(build, a, scratch, cert, key, tag):
    d = scratch / tag
    argv, children = proxy_argv(build, d, cert, key)
    vg = ["valgrind", "--tool=callgrind", "--instr-atstart=no",
          f"--callgrind-out-file={d}/callgrind.out.%p"]
    if children:
        vg.append("--trace-children=yes")
    procs.wait_port_free(PORT)
    p = procs.Pinned(tag, [*vg, *argv], bench.parse_cpus(a.proxy_cpus), d, d / "stdout.log")

    def instrument(state):
        for pid in procs.tree(p.pid):
            argv = ["-d"] if state == "dump" else ["-i", state]
            subprocess.run(["callgrind_control", *argv, str(pid)], capture_output=True,
                           timeout=60)

    try:
        if not procs.wait_port(PORT, timeout=60):
            raise SystemExit(f"{build} did not listen under valgrind: {p.log_tail()}")
        time.sleep(1.0)
        p.remember_tree()
        h2load(a.workload, a.warmup, a.load_cpus)
        instrument("on")
        done = h2load(a.workload, a.requests, a.load_cpus)
        instrument("off")
        # Dumped now: a peer's worker may be killed, not ended, by the stop.
        instrument("dump")
    finally:
        p.stop(timeout=30)
    time.sleep(1.0)
    # Every counted instruction is in exactly one part: the explicit dump
    # holds the counted requests, the one at exit what ran after (nothing,
    # with the instrumentation off).
    dumps = sorted(d.glob("callgrind.out.*"))
    ir = sum(total_ir(f) for f in dumps)
    return ir / done, max(dumps, key=total_ir)


def report(label, unit, builds, results, dumps, lines):
    """Prints each build's median count per unit against the first build's
    and, given the last dump of each build, the top lines of its exclusive
    profile."""
    base = statistics.median(results[builds[0]])
    for b in builds:
        med = statistics.median(results[b])
        print(f"{label} {b}: median {med:,.0f} instructions/{unit}, "
              f"{med / base:.3f}x of the first")
    for b in builds if dumps else ():
        text = subprocess.run(["callgrind_annotate", "--inclusive=no", str(dumps[b])],
                              capture_output=True, timeout=120).stdout.decode(errors="replace")
        print(f"== {b} (exclusive)\n" + "\n".join(text.splitlines()[:lines]))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs="+",
                    help="tlsgate executables to compare, or peer:nghttpx, peer:haproxy ...")
    ap.add_argument("--workload", choices=sorted(WORKLOADS), default="h2",
                    help="stream_h2 and stream_h1 fetch 1 MiB answers (pass a smaller "
                    "--requests and --warmup, e.g. 200 and 50)")
    ap.add_argument("--requests", type=int, default=5000)
    ap.add_argument("--warmup", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--proxy-cpus", default="13,14")
    ap.add_argument("--upstream-cpus", default="12")
    ap.add_argument("--load-cpus", default="11")
    ap.add_argument("--annotate", action="store_true")
    a = ap.parse_args()
    scratch, cert, key, upstream = bench.scratch_with_upstream("tlsgate-ir-", a.upstream_cpus)
    results = {b: [] for b in a.builds}
    last = {}
    try:
        if not procs.wait_port(peers.UPSTREAM_PORT):
            raise SystemExit("upstream nginx did not listen")
        upstream.remember_tree()
        for r in range(a.rounds):
            for i, b in enumerate(a.builds):
                ir, out = one_run(b, a, scratch, cert, key, f"b{i}-r{r}")
                results[b].append(ir)
                last[b] = out
                print(f"{a.workload} round {r + 1} {b}: {ir:,.0f} instructions/request",
                      flush=True)
        report(a.workload, "request", a.builds, results, last if a.annotate else None, 60)
    finally:
        upstream.stop()
        if not a.annotate:
            subprocess.run(["rm", "-rf", str(scratch)])
        else:
            print(f"dumps kept in {scratch}")


if __name__ == "__main__":
    os.environ.setdefault("TMPDIR", "/tmp")
    main()
