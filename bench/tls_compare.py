#!/usr/bin/python3
"""tlsgate over OpenSSL against tlsgate over GnuTLS: two builds of the same
tree (TLSGATE_TLS=openssl and =gnutls), the same work, runs alternating
A B A B, medians and spread, and the ratio gnutls/openssl as a markdown table.

The workloads and the harness are bench/run.py's: the separate nginx upstream
on 127.0.0.1:3000, h2load for req/s and the 1 MiB answers, handshake_load for
full handshakes (ECDSA P-256, then RSA 2048), idle_client.py for the bytes
per idle connection. Runs inside a private network namespace when it can
(root), so only its own loopback is used and ports 3000 and 8443 are free.

  bench/tls_compare.py [--openssl build/openssl/tlsgate] [--gnutls build/release/tlsgate]
                       [--runs 3] [--duration 10] [--idle-conns 5000]
                       [--proxy-cpus 8,9] [--upstream-cpus 10] [--load-cpus 11-14]
                       [--workloads h2,h1,...] [--quick]
"""
import argparse
import json
import os
import resource
import shutil
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import peers  # noqa: E402
import run as harness  # noqa: E402
import stats  # noqa: E402
import workloads  # noqa: E402

ROOT = HERE.parent
GNUTLS = "gnutls"
DEFAULT_WORKLOADS = "h2,h1,handshake,stream_h2,stream_h1,idle_h1,idle_h2"


class Pass(harness.Bench):
    """One certificate's worth of runs; keeps the results instead of
    printing run.py's report."""

    def __init__(self, args, key_type):
        super().__init__(args)
        if key_type == "rsa":
            self.cert, self.key = harness.make_cert(self.scratch / "cert-rsa", "rsa")
        self.results = None

    def report(self, results):
        self.results = results
        return ""



def table(sections):
    """sections: (label, workload, results). One row per workload and metric."""
    head = ["workload", "metric", "openssl", "gnutls", "gnutls/openssl"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for label, w, results in sections:
        for m in w.metrics:
            sums = {}
            for name in (peers.OURS, GNUTLS):
                runs = results.get(w.name, {}).get(name, [])
                sums[name] = stats.summarize([r.get(m.key) for r in runs if not r.get("invalid")])
            a, b = sums[peers.OURS], sums[GNUTLS]
            r = stats.ratio(b and b["median"], a and a["median"])
            better = "" if m.higher_is_better else " (lower is better)"
            lines.append(f"| {label} | {m.label}{better} | {stats.cell(a, m.fmt)} | "
                         f"{stats.cell(b, m.fmt)} | {stats.ratio_cell(r)} |")
    return "\n".join(lines)


def invalid_runs(sections):
    out = []
    for label, w, results in sections:
        for name in (peers.OURS, GNUTLS):
            for i, res in enumerate(results.get(w.name, {}).get(name, [])):
                if res.get("invalid"):
                    out.append(f"- {label} #{i + 1} "
                               f"{'openssl' if name == peers.OURS else name}: {res['invalid']}")
    return out


def negotiated(sections):
    out = []
    for label, w, results in sections:
        for name in (peers.OURS, GNUTLS):
            runs = [r for r in results.get(w.name, {}).get(name, []) if not r.get("invalid")]
            if runs and runs[0].get("negotiated"):
                cpu = stats.summarize([r.get("proxy_cpu_cores") for r in runs])
                out.append(f"- {label} {'openssl' if name == peers.OURS else name}: "
                           f"{runs[0]['negotiated']}"
                           + (f", cpu {cpu['median']:.2f}" if cpu else ""))
    return out


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--openssl", default=str(ROOT / "build" / "openssl" / "tlsgate"))
    ap.add_argument("--gnutls", default=str(ROOT / "build" / "release" / "tlsgate"))
    ap.add_argument("--quick", action="store_true", help="1 run of 3 s, 500 idle connections")
    ap.add_argument("--runs", type=int)
    ap.add_argument("--duration", type=float)
    ap.add_argument("--warmup", type=float)
    ap.add_argument("--idle-conns", type=int)
    ap.add_argument("--proxy-cpus", default="8,9")
    ap.add_argument("--upstream-cpus", default="10")
    ap.add_argument("--load-cpus", default="11-14")
    ap.add_argument("--workloads", default=DEFAULT_WORKLOADS)
    ap.add_argument("--no-rsa", action="store_true", help="skip the RSA 2048 handshake pass")
    ap.add_argument("--out", help="directory for report.md and the raw runs")
    a = ap.parse_args()
    a.runs = max(1, min(a.runs or (1 if a.quick else 3), 20))
    a.duration = max(1.0, min(a.duration or (3.0 if a.quick else 10.0), 120.0))
    a.warmup = a.warmup if a.warmup is not None else (1.0 if a.quick else 2.0)
    a.idle_conns = max(1, min(a.idle_conns or (500 if a.quick else 5000), 20000))
    return a


def harness_args(a, out, names):
    """The namespace run.py's Bench expects."""
    return argparse.Namespace(
        runs=a.runs, duration=a.duration, warmup=a.warmup, idle_conns=a.idle_conns, workers=2,
        proxy_cpus=harness.parse_cpus(a.proxy_cpus),
        upstream_cpus=harness.parse_cpus(a.upstream_cpus),
        load_cpus=harness.parse_cpus(a.load_cpus), proxies=[peers.OURS, GNUTLS],
        workloads=[workloads.BY_NAME[n] for n in names], upstream="nginx",
        tlsgate=Path(a.openssl).resolve(), out=out, keep=False, perf=False, layout_note=None,
        handshake_tool=a.handshake_tool)


def main():
    a = parse_args()
    if os.geteuid() == 0 and not os.environ.get("TLS_COMPARE_INSIDE") and \
            shutil.which("unshare") and shutil.which("ip"):
        env = dict(os.environ, TLS_COMPARE_INSIDE="1")
        argv = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                sys.executable, *sys.argv]
        os.execvpe("unshare", argv, env)

    for exe in (a.openssl, a.gnutls):
        if not Path(exe).exists():
            raise SystemExit(f"{exe} does not exist: build it first")
    gnutls_exe = Path(a.gnutls).resolve()
    peers.PEERS[GNUTLS] = lambda d, workers, port, cert, key: peers.tlsgate(
        d, gnutls_exe, port, cert, key)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (65536, max(hard, 65536)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(65536, hard), hard))
    peers.NOFILE = resource.getrlimit(resource.RLIMIT_NOFILE)[0]

    out = Path(a.out) if a.out else ROOT / "build" / "bench" / (
        "tls-" + time.strftime("%Y%m%d-%H%M%S"))
    out.mkdir(parents=True, exist_ok=True)
    (ROOT / "build" / "bench").mkdir(parents=True, exist_ok=True)
    a.handshake_tool = harness.build_handshake_tool(ROOT / "build" / "bench")

    names = [n for n in a.workloads.split(",") if n]
    passes = [("ecdsa", names)]
    if "handshake" in names and not a.no_rsa:
        passes.append(("rsa", ["handshake"]))
    sections = []
    for key_type, wanted in passes:
        d = out / key_type
        d.mkdir(exist_ok=True)
        b = Pass(harness_args(a, d, wanted), key_type)
        b.main()
        for w in b.args.workloads:
            label = w.name
            if w.name == "handshake":
                label += " (ECDSA P-256)" if key_type == "ecdsa" else " (RSA 2048)"
            sections.append((label, w, b.results))
        if b.excluded:
            raise SystemExit(f"left out: {b.excluded}")

    text = ["# tlsgate: OpenSSL against GnuTLS", ""]
    text.append(f"- machine: {os.cpu_count()} cores; tlsgate on cores {a.proxy_cpus} "
                f"(one loop per core), nginx upstream on {a.upstream_cpus}, load on "
                f"{a.load_cpus}")
    text.append(f"- runs: {a.runs} per build and workload, alternating openssl gnutls; "
                f"{a.duration:g} s after {a.warmup:g} s warm-up; idle: {a.idle_conns} "
                "connections")
    text.append("- cells: median ± half the min–max range as a share of the median")
    text.append(f"- builds: openssl {a.openssl}, gnutls {a.gnutls}")
    text.append("")
    text.append(table(sections))
    bad = invalid_runs(sections)
    if bad:
        text += ["", "Runs not counted:", *bad]
    text += ["", "Negotiated (first counted run) and proxy CPU use (median cores busy):",
             *negotiated(sections)]
    report = "\n".join(text) + "\n"
    (out / "report.md").write_text(report)
    (out / "sections.json").write_text(json.dumps(
        [(label, w.name, results) for label, w, results in sections], default=str, indent=1))
    print(report)


if __name__ == "__main__":
    main()
