"""Processes the harness starts: pinned start, readiness, process-tree
accounting (resident memory, CPU time, threads) and a stop that only ever
signals PIDs this harness started or their descendants."""
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def children_map():
    """ppid -> [pid] for every process visible now."""
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: split after the last ')'.
        fields = stat[stat.rfind(")") + 2:].split()
        out.setdefault(int(fields[1]), []).append(int(entry))
    return out


def start_time(pid):
    """Kernel start time of pid (clock ticks since boot), or None when it is gone.
    With the PID it names one process even after the PID is reused."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return int(stat[stat.rfind(")") + 2:].split()[19])


def tree(pid):
    """pid and all its descendants."""
    kids = children_map()
    todo, seen = [pid], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo.extend(kids.get(p, []))
    return seen


def _status_field(pid, name):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(name + ":"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return None


def rss_bytes(pid):
    """Resident memory of the whole process tree, in bytes."""
    total = 0
    for p in tree(pid):
        v = _status_field(p, "VmRSS")
        if v:
            total += int(v.split()[0]) * 1024
    return total


def cpu_split(pid):
    """(user, system) CPU seconds of the whole process tree so far."""
    user = system = 0
    for p in tree(pid):
        try:
            stat = Path(f"/proc/{p}/stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        user += int(fields[11])
        system += int(fields[12])
    return user / CLK_TCK, system / CLK_TCK


def cpu_seconds(pid):
    """User + system CPU time of the whole process tree so far."""
    return sum(cpu_split(pid))


def describe_threads(pid):
    """One line per process of the tree: name, thread count, allowed CPUs."""
    parts = []
    for p in tree(pid):
        try:
            tasks = os.listdir(f"/proc/{p}/task")
            comm = Path(f"/proc/{p}/comm").read_text().strip()
        except OSError:
            continue
        cpus = _status_field(p, "Cpus_allowed_list")
        parts.append(f"{comm}[{p}]: {len(tasks)} threads on cpus {cpus}")
    return "; ".join(parts)


def wait_port(port, host="127.0.0.1", timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def wait_port_free(port, host="127.0.0.1", timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((host, port))
                return True
            except OSError:
                time.sleep(0.05)
    return False


class Pinned:
    """A server started under taskset on the given cores, output in a log file."""

    def __init__(self, name, argv, cpus, cwd, log_path, env=None, alloc_file=None):
        self.name = name
        # The heap-call counter's file when it was preloaded (run_cost reads it).
        self.alloc_file = alloc_file
        self.log_path = Path(log_path)
        self.log = open(self.log_path, "wb")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.p = subprocess.Popen(["taskset", "-c", cpu_list(cpus), *argv], cwd=cwd,
                                  stdin=subprocess.DEVNULL, stdout=self.log,
                                  stderr=subprocess.STDOUT, env=full_env)
        self.known = {}

    @property
    def pid(self):
        return self.p.pid

    def remember_tree(self):
        """Records the current descendants so stop() can reach them by PID."""
        for pid in tree(self.p.pid):
            if pid != self.p.pid and pid not in self.known:
                t = start_time(pid)
                if t is not None:
                    self.known[pid] = t

    def alive(self):
        return self.p.poll() is None

    def log_tail(self, n=5):
        try:
            lines = self.log_path.read_text(errors="replace").splitlines()
        except OSError:
            return ""
        return " | ".join(lines[-n:])

    def stop(self, timeout=5.0):
        self.remember_tree()
        if self.alive():
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(timeout=timeout)
        # Workers that outlive their master are ours too; end them by PID.
        deadline = time.monotonic() + timeout
        for pid, started in sorted(self.known.items()):
            while time.monotonic() < deadline and start_time(pid) == started:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    break
                time.sleep(0.02)
        self.log.close()
