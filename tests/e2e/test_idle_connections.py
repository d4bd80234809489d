"""Quiet connections: a connection that has gone idle between requests keeps
serving when its client speaks again, and one whose client leaves while it is
idle is let go (its descriptor closed)."""
import os
import time
from pathlib import Path

import pytest

from conftest import H1, H2, free_port, program

COUNT = 40


def descriptors(pid):
    """The server's open sockets (its loops open other descriptors lazily)."""
    fds = Path(f"/proc/{pid}/fd")
    count = 0
    for fd in fds.iterdir():
        try:
            count += os.readlink(fd).startswith("socket:")
        except FileNotFoundError:
            pass
    return count


def wait_descriptors(pid, at_most, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and descriptors(pid) > at_most:
        time.sleep(0.05)
    return descriptors(pid)


# How long the connections stay quiet: an HTTP/1 connection parks as soon as
# it is quiet, an HTTP/2 session once its loop's sweep finds it still quiet
# (one to two seconds).
@pytest.mark.parametrize("client,quiet", [(H1, 0.3), (H2, 2.5)], ids=["http1", "h2"])
def test_quiet_connections_wake_and_are_let_go(start, workdir, client, quiet):
    port = free_port()
    proc = start(workdir, [program("gate_probe"), "alpha", port], wait_ports=(port,))
    pid = proc.p.pid
    time.sleep(0.2)  # the port probe's connection is gone
    baseline = descriptors(pid)

    clients = [client(port) for _ in range(COUNT)]
    first = [c.get(f"/first/{i}") for i, c in enumerate(clients)]
    assert all(status == 200 for status, _ in first)
    assert descriptors(pid) >= baseline + COUNT

    # Every connection is quiet now; each must answer again, with an answer
    # for its own request.
    time.sleep(quiet)
    again = [c.get(f"/again/{i}") for i, c in enumerate(clients)]
    for i, (status, body) in enumerate(again):
        assert status == 200
        assert f"/again/{i}".encode() in body, body

    # Clients that leave while their connections are quiet free them.
    for c in clients[: COUNT // 2]:
        c.close()
    assert wait_descriptors(pid, baseline + COUNT - COUNT // 2) <= baseline + COUNT - COUNT // 2
    for c in clients[COUNT // 2:]:
        c.close()
    assert wait_descriptors(pid, baseline) <= baseline
    assert proc.p.poll() is None, proc.stderr()
