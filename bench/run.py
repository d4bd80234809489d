#!/usr/bin/python3
"""Side-by-side benchmark of tlsgate and the peers a user would pick instead.

Every proxy gets the same worker count, the same cores (taskset), the same
certificate and the same upstream; the upstream and the load generator run on
other cores. Runs alternate between proxies (A B C A B C ...) and the report
gives medians, spread and ratios ours/peer as a markdown table. Only loopback
is used, every run is bounded in time, and only processes started here are
stopped, by PID. scripts/bench is the entry point (it installs the peers and
runs this inside a private network namespace).
"""
import argparse
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import peers
import procs
import stats
import workloads

ROOT = Path(__file__).resolve().parents[1]
PORT = 8443


def log(msg):
    print(time.strftime("%H:%M:%S ") + msg, file=sys.stderr, flush=True)


def parse_cpus(text):
    out = []
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            out.extend(range(int(a), int(b) + 1))
        elif part:
            out.append(int(part))
    return out


def layout(available, workers):
    """Default core sets: (proxy, upstream, load, note). The proxies get the
    first `workers` cores, the upstream the next two or three, the load
    generator up to eight of the rest; with too few cores everything shares."""
    cpus = sorted(available)
    n = len(cpus)
    if n >= workers + 4:
        up = 3 if n >= workers + 11 else 2
        return (cpus[:workers], cpus[workers:workers + up], cpus[workers + up:workers + up + 8],
                None)
    if n >= workers + 2:
        return cpus[:workers], cpus[workers:workers + 1], cpus[workers + 1:], (
            f"only {n} cores: the upstream has one core of its own and the load generator "
            f"{n - workers - 1}")
    # The proxies keep `workers` cores, so every one runs as many threads as
    # the others; the upstream and the load generator share all of them.
    return cpus[:workers], cpus, cpus, (
        f"only {n} cores: the upstream and the load generator share cores "
        f"{procs.cpu_list(cpus)} with the proxies, so the figures compare the proxies under "
        "the same contention and are not their ceilings")


KEY_ARGS = {"ecdsa": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"],
            "rsa": ["-newkey", "rsa:2048"]}


def make_cert(d, key_type="ecdsa"):
    """A self-signed certificate for localhost: ECDSA P-256 or RSA 2048."""
    d.mkdir(parents=True, exist_ok=True)
    cert, key = d / "cert.pem", d / "key.pem"
    subprocess.run(["openssl", "req", "-x509", *KEY_ARGS[key_type], "-nodes", "-days", "7",
                    "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", str(key), "-out",
                    str(cert)], check=True, capture_output=True, timeout=60)
    return cert, key


def scratch_with_upstream(prefix, upstream_cpus):
    """A scratch directory readable by the proxies' users, the bench
    certificate in it, and the separate nginx upstream started on
    `upstream_cpus`: (scratch, cert, key, upstream)."""
    scratch = Path(tempfile.mkdtemp(prefix=prefix))
    scratch.chmod(0o755)
    cert, key = make_cert(scratch / "cert")
    up_dir = scratch / "upstream"
    upstream = procs.Pinned("upstream", peers.upstream_nginx(up_dir, 1),
                            parse_cpus(upstream_cpus), up_dir, up_dir / "stdout.log")
    return scratch, cert, key, upstream


def build_handshake_tool(out_dir):
    src = ROOT / "bench" / "handshake_load.cpp"
    exe = out_dir / "handshake_load"
    out_dir.mkdir(parents=True, exist_ok=True)
    if not exe.exists() or exe.stat().st_mtime < src.stat().st_mtime:
        subprocess.run(["g++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-pthread",
                        "-o", str(exe), str(src), "-lssl", "-lcrypto"], check=True, timeout=300)
    return exe


def build_alloc_counter(out_dir):
    src = ROOT / "bench" / "alloc_count.c"
    lib = out_dir / "alloc_count.so"
    out_dir.mkdir(parents=True, exist_ok=True)
    if not lib.exists() or lib.stat().st_mtime < src.stat().st_mtime:
        subprocess.run(["gcc", "-O2", "-Wall", "-Wextra", "-Werror", "-shared", "-fPIC", "-o",
                        str(lib), str(src), "-ldl"], check=True, timeout=120)
    return lib


def curl(url_path, h2, port=PORT):
    argv = ["curl", "-sk", "--max-time", "5", "--http2" if h2 else "--http1.1",
            "--connect-to", f"localhost:{port}:127.0.0.1:{port}", "-w", "\n@@%{http_code}",
            f"https://localhost:{port}{url_path}"]
    out = subprocess.run(argv, capture_output=True, timeout=15)
    body, _, code = out.stdout.decode(errors="replace").rpartition("\n@@")
    return code, body


class Bench:
    def __init__(self, args):
        self.args = args
        self.scratch = Path(tempfile.mkdtemp(prefix="tlsgate-bench-"))
        # Peers' workers drop root for nobody and must still reach the files.
        self.scratch.chmod(0o755)
        self.cert, self.key = make_cert(self.scratch / "cert", getattr(args, "cert", "ecdsa"))
        self.upstream = None
        self.upstream_kind = None
        self.excluded = {}
        self.threads = {}
        self.serial = 0

    # --- the shared upstream -------------------------------------------------
    def ensure_upstream(self, kind):
        if self.upstream_kind == kind and self.upstream and self.upstream.alive():
            return
        self.stop_upstream()
        d = self.scratch / f"upstream-{kind}"
        if kind == "nginx":
            argv = peers.upstream_nginx(d, len(self.args.upstream_cpus))
        else:
            argv = peers.tlsgate_backend(d, self.args.tlsgate)
        self.upstream = procs.Pinned(f"upstream-{kind}", argv, self.args.upstream_cpus, d,
                                     d / "stdout.log")
        if not procs.wait_port(peers.UPSTREAM_PORT):
            raise SystemExit(f"upstream {kind} did not listen on {peers.UPSTREAM_PORT}: "
                             f"{self.upstream.log_tail()}")
        self.upstream.remember_tree()
        self.upstream_kind = kind
        log(f"upstream: {kind} on 127.0.0.1:{peers.UPSTREAM_PORT}, cpus "
            f"{procs.cpu_list(self.args.upstream_cpus)}")

    def stop_upstream(self):
        if self.upstream:
            self.upstream.stop()
            procs.wait_port_free(peers.UPSTREAM_PORT)
            self.upstream = None
            self.upstream_kind = None

    def upstream_for(self, w):
        return "nginx" if w.big or self.args.upstream == "nginx" else "builtin"

    # --- proxies -------------------------------------------------------------
    def start_proxy(self, name, count_allocs=False):
        self.serial += 1
        d = self.scratch / f"{name}-{self.serial}"
        if name == peers.OURS:
            argv = peers.tlsgate(d, self.args.tlsgate, PORT, self.cert, self.key)
        else:
            argv = peers.PEERS[name](d, self.args.workers, PORT, self.cert, self.key)
        env, alloc_file = None, None
        if count_allocs:
            # Made here and writable by all: workers that dropped root map it too.
            alloc_file = d / "alloc.count"
            alloc_file.touch()
            alloc_file.chmod(0o666)
            env = {"LD_PRELOAD": str(self.args.alloc_counter),
                   "ALLOC_COUNT_FILE": str(alloc_file)}
        procs.wait_port_free(PORT)
        p = procs.Pinned(name, argv, self.args.proxy_cpus, d, d / "stdout.log", env=env,
                         alloc_file=alloc_file)
        if not procs.wait_port(PORT, timeout=10):
            p.stop()
            return None, f"did not listen on {PORT} within 10 s ({p.log_tail()})"
        time.sleep(0.3)
        p.remember_tree()
        return p, None

    def check_proxy(self, name):
        """Starts the proxy once and checks what it forwards; None when it serves."""
        p, err = self.start_proxy(name)
        if err:
            return err
        try:
            time.sleep(0.5)
            self.threads[name] = procs.describe_threads(p.pid)
            if name == peers.OURS:
                # One event loop per allowed core plus the main thread.
                n = len(os.listdir(f"/proc/{p.pid}/task"))
                want = len(self.args.proxy_cpus) + 1
                self.threads[name] += (f" (expected {want}: one loop per allowed core and the "
                                       f"main thread{'' if n == want else '; MISMATCH'})")
            for h2 in (True, False):
                code, body = curl("/", h2)
                if code != "200" or body != "HELLOWWWW\n":
                    return f"GET / over {'h2' if h2 else 'h1'} gave {code} {body[:80]!r}"
                if self.upstream_kind == "nginx":
                    code, body = curl(peers.ECHO_PATH, h2)
                    want = f"localhost:{PORT} 127.0.0.1\n"
                    if code != "200" or body != want:
                        return (f"upstream saw Host and X-Forwarded-For {body[:80]!r} "
                                f"over {'h2' if h2 else 'h1'}, not {want!r}")
            return None
        finally:
            p.stop()

    # --- the run ---------------------------------------------------------------
    def main(self):
        a = self.args
        s = workloads.Settings(port=PORT, load_cpus=a.load_cpus, duration=a.duration,
                               warmup=a.warmup, idle_conns=a.idle_conns,
                               handshake_tool=a.handshake_tool, scratch=self.scratch,
                               cost_requests=a.cost_requests)
        results = {w.name: {p: [] for p in a.proxies} for w in a.workloads}
        active = [p for p in a.proxies if p not in self.excluded]
        jsonl = open(a.out / "runs.jsonl", "w")
        try:
            checked_with = None
            for w in a.workloads:
                self.ensure_upstream(self.upstream_for(w))
                if checked_with != self.upstream_kind:
                    for name in list(active):
                        err = self.check_proxy(name)
                        if err:
                            log(f"{name}: left out: {err}")
                            self.excluded[name] = err
                            active.remove(name)
                    checked_with = self.upstream_kind
                for r in range(a.runs):
                    for name in active:
                        res = self.one_run(w, name, s, r)
                        results[w.name][name].append(res)
                        jsonl.write(json.dumps({"workload": w.name, "proxy": name, "round": r,
                                                **{k: v for k, v in res.items() if k != "raw"}})
                                    + "\n")
                        jsonl.flush()
                if a.perf and peers.OURS in active and w.kind not in ("idle", "cost"):
                    # An extra run, not counted: the sampling costs ours a little.
                    self.one_run(w, peers.OURS, s, a.runs, profile=True)
        finally:
            jsonl.close()
            self.stop_upstream()
        report = self.report(results)
        (a.out / "report.md").write_text(report)
        (a.out / "results.json").write_text(json.dumps(results, indent=1, default=str))
        print(report)
        if not a.keep:
            shutil.rmtree(self.scratch, ignore_errors=True)

    def upstream_counters(self):
        if self.upstream_kind != "nginx":
            return None
        return workloads.upstream_counters(peers.UPSTREAM_PORT, peers.STATUS_PATH)

    def one_run(self, w, name, s, r, profile=False):
        load = os.getloadavg()[0]
        p, err = self.start_proxy(name, count_allocs=w.kind == "cost")
        if err:
            log(f"{w.name} #{r + 1} {name}: {err}")
            return {"invalid": err}
        try:
            counters = self.upstream_counters()
            cpu0 = procs.cpu_seconds(p.pid)
            t0 = time.monotonic()
            perf = self.start_perf(w, p) if profile else None
            res = workloads.run(w, s, p, f"{w.name}-{name}-{r}")
            elapsed = time.monotonic() - t0
            self.finish_perf(perf, w)
            res["upstream_conns_per_1000"] = workloads.upstream_conns_per_1000(
                counters, self.upstream_counters())
            res["proxy_cpu_cores"] = (procs.cpu_seconds(p.pid) - cpu0) / elapsed
            res["loadavg"] = load
            if not p.alive():
                res["invalid"] = f"the proxy exited during the run ({p.log_tail()})"
        finally:
            p.stop()
        shown = ", ".join(f"{m.label} {m.fmt.format(res[m.key])}" for m in w.metrics
                          if res.get(m.key) is not None)
        log(f"{w.name} {'profile run' if profile else f'#{r + 1}'} {name}: {shown}"
            + (f"  [not counted: {res['invalid']}]" if res.get("invalid") else ""))
        return res

    # --- profile of ours ---------------------------------------------------------
    def start_perf(self, w, p):
        """perf record of our proxy through one run."""
        data = self.args.out / f"perf-{w.name}.data"
        argv = ["perf", "record", "-q", "-e", "cpu-clock", "-F", "499", "-g", "-o", str(data),
                "-p", str(p.pid), "--", "sleep", str(self.args.warmup + self.args.duration)]
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL), data

    def finish_perf(self, perf, w):
        if not perf:
            return
        proc, data = perf
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        text = ""
        views = (["--no-children", "--sort", "dso"], ["--no-children", "--sort", "dso,symbol"],
                 ["--children", "--sort", "symbol"])
        for view in views:
            out = subprocess.run(["perf", "report", "-i", str(data), "--stdio", "-g", "none",
                                  "--percent-limit", "1", *view],
                                 capture_output=True, timeout=120)
            text += "== perf report " + " ".join(view) + "\n"
            for line in out.stdout.decode(errors="replace").splitlines():
                # perf pads its symbol column to the longest name.
                line = line.rstrip()
                if not line or line.startswith("#"):
                    continue
                if line.endswith("-      -"):
                    line = line[:-8].rstrip()
                text += line + "\n"
        (self.args.out / f"perf-{w.name}.txt").write_text(text)
        log(f"profile of {peers.OURS} under {w.name}: {self.args.out / f'perf-{w.name}.txt'}")

    def versions(self):
        found = []
        for pkg in ("nginx", "h2o", "haproxy", "nghttp2-proxy", "nghttp2-client", "libssl3"):
            out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", pkg],
                                 capture_output=True, timeout=10)
            if out.returncode == 0:
                found.append(f"{pkg} {out.stdout.decode().strip()}")
        return ", ".join(found)

    # --- the report ------------------------------------------------------------
    def report(self, results):
        a = self.args
        ours = peers.OURS
        peer_names = [p for p in a.proxies if p != ours]
        rows = []
        for w in a.workloads:
            upstream = ("separate nginx" if self.upstream_for(w) == "nginx"
                        else "tlsgate built-in backend")
            for m in w.metrics:
                sums = {}
                for p in a.proxies:
                    vals = [res.get(m.key) for res in results[w.name][p] if not res.get("invalid")]
                    sums[p] = stats.summarize(vals)
                rows.append((w.name, m, sums, upstream))
        out = ["# tlsgate benchmark", ""]
        out.append(f"- machine: {os.cpu_count()} cores online, {len(os.sched_getaffinity(0))} "
                   f"usable here; {a.workers} workers per proxy")
        out.append(f"- cores: proxies {procs.cpu_list(a.proxy_cpus)}, upstream "
                   f"{procs.cpu_list(a.upstream_cpus)}, load generator "
                   f"{procs.cpu_list(a.load_cpus)}")
        if a.layout_note:
            out.append(f"- note: {a.layout_note}")
        head = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                              capture_output=True, timeout=10).stdout.decode().strip()
        out.append(f"- tlsgate: {a.tlsgate.name} built from commit {head or 'unknown'}; "
                   f"peers: Debian's packages ({self.versions()})"
                   + (f"; base: {Path(a.base).name}" if a.base else ""))
        loads = [res["loadavg"] for per in results.values() for runs in per.values()
                 for res in runs if "loadavg" in res]
        if loads:
            # Other work on the machine shows here; the alternation spreads it
            # over all proxies but not evenly.
            out.append(f"- machine load average (1 min) at run starts: {min(loads):.1f} to "
                       f"{max(loads):.1f}")
        out.append(f"- runs: {a.runs} per proxy and workload, alternating "
                   f"{' '.join(a.proxies)}; {a.duration:g} s measured after {a.warmup:g} s "
                   f"warm-up; idle: {a.idle_conns} connections")
        out.append("- cells: median ± half the min–max range as a share of the median; "
                   "ratios are ours/peer of the medians (for lower-is-better rows a ratio "
                   "below 1 favours ours)")
        out.append("")
        out.append(stats.table(rows, ours, peer_names))
        out.append("")
        out.append("Workloads:")
        for w in a.workloads:
            out.append(f"- {w.name}: {w.title}")
        out.append("")
        out.append("Threads after start (process[pid]: threads, allowed cpus):")
        for p in a.proxies:
            out.append(f"- {p}: {self.threads.get(p, 'not started')}")
        if self.excluded:
            out.append("")
            out.append("Left out:")
            for p, why in self.excluded.items():
                out.append(f"- {p}: {why}")
        bad = [(wn, p, i + 1, res["invalid"]) for wn, per in results.items()
               for p, runs in per.items() for i, res in enumerate(runs) if res.get("invalid")]
        if bad:
            out.append("")
            out.append("Runs not counted:")
            for wn, p, i, why in bad:
                out.append(f"- {wn} #{i} {p}: {why}")
        kinds = self.syscall_kinds(results)
        if kinds:
            out.append("")
            out.append("System calls per request by kind (median of the counted runs; "
                       "kinds below 0.01 left out):")
            out.extend(kinds)
        segments = self.segments(results)
        if segments:
            out.append("")
            out.append("TCP segments per request on loopback, client, proxy and upstream together "
                       "(median of the counted runs): " + segments)
        out.append("")
        out.append("Negotiated (first counted run), proxy CPU use (median cores busy) and "
                   "upstream connections opened (median):")
        for w in a.workloads:
            for p in a.proxies:
                runs = [res for res in results[w.name][p] if not res.get("invalid")]
                if not runs:
                    continue
                cpu = stats.summarize([res.get("proxy_cpu_cores") for res in runs])
                conns = stats.summarize([res.get("upstream_conns_per_1000") for res in runs])
                parts = [runs[0].get("negotiated"), cpu and f"cpu {cpu['median']:.2f}",
                         conns and f"new upstream connections per 1,000 requests "
                                   f"{conns['median']:,.1f}"]
                out.append(f"- {w.name} {p}: " + ", ".join(x for x in parts if x))
        return "\n".join(out) + "\n"


    def segments(self, results):
        parts = []
        for w in self.args.workloads:
            if w.kind != "cost":
                continue
            for p in self.args.proxies:
                runs = [res.get("segments") for res in results[w.name][p] if not res.get("invalid")]
                med = stats.summarize(runs)
                if med:
                    parts.append(f"{w.name} {p} {med['median']:.2f}")
        return ", ".join(parts)

    def syscall_kinds(self, results):
        lines = []
        for w in self.args.workloads:
            if w.kind != "cost":
                continue
            for p in self.args.proxies:
                runs = [res["syscall_kinds"] for res in results[w.name][p]
                        if not res.get("invalid") and res.get("syscall_kinds")]
                if not runs:
                    continue
                names = {k for r in runs for k in r}
                med = {k: stats.summarize([r.get(k, 0.0) for r in runs])["median"]
                       for k in names}
                shown = sorted(((v, k) for k, v in med.items() if v >= 0.01), reverse=True)
                lines.append(f"- {w.name} {p}: " + ", ".join(f"{k} {v:.2f}" for v, k in shown))
        return lines


def _terminate(signum, frame):
    # timeout(1) and kill send SIGTERM: unwind like ^C, so every process
    # started here is stopped by the finally blocks on the way out.
    raise KeyboardInterrupt


def main():
    signal.signal(signal.SIGTERM, _terminate)
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true",
                    help="development mode: 1 run of 3 s per proxy and workload, 500 idle")
    ap.add_argument("--runs", type=int)
    ap.add_argument("--duration", type=float, help="measured seconds per run")
    ap.add_argument("--warmup", type=float)
    ap.add_argument("--idle-conns", type=int)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--proxy-cpus", help="e.g. 0,1 (default: from the affinity mask)")
    ap.add_argument("--upstream-cpus")
    ap.add_argument("--load-cpus")
    ap.add_argument("--proxies", default="tlsgate,nginx,h2o,haproxy,nghttpx")
    ap.add_argument("--workloads", default=",".join(w.name for w in workloads.WORKLOADS))
    ap.add_argument("--upstream", choices=["nginx", "builtin"], default="nginx",
                    help="shared upstream of the small-answer workloads; the 1 MiB ones "
                         "always use the separate nginx")
    ap.add_argument("--base", help="another tlsgate build, run as the peer `base` "
                    "(add it to --proxies) for old/new ratios from the same run")
    ap.add_argument("--cert", choices=sorted(KEY_ARGS), default="ecdsa",
                    help="key of the one certificate every proxy serves (default ecdsa: P-256)")
    ap.add_argument("--tlsgate", default=str(ROOT / "build" / "release" / "tlsgate"))
    ap.add_argument("--cost-requests", type=int,
                    help="requests of each h2_cost / h1_cost run (default 60,000; quick 20,000)")
    ap.add_argument("--out", help="directory for report.md, results.json, runs.jsonl")
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    ap.add_argument("--perf", action="store_true",
                    help="after the counted runs of each loaded workload, one more run of "
                         "tlsgate under perf record (cpu-clock); perf-WORKLOAD.txt in the "
                         "output directory")
    a = ap.parse_args()

    quick = a.quick
    a.runs = a.runs or (1 if quick else 3)
    a.duration = a.duration or (3.0 if quick else 10.0)
    a.warmup = a.warmup if a.warmup is not None else (1.0 if quick else 2.0)
    a.idle_conns = a.idle_conns or (500 if quick else 5000)
    a.cost_requests = max(1000, min(a.cost_requests or (20000 if quick else 60000), 1000000))
    a.runs = max(1, min(a.runs, 20))
    a.duration = max(1.0, min(a.duration, 120.0))
    a.idle_conns = max(1, min(a.idle_conns, 20000))

    proxy, upstream, load, note = layout(os.sched_getaffinity(0), a.workers)
    a.proxy_cpus = parse_cpus(a.proxy_cpus) if a.proxy_cpus else proxy
    a.upstream_cpus = parse_cpus(a.upstream_cpus) if a.upstream_cpus else upstream
    a.load_cpus = parse_cpus(a.load_cpus) if a.load_cpus else load
    a.layout_note = note
    if set(a.proxy_cpus) & (set(a.upstream_cpus) | set(a.load_cpus)) and not note:
        a.layout_note = "the proxies share cores with the upstream or the load generator"

    if a.base:
        base_exe = Path(a.base).resolve()
        peers.PEERS["base"] = lambda d, workers, port, cert, key: peers.tlsgate(
            d, base_exe, port, cert, key)
    a.proxies = [p for p in a.proxies.split(",") if p]
    # Ours always has the first column, empty when it does not serve.
    a.proxies = [peers.OURS] + [p for p in a.proxies if p != peers.OURS]
    unknown = [p for p in a.proxies if p != peers.OURS and p not in peers.PEERS]
    if unknown:
        raise SystemExit(f"unknown proxies: {unknown}")
    a.workloads = [workloads.BY_NAME[n] for n in a.workloads.split(",") if n]
    a.tlsgate = Path(a.tlsgate).resolve()
    out = Path(a.out) if a.out else ROOT / "build" / "bench" / time.strftime("%Y%m%d-%H%M%S")
    out.mkdir(parents=True, exist_ok=True)
    a.out = out
    a.handshake_tool = build_handshake_tool(ROOT / "build" / "bench")
    a.alloc_counter = build_alloc_counter(ROOT / "build" / "bench")

    # 5,000 idle connections and their upstream sockets need descriptors;
    # every process started from here inherits the limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 65536
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    peers.NOFILE = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if peers.NOFILE < 2 * a.idle_conns + 1000:
        raise SystemExit(f"only {peers.NOFILE} file descriptors: too few for "
                         f"{a.idle_conns} idle connections")

    missing = {p: f"{p} is not installed" for p in a.proxies
               if p not in (peers.OURS, "base") and not shutil.which(p)}
    if os.environ.get("TLSGATE_BUILD_FAILED") == "1":
        missing[peers.OURS] = "scripts/build failed (build/bench-build.log)"
    elif peers.OURS in a.proxies and not a.tlsgate.exists():
        missing[peers.OURS] = f"{a.tlsgate} does not exist (scripts/build makes it)"
    if a.upstream == "builtin" and not a.tlsgate.exists():
        raise SystemExit("--upstream builtin needs the built executable")
    if a.perf and subprocess.run(["perf", "stat", "-e", "cpu-clock", "true"],
                                 capture_output=True).returncode != 0:
        raise SystemExit("--perf: perf cannot count cpu-clock here")
    for tool in ("h2load", "nginx", "taskset", "curl", "openssl"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is missing (scripts/bench installs it)")

    log(f"cores: proxies {procs.cpu_list(a.proxy_cpus)}, upstream "
        f"{procs.cpu_list(a.upstream_cpus)}, load {procs.cpu_list(a.load_cpus)}"
        + (f" ({a.layout_note})" if a.layout_note else ""))
    b = Bench(a)
    for p, why in missing.items():
        log(f"{p}: left out: {why}")
        b.excluded[p] = why
    b.main()


if __name__ == "__main__":
    main()
