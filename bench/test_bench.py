"""Checks of the harness's own logic: that failed runs are not counted, that
percentiles and ratios point the right way, that core sets never overlap on
a large machine, and that stopping a proxy also ends its workers.
Run with: /usr/bin/python3 -m pytest -q bench"""
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import procs  # noqa: E402
import run  # noqa: E402
import stats  # noqa: E402
import workloads  # noqa: E402

H2LOAD_OK = """
TLS Protocol: TLSv1.3
Cipher: TLS_AES_128_GCM_SHA256
Server Temp Key: X25519 253 bits
Application protocol: h2
finished in 4.00s, 14952.33 req/s, 1.26MB/s
requests: 44977 total, 44560 started, 44977 done, 44857 succeeded, 120 failed, 120 errored, 0 timeout
status codes: 44857 2xx, 0 3xx, 0 4xx, 0 5xx
traffic: 3.77MB (3948562) total, 4.56MB (4779900) headers (space savings 47.37%), 778.12KB (796810) data
"""

H2LOAD_404 = """
finished in 3.00s, 10905.33 req/s, 1.00MB/s
requests: 32716 total, 32716 started, 32716 done, 0 succeeded, 32716 failed, 0 errored, 0 timeout
status codes: 0 2xx, 0 3xx, 32716 4xx, 0 5xx
traffic: 3.00MB (3145728) total, 1.00MB (1048576) headers (space savings 0.00%), 1.00MB (1048576) data
"""

H2LOAD_REFUSED = """
finished in 1.00s, 0.00 req/s, 0B/s
requests: 0 total, 0 started, 0 done, 0 succeeded, 0 failed, 0 errored, 0 timeout
"""


@pytest.mark.parametrize("text,counted", [
    (H2LOAD_OK, True),  # 0.27% errors: under the 1% bound
    (H2LOAD_404, False),  # fast 404s must not win
    (H2LOAD_REFUSED, False),
    ("timed out after 72 s", False),
])
def test_h2load_runs_count_only_when_answers_are_2xx(text, counted):
    r = workloads.parse_h2load(text)
    assert (workloads.h2load_verdict(r) is None) == counted


def test_h2load_counters_and_bytes():
    r = workloads.parse_h2load(H2LOAD_OK)
    assert r["req_s_raw"] == 14952.33
    assert r["bytes"] == 3948562  # the exact count, not the rounded "3.77MB"
    assert (r["tls"], r["cipher"], r["alpn"]) == ("TLSv1.3", "TLS_AES_128_GCM_SHA256", "h2")


@pytest.mark.parametrize("line,counted", [
    ("requests=9000 non2xx=0 errors=3 resumed=0 rate=900.0 p50_us=100 p99_us=900", True),
    ("requests=9000 non2xx=0 errors=0 resumed=12 rate=900.0", False),  # not a full handshake
    ("requests=9000 non2xx=500 errors=0 resumed=0 rate=900.0", False),
    ("requests=0 non2xx=0 errors=64 resumed=0 rate=0.0", False),
    ("usage: handshake_load ...", False),
])
def test_handshake_runs_count_only_full_handshakes_with_2xx(line, counted):
    assert (workloads.handshake_verdict(workloads.parse_handshake(line)) is None) == counted


def test_latency_log_percentiles_use_2xx_only(tmp_path):
    log = tmp_path / "h2load.log"
    rows = [f"1700000000{i:06d}\t200\t{(i + 1) * 1000}" for i in range(100)]
    rows += ["1700000000999999\t502\t999999999", "1700000000999999\t-1\t5"]
    log.write_text("\n".join(rows) + "\n")
    p50, p99 = workloads.latency_from_log(log)
    assert (p50, p99) == (51.0, 99.0)
    empty = tmp_path / "empty.log"
    empty.write_text("")
    assert workloads.latency_from_log(empty) == (None, None)


def test_summary_and_ratios_point_the_right_way():
    s = stats.summarize([100.0, 90.0, None, 110.0])
    assert (s["median"], s["n"]) == (100.0, 3)
    assert s["spread"] == pytest.approx(0.10)
    assert stats.summarize([None]) is None
    sums = {"a": stats.summarize([10.0]), "b": stats.summarize([20.0]), "c": None}
    assert stats.best_peer(sums, higher_is_better=True) == ("b", 20.0)
    assert stats.best_peer(sums, higher_is_better=False) == ("a", 10.0)


def test_table_compares_with_the_best_peer_and_leaves_gaps_for_missing():
    rows = [
        ("h2", workloads.REQS, {"ours": stats.summarize([120.0]), "x": stats.summarize([100.0]),
                                "y": stats.summarize([60.0])}, "separate nginx"),
        ("idle", workloads.IDLE, {"ours": stats.summarize([12000.0]),
                                  "x": stats.summarize([16000.0]), "y": None}, "separate nginx"),
        ("h1", workloads.REQS, {"ours": None, "x": stats.summarize([100.0]), "y": None}, "-"),
    ]
    lines = stats.table(rows, "ours", ["x", "y"]).splitlines()
    assert lines[0].split("|")[1:-1][-2].strip() == "ours/best peer"
    h2, idle, h1 = (line.split("|")[1:-1] for line in lines[2:])
    assert [c.strip() for c in h2[5:8]] == ["1.20×", "2.00×", "1.20× (x)"]
    assert [c.strip() for c in idle[5:8]] == ["0.75×", "–", "0.75× (x)"]
    assert h1[2].strip() == "–" and h1[7].strip() == "–"


@pytest.mark.parametrize("ncpu,shared", [(15, False), (8, False), (5, False), (3, True), (2, True)])
def test_core_layout(ncpu, shared):
    proxy, upstream, load, note = run.layout(set(range(ncpu)), 2)
    assert len(proxy) == min(2, ncpu) and upstream and load
    disjoint = not (set(proxy) & set(upstream) or set(proxy) & set(load)
                    or set(upstream) & set(load))
    assert disjoint != shared
    assert (note is not None and "share" in note) == shared
    assert len(load) <= 8


def test_stop_ends_the_workers_it_saw(tmp_path):
    # A master whose worker does not end with it: SIGTERM goes to the master
    # only, so the worker must be ended by the PID recorded while it ran.
    script = "sleep 30 & echo $! > worker.pid; exec sleep 30"
    p = procs.Pinned("fake", ["sh", "-c", script], sorted(os.sched_getaffinity(0))[:1], tmp_path,
                     tmp_path / "out.log")
    deadline = time.monotonic() + 5
    while not (tmp_path / "worker.pid").exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.1)
    worker = int((tmp_path / "worker.pid").read_text())
    assert worker in procs.tree(p.pid)
    assert procs.rss_bytes(p.pid) > 0
    p.remember_tree()
    p.stop()
    assert procs.start_time(p.pid) is None
    assert procs.start_time(worker) is None


def test_upstream_connection_share_from_stub_status():
    page = ("Active connections: 3 \nserver accepts handled requests\n 120 120 5100 \n"
            "Reading: 0 Writing: 1 Waiting: 2 \n")
    before = workloads.parse_stub_status(page)
    assert before == (120, 5100)
    # 1,000 forwarded requests over 100 new connections, plus the second
    # reading's own connection and request.
    after = (120 + 101, 5100 + 1001)
    assert workloads.upstream_conns_per_1000(before, after) == 100.0
    assert workloads.parse_stub_status("<html>404</html>") is None
    assert workloads.upstream_conns_per_1000(None, after) is None


PERF_STAT = """# started on Mon Dec 21 16:47:01 2026

1200,,syscalls:sys_enter_recvfrom,2001234,100.00,,
0,,syscalls:sys_enter_read,2001234,100.00,,
<not counted>,,syscalls:sys_enter_write,0,100.00,,
800,,syscalls:sys_enter_epoll_ctl,2001234,100.00,,
"""


def test_system_calls_by_kind_skip_zero_and_uncounted():
    kinds = workloads.syscalls_by_kind(workloads.parse_perf_stat(PERF_STAT))
    assert kinds == {"recvfrom": 1200, "epoll_ctl": 800}


def test_heap_counter_adds_up_a_process_and_the_programs_it_starts(tmp_path):
    lib = run.build_alloc_counter(tmp_path)

    def count(argv):
        f = tmp_path / f"count-{len(argv)}"
        f.touch()
        env = dict(os.environ, LD_PRELOAD=str(lib), ALLOC_COUNT_FILE=str(f))
        subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL, timeout=30)
        return workloads.read_alloc_counts(f)

    one = count(["ls", "-l", "/"])
    assert one[0] > 0 and one[2] > 0
    # The shell's children map the same file again after exec: three runs
    # of ls count at least three times what one did.
    three = count(["sh", "-c", "ls -l / ; ls -l / ; ls -l /"])
    assert three[0] >= 3 * one[0]
