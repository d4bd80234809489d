"""The life of the process: stop signals, a taken port 3000, the fatal path."""
import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import program

LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stop_signal_ends_with_status_0_and_no_output(start, workdir, sig):
    proc = start(workdir, wait_ports=[3000])
    # A request in flight does not delay the end; its connection is cut.
    client = socket.create_connection(("127.0.0.1", 3000), timeout=5)
    client.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n")
    time.sleep(0.1)
    proc.signal(sig)
    assert proc.wait(10) == 0
    assert client.recv(100) == b""
    client.close()
    assert proc.stderr() == ""
    assert proc.p.stdout.read() == b""


def test_two_signals_end_once_with_status_0(start, workdir):
    proc = start(workdir, wait_ports=[3000])
    proc.signal(signal.SIGTERM)
    proc.signal(signal.SIGINT)
    assert proc.wait(10) == 0
    assert proc.stderr() == ""


def test_port_3000_taken_keeps_running_silently(start, workdir):
    holder = socket.socket(socket.AF_INET6 if socket.has_ipv6 else socket.AF_INET)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("::" if socket.has_ipv6 else "0.0.0.0", 3000))
    holder.listen()
    try:
        proc = start(workdir)
        time.sleep(1.0)
        assert proc.p.poll() is None
        assert proc.stderr() == ""
        proc.signal(signal.SIGTERM)
        assert proc.wait(10) == 0
    finally:
        holder.close()


def run_probe(*args, close_stderr=False):
    argv = [str(program("handle_error_probe")), *args]
    if close_stderr:
        # Standard error closed outright, so the log write fails.
        argv = ["sh", "-c", 'exec "$0" "$@" 2>&-', *argv]
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=10)


@pytest.mark.parametrize("title,text,message", [
    ("StartTLS", "listen tcp :8443: bind: Address already in use",
     "StartTLS=>listen tcp :8443: bind: Address already in use\n"),
    ("", "boom", "=>boom\n"),
    ("t", "ends with a line end\n", "t=>ends with a line end\n"),
])
def test_handle_error_logs_one_line_and_exits_1(title, text, message):
    r = run_probe(title, text)
    assert r.returncode == 1
    err = r.stderr.decode()
    assert LINE.match(err), err
    assert err[len("2006/01/02 15:04:05 "):] == message
    assert r.stdout == b""


def test_handle_error_without_error_returns_silently():
    r = run_probe("StartTLS")
    assert r.returncode == 0
    assert r.stdout == b"returned\n"
    assert r.stderr == b""


def test_handle_error_exits_1_with_stderr_closed():
    assert run_probe("StartTLS", "gone", close_stderr=True).returncode == 1
