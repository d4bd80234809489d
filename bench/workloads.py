"""The workloads: how each is driven (h2load, handshake_load, idle_client) and
how its tool's output becomes numbers. Parsers are pure functions of text."""
import re
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import procs

HERE = Path(__file__).resolve().parent
# Every client offers this one TLS 1.3 suite, so servers that prefer their
# own order (AES-256 first) do the same bulk cipher work as the rest.
TLS13_SUITE = "TLS_AES_128_GCM_SHA256"
# A run counts only when failures, errors and non-2xx answers stay below this
# share of the requests: a proxy that answers 502 quickly must not win.
MAX_BAD_SHARE = 0.01


@dataclass(frozen=True)
class Metric:
    key: str
    label: str
    higher_is_better: bool
    fmt: str = "{:,.0f}"


REQS = Metric("req_s", "req/s", True)
MBS = Metric("mb_s", "MB/s", True, "{:,.1f}")
P50 = Metric("p50_ms", "p50 ms", False, "{:,.2f}")
P99 = Metric("p99_ms", "p99 ms", False, "{:,.2f}")
IDLE = Metric("bytes_per_conn", "bytes/conn", False)
CPU_US = Metric("cpu_us", "CPU µs/req", False, "{:,.1f}")
USER_US = Metric("user_us", "user µs/req", False, "{:,.1f}")
SYS_US = Metric("sys_us", "kernel µs/req", False, "{:,.1f}")
SYSCALLS = Metric("syscalls", "syscalls/req", False, "{:,.2f}")
ALLOCS = Metric("allocs", "allocations/req", False, "{:,.2f}")
COST = (CPU_US, USER_US, SYS_US, SYSCALLS, ALLOCS)


@dataclass(frozen=True)
class Workload:
    name: str
    title: str
    kind: str  # "h2load", "handshake", "idle" or "cost"
    metrics: tuple
    path: str = "/"
    h1: bool = False
    clients: int = 64
    streams: int = 1
    big: bool = False  # needs the upstream that serves 1 MiB
    after_request: bool = False  # idle: one exchange on each connection first
    cost_divisor: int = 1  # cost: requests are --cost-requests divided by this


WORKLOADS = [
    Workload("h2", "HTTP/2, 64 clients x 10 streams, 10-byte answer", "h2load",
             (REQS, P50, P99), clients=64, streams=10),
    Workload("h1", "HTTP/1.1 over TLS, 64 keep-alive clients, 10-byte answer", "h2load",
             (REQS, P50, P99), h1=True, clients=64),
    Workload("handshake", "new TLS 1.3 connection per request, 64 at once, no resumption",
             "handshake", (REQS, P50, P99)),
    Workload("stream_h2", "1 MiB answer over HTTP/2, 16 clients x 1 stream", "h2load", (MBS, P50, P99),
             path="/1m", clients=16, streams=1, big=True),
    Workload("stream_h1", "1 MiB answer over HTTP/1.1, 16 clients", "h2load", (MBS, P50, P99),
             path="/1m", h1=True, clients=16, big=True),
    Workload("idle_h1", "idle TLS connections after the handshake (ALPN http/1.1)", "idle", (IDLE,),
             h1=True),
    Workload("idle_h2", "idle HTTP/2 sessions (handshake, preface, SETTINGS exchanged)", "idle",
             (IDLE,)),
    Workload("idle_h1_req", "idle HTTP/1.1 keep-alive connections after one GET /", "idle",
             (IDLE,), h1=True, after_request=True),
    Workload("idle_h2_req", "idle HTTP/2 sessions after one GET / on stream 1", "idle", (IDLE,),
             after_request=True),
]
# The cost of one request: a fixed count of requests with one load thread,
# CPU time from /proc, system calls counted by perf's tracepoints and heap
# calls by the LD_PRELOAD counter (bench/alloc_count.c), all over the whole
# process tree of the proxy. The 64 handshakes are inside the count (about
# one per 1,000 requests), the same for every proxy.
WORKLOADS += [
    Workload("h2_cost", "cost per request, HTTP/2, 64 clients x 10 streams, 1 load thread",
             "cost", COST, clients=64, streams=10),
    Workload("h1_cost", "cost per request, HTTP/1.1 over TLS, 64 clients, 1 load thread",
             "cost", COST, h1=True, clients=64),
    # Per 1 MiB answer: a hundredth of the requests.
    Workload("stream_h2_cost", "cost per 1 MiB answer, HTTP/2, 16 clients x 1 stream, "
             "1 load thread", "cost", COST, path="/1m", clients=16, big=True, cost_divisor=100),
    Workload("stream_h1_cost", "cost per 1 MiB answer, HTTP/1.1 over TLS, 16 clients, "
             "1 load thread", "cost", COST, path="/1m", h1=True, clients=16, big=True,
             cost_divisor=100),
]
BY_NAME = {w.name: w for w in WORKLOADS}


@dataclass
class Settings:
    port: int
    load_cpus: list
    duration: float
    warmup: float
    idle_conns: int
    handshake_tool: Path
    scratch: Path
    cost_requests: int = 60000
    alloc_counter: Path = None
    sni: str = "localhost"
    extra: dict = field(default_factory=dict)


def _num(pattern, text, cast=float, default=None):
    m = re.search(pattern, text)
    return cast(m.group(1)) if m else default


def parse_h2load(text):
    """The counters of one h2load run (main duration only when -D is used)."""
    r = {
        "req_s_raw": _num(r"finished in [\d.]+\w*, ([\d.]+) req/s", text),
        "total": _num(r"requests: (\d+) total", text, int, 0),
        "done": _num(r"(\d+) done", text, int, 0),
        "succeeded": _num(r"(\d+) succeeded", text, int, 0),
        "failed": _num(r"(\d+) failed", text, int, 0),
        "errored": _num(r"(\d+) errored", text, int, 0),
        "timeout": _num(r"(\d+) timeout", text, int, 0),
        "s2xx": _num(r"status codes: (\d+) 2xx", text, int, 0),
        "s3xx": _num(r"(\d+) 3xx", text, int, 0),
        "s4xx": _num(r"(\d+) 4xx", text, int, 0),
        "s5xx": _num(r"(\d+) 5xx", text, int, 0),
        "bytes": _num(r"traffic: \S+ \((\d+)\) total", text, int, 0),
        "tls": _num(r"TLS Protocol: (\S+)", text, str),
        "cipher": _num(r"Cipher: (\S+)", text, str),
        "key": _num(r"Server Temp Key: (.+)", text, str),
        "alpn": _num(r"Application protocol: (\S+)", text, str),
    }
    return r


def h2load_verdict(r):
    """None when the run counts, else why it does not."""
    if not r["done"] or r["req_s_raw"] is None:
        return "no request completed"
    # h2load counts errors, time-outs and 4xx/5xx answers as failed; 3xx as succeeded.
    bad = r["failed"] + r["s3xx"]
    if bad > MAX_BAD_SHARE * r["done"]:
        return (f"{bad} of {r['done']} requests failed or were not 2xx "
                f"(3xx {r['s3xx']}, 4xx {r['s4xx']}, 5xx {r['s5xx']}, "
                f"failed {r['failed']}, errored {r['errored']}, timeout {r['timeout']})")
    return None


def parse_handshake(text):
    """The key=value line that handshake_load prints."""
    r = {}
    for k, v in re.findall(r"(\w+)=(\S+)", text):
        try:
            r[k] = float(v) if k not in ("tls", "cipher", "group") else v
        except ValueError:
            r[k] = v
    return r


def handshake_verdict(r):
    if not r.get("requests"):
        return "no request completed"
    bad = r.get("errors", 0) + r.get("non2xx", 0)
    if bad > MAX_BAD_SHARE * (r["requests"] + r.get("errors", 0)):
        return f"{bad:.0f} of {r['requests'] + r.get('errors', 0):.0f} exchanges failed or were not 2xx"
    if r.get("resumed"):
        return f"{r['resumed']:.0f} sessions were resumed"
    return None


def percentile(sorted_values, p):
    """Nearest-rank percentile of an ascending list; None when it is empty."""
    if not sorted_values:
        return None
    i = round(p * (len(sorted_values) - 1))
    return sorted_values[min(max(i, 0), len(sorted_values) - 1)]


def latency_from_log(path):
    """p50 and p99 in ms of the 2xx requests in an h2load --log-file
    (tab-separated: start in us since the epoch, status, duration in us)."""
    durations = []
    with open(path, "rb") as f:
        for line in f:
            parts = line.split(b"\t")
            if len(parts) >= 3 and parts[1].startswith(b"2"):
                durations.append(int(parts[2]))
    durations.sort()
    p50, p99 = percentile(durations, 0.50), percentile(durations, 0.99)
    return (None if p50 is None else p50 / 1000.0, None if p99 is None else p99 / 1000.0)


def run_h2load(w, s, tag):
    threads = max(1, min(len(s.load_cpus), w.clients))
    log = s.scratch / f"{tag}.h2load.log"
    argv = ["taskset", "-c", procs.cpu_list(s.load_cpus), "h2load", "-c", str(w.clients),
            "-m", str(w.streams), "-t", str(threads), "-D", _ms(s.duration),
            f"--warm-up-time={_ms(s.warmup)}", f"--connect-to=127.0.0.1:{s.port}",
            f"--log-file={log}", f"--tls13-ciphers={TLS13_SUITE}"]
    if w.h1:
        argv.append("--h1")
    argv.append(f"https://{s.sni}:{s.port}{w.path}")
    text = _run(argv, s.duration + s.warmup + 60)
    log.with_suffix(".out").write_text(text)
    r = parse_h2load(text)
    verdict = h2load_verdict(r)
    p50, p99 = latency_from_log(log) if log.exists() else (None, None)
    log.unlink(missing_ok=True)
    return {"req_s": r["req_s_raw"], "mb_s": r["bytes"] / s.duration / 1e6, "p50_ms": p50,
            "p99_ms": p99, "raw": r, "invalid": verdict,
            "negotiated": f"{r['tls']} {r['cipher']} {r['key']} {r['alpn']}"}


def run_handshake(w, s, tag):
    argv = ["taskset", "-c", procs.cpu_list(s.load_cpus), str(s.handshake_tool), "127.0.0.1",
            str(s.port), s.sni, f"{s.sni}:{s.port}", w.path, str(w.clients), str(s.duration),
            str(s.warmup), TLS13_SUITE]
    text = _run(argv, s.duration + s.warmup + 60)
    (s.scratch / f"{tag}.handshake.out").write_text(text)
    r = parse_handshake(text)
    p50 = r.get("p50_us")
    p99 = r.get("p99_us")
    return {"req_s": r.get("rate"), "p50_ms": p50 / 1000 if p50 else None,
            "p99_ms": p99 / 1000 if p99 else None, "raw": r, "invalid": handshake_verdict(r),
            "negotiated": f"{r.get('tls')} {r.get('cipher')} {r.get('group')}"}


def run_idle(w, s, proxy, tag):
    """Resident memory of the proxy's process tree with idle_conns idle
    connections open, minus before, per connection."""
    # A few exchanges first, so lazily built state (upstream pool, HPACK
    # tables, allocator arenas) is in the baseline and not charged to idle.
    warm = ["taskset", "-c", procs.cpu_list(s.load_cpus), "h2load", "-n", "400", "-c", "4",
            f"--connect-to=127.0.0.1:{s.port}", f"https://{s.sni}:{s.port}/"]
    _run(warm, 60)
    _run(warm + ["--h1"], 60)
    time.sleep(1.0)
    before = procs.rss_bytes(proxy.pid)
    argv = ["taskset", "-c", procs.cpu_list(s.load_cpus), sys.executable,
            str(HERE / "idle_client.py"), "--port", str(s.port), "--sni", s.sni, "--proto",
            "h1" if w.h1 else "h2", "--count", str(s.idle_conns), "--lifetime", "300"]
    if w.after_request:
        argv.append("--request")
    err_path = s.scratch / f"{tag}.idle.err"
    with open(err_path, "wb") as err:
        client = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=err)
    try:
        ready = _readline(client, 240)
        m = re.match(r"ready (\d+) (\d+)", ready or "")
        if not m:
            return {"invalid": f"idle client did not get ready ({ready!r}, "
                               f"{err_path.read_text(errors='replace')[:200]})"}
        opened, failed = int(m.group(1)), int(m.group(2))
        time.sleep(2.0)
        after = procs.rss_bytes(proxy.pid)
        client.stdin.write(b"check\n")
        client.stdin.flush()
        still = _readline(client, 30) or ""
        held = int(still.split()[1]) if still.startswith("open ") else 0
    finally:
        try:
            client.stdin.close()
        except OSError:
            pass
        try:
            client.wait(timeout=30)
        except subprocess.TimeoutExpired:
            client.kill()
            client.wait()
    verdict = None
    if failed or held < opened or opened < s.idle_conns:
        verdict = (f"{opened} of {s.idle_conns} connections opened, {failed} failed, "
                   f"{held} still open at the measurement")
    return {"bytes_per_conn": (after - before) / max(opened, 1), "rss_before": before,
            "rss_after": after, "opened": opened, "invalid": verdict}


def parse_perf_stat(text):
    """{event: count} from `perf stat -x,` output; the task-clock in msec."""
    counts = {}
    for line in text.splitlines():
        parts = line.split(",")
        if len(parts) < 3 or line.startswith("#"):
            continue
        try:
            value = float(parts[0])
        except ValueError:
            continue  # "<not counted>" or "<not supported>"
        counts[parts[2]] = value
    return counts


def syscalls_by_kind(counts):
    """{syscall name: count} of the sys_enter tracepoints that fired."""
    prefix = "syscalls:sys_enter_"
    return {k[len(prefix):]: v for k, v in counts.items() if k.startswith(prefix) and v}


def read_alloc_counts(path):
    """(allocations, reallocs, frees) summed over the counter file's slots."""
    import struct
    try:
        data = Path(path).read_bytes()
    except OSError:
        return None
    total = [0, 0, 0]
    for off in range(0, len(data) - 63, 64):
        for i, v in enumerate(struct.unpack_from("<QQQ", data, off)):
            total[i] += v
    return tuple(total)


def h2load_fixed(w, s, requests, threads=1):
    argv = ["taskset", "-c", procs.cpu_list(s.load_cpus), "h2load", "-c", str(w.clients),
            "-m", str(w.streams), "-t", str(threads), "-n", str(requests),
            f"--connect-to=127.0.0.1:{s.port}", f"--tls13-ciphers={TLS13_SUITE}"]
    if w.h1:
        argv.append("--h1")
    argv.append(f"https://{s.sni}:{s.port}{w.path}")
    return argv


def tcp_segments(pid):
    """TCP segments sent so far in the network namespace of pid: the client's,
    the proxy's and the upstream's together, since all of them share it."""
    lines = Path(f"/proc/{pid}/net/snmp").read_text().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("Tcp:"):
            return int(dict(zip(names.split(), values.split()))["OutSegs"])
    return None


def run_cost(w, s, proxy, tag):
    """Per-request CPU time, system calls and heap calls over a fixed count
    of requests, after a warm-up that builds pools and caches."""
    requests = max(100, s.cost_requests // w.cost_divisor)
    _run(h2load_fixed(w, s, max(2000 // w.cost_divisor, requests // 10)), 120)
    pids = procs.tree(proxy.pid)
    segs0 = tcp_segments(proxy.pid)
    cpu0 = procs.cpu_split(proxy.pid)
    allocs0 = read_alloc_counts(proxy.alloc_file) if proxy.alloc_file else None
    perf_out = s.scratch / f"{tag}.perfstat"
    perf = None
    try:
        perf = subprocess.Popen(["perf", "stat", "-x,", "-o", str(perf_out), "-e",
                                 "syscalls:sys_enter_*", "-p", ",".join(map(str, pids))],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        # Attaching several hundred tracepoints to every thread takes a
        # moment, longer on a busy machine; a run whose perf saw nothing
        # gets no system-call figure rather than a wrong one.
        time.sleep(2.5)
    except OSError:
        perf = None
    text = _run(h2load_fixed(w, s, requests), 300)
    if perf:
        perf.send_signal(2)
        try:
            perf.wait(timeout=30)
        except subprocess.TimeoutExpired:
            perf.kill()
            perf.wait()
    segs1 = tcp_segments(proxy.pid)
    cpu1 = procs.cpu_split(proxy.pid)
    allocs1 = read_alloc_counts(proxy.alloc_file) if proxy.alloc_file else None
    (s.scratch / f"{tag}.cost.out").write_text(text)
    r = parse_h2load(text)
    done = r["done"] or 0
    res = {"raw": r, "invalid": h2load_verdict(r), "requests": done,
           "negotiated": f"{r['tls']} {r['cipher']} {r['key']} {r['alpn']}"}
    if not done:
        return res
    if segs0 is not None and segs1 is not None:
        res["segments"] = (segs1 - segs0) / done
    res["user_us"] = (cpu1[0] - cpu0[0]) * 1e6 / done
    res["sys_us"] = (cpu1[1] - cpu0[1]) * 1e6 / done
    res["cpu_us"] = res["user_us"] + res["sys_us"]
    if perf and perf_out.exists():
        kinds = syscalls_by_kind(parse_perf_stat(perf_out.read_text(errors="replace")))
        if kinds:
            res["syscall_kinds"] = {k: v / done for k, v in kinds.items()}
            res["syscalls"] = sum(kinds.values()) / done
    if allocs0 and allocs1:
        res["allocs"] = (allocs1[0] - allocs0[0]) / done
        res["reallocs"] = (allocs1[1] - allocs0[1]) / done
        res["frees"] = (allocs1[2] - allocs0[2]) / done
    return res


def parse_stub_status(text):
    """(connections accepted, requests) from nginx's stub_status page."""
    m = re.search(r"server accepts handled requests\s+(\d+)\s+(\d+)\s+(\d+)", text)
    return (int(m.group(1)), int(m.group(3))) if m else None


def upstream_counters(port, path):
    """The upstream's counters, or None when it has none (the built-in backend)."""
    import urllib.request
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as r:
            return parse_stub_status(r.read().decode(errors="replace"))
    except OSError:
        return None


def upstream_conns_per_1000(before, after):
    """New upstream connections per 1,000 upstream requests between two
    counter readings; each reading itself is one connection and one request."""
    if not before or not after:
        return None
    conns, reqs = after[0] - before[0] - 1, after[1] - before[1] - 1
    return 1000.0 * conns / reqs if reqs > 0 else None


def _ms(seconds):
    """h2load's duration form: it takes units but no decimal point."""
    return f"{round(seconds * 1000)}ms"


def _readline(p, timeout):
    import select
    ready, _, _ = select.select([p.stdout], [], [], timeout)
    if not ready:
        return None
    return p.stdout.readline().decode(errors="replace").strip()


def _run(argv, timeout):
    try:
        out = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=timeout)
        return out.stdout.decode(errors="replace") + out.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        return f"timed out after {timeout} s: {e}"


def run(w, s, proxy, tag):
    if w.kind == "h2load":
        return run_h2load(w, s, tag)
    if w.kind == "handshake":
        return run_handshake(w, s, tag)
    if w.kind == "cost":
        return run_cost(w, s, proxy, tag)
    return run_idle(w, s, proxy, tag)
