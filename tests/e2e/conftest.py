"""Shared fixtures for the end-to-end tests.

Every test starts the built executable (or a test program) in a temporary
working directory and talks to it over loopback with real clients. The suite
runs inside a private network namespace (scripts/test), so the fixed ports
3000 and 8443 are free for it.
"""
import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

# Re-exported: the tests take every shared piece from here.
from clients import (H1, H2, client_context, dechunk, h1_exchange, h2_exchange,  # noqa: F401
                     h2_head, parse_answer, tls_client)
from upstream import Upstream, UpstreamRequest, answer, reply  # noqa: F401

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TLSGATE_BUILD", ROOT / "build" / "release"))
if not BUILD.is_absolute():
    BUILD = ROOT / BUILD
TLSGATE = BUILD / "tlsgate"


def program(name):
    """Path of a built test program (tests/programs/NAME.cpp)."""
    return BUILD / name


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, host="127.0.0.1", timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def make_cert(directory, key_type="ec", name="localhost"):
    """Writes ssl.crt and ssl.key for `name` into directory with openssl."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    key_opts = (["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"] if key_type == "ec"
                else ["-newkey", "rsa:2048"])
    subprocess.run(["openssl", "req", "-x509", *key_opts, "-nodes", "-days", "2",
                    "-subj", f"/CN={name}", "-addext", f"subjectAltName=DNS:{name}",
                    "-keyout", str(directory / "ssl.key"), "-out", str(directory / "ssl.crt")],
                   check=True, capture_output=True, timeout=60)


@pytest.fixture(scope="session")
def cert_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    make_cert(d)
    return d


class Proc:
    """A started process with its standard error kept in a file."""

    def __init__(self, argv, cwd, env=None):
        self.cwd = Path(cwd)
        self.err_path = self.cwd / "stderr.log"
        self.err_file = open(self.err_path, "wb")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.p = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=self.err_file, env=full_env)

    def stderr(self):
        return self.err_path.read_text(errors="replace")

    def lines(self):
        return [l for l in self.stderr().splitlines() if l]

    def wait_log(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.stderr():
                return True
            if self.p.poll() is not None:
                return text in self.stderr()
            time.sleep(0.02)
        return False

    def signal(self, sig):
        if sig in (signal.SIGINT, signal.SIGTERM):
            self.wait_stop_signal_wait()
        self.p.send_signal(sig)

    def wait_stop_signal_wait(self, timeout=5.0):
        """Waits until the entry thread waits for SIGINT or SIGTERM: a stop
        signal sent earlier keeps its default effect and kills the process.
        Programs that never wait for one are signalled after the timeout."""
        wchan = Path(f"/proc/{self.p.pid}/task/{self.p.pid}/wchan")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.p.poll() is None:
            try:
                if "sigtimedwait" in wchan.read_text():
                    return
            except OSError:
                return
            time.sleep(0.01)

    def wait(self, timeout=10.0):
        return self.p.wait(timeout=timeout)

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.err_file.close()


def write_config(workdir, text, name="config.yaml"):
    cfg = Path(workdir) / "config"
    cfg.mkdir(parents=True, exist_ok=True)
    (cfg / name).write_text(text)


def gates_yaml(gates):
    """YAML text declaring {name: port} gates."""
    lines = ["main:", "  gates:"]
    for name, port in gates.items():
        lines += [f"    {name}:", f"      port: {port}"]
    return "\n".join(lines) + "\n"


@pytest.fixture
def workdir(tmp_path, cert_dir):
    """A working directory with certs/ copied in and no configuration yet."""
    certs = tmp_path / "certs"
    certs.mkdir()
    for f in ("ssl.crt", "ssl.key"):
        shutil.copy(cert_dir / f, certs / f)
    return tmp_path


@pytest.fixture
def start():
    """start(argv_or_None, cwd, env=None, wait_ports=()) -> Proc; stopped at teardown."""
    procs = []

    def _start(cwd, argv=None, env=None, wait_ports=()):
        proc = Proc([str(TLSGATE)] if argv is None else [str(a) for a in argv], cwd, env)
        procs.append(proc)
        for port in wait_ports:
            assert wait_port(port), f"port {port} did not open; stderr:\n{proc.stderr()}"
        return proc

    yield _start
    for proc in procs:
        proc.stop()


@pytest.fixture
def gate(workdir, start):
    """gate(upstream): the executable with one gate, forwarding to a scripted
    upstream on port 3000 (bound before the start, so the built-in backend
    fails to listen). upstream: an Upstream, a respond function for one, or
    None for nothing there. Returns (upstream, port, proc); the upstream is
    closed at teardown."""
    made = []

    def _gate(upstream):
        if upstream is not None and not isinstance(upstream, Upstream):
            upstream = Upstream(upstream, port=3000)
        made.append(upstream)
        port = free_port()
        write_config(workdir, gates_yaml({"web": port}))
        return upstream, port, start(workdir, wait_ports=[port])

    yield _gate
    for up in made:
        if up:
            up.close()
