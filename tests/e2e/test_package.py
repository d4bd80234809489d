"""The Debian package of the release build: scripts/package builds it, lintian
finds no error in it, its unit passes systemd-analyze, its executables carry
the hardening flags, and, extracted into a temporary root, they serve and
check a working directory. Release build only: the package is made from it."""
import json
import os
import re
import shutil
import socket
import ssl
import subprocess

import pytest

from conftest import BUILD, ROOT, free_port, gates_yaml, wait_port, write_config

pytestmark = pytest.mark.skipif(BUILD.name != "release",
                                reason="the package is made from the release build")


@pytest.fixture(scope="module")
def deb():
    p = subprocess.run([str(ROOT / "scripts" / "package"), "release"], cwd=ROOT,
                       capture_output=True, text=True, timeout=600)
    assert p.returncode == 0, p.stderr[-3000:]
    path = p.stdout.strip().splitlines()[-1]
    assert path.endswith("_amd64.deb") or path.endswith(".deb"), p.stdout
    return path


@pytest.fixture(scope="module")
def root(deb, tmp_path_factory):
    r = tmp_path_factory.mktemp("pkgroot")
    subprocess.run(["dpkg-deb", "-x", deb, str(r)], check=True, timeout=60)
    return r


def test_lintian_finds_no_error(deb):
    p = subprocess.run(["lintian", "--tag-display-limit", "0", deb], capture_output=True,
                       text=True, timeout=300)
    errors = [l for l in p.stdout.splitlines() if l.startswith("E:")]
    assert errors == [], p.stdout


def test_the_package_lays_out_the_service(deb, root):
    info = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Version", "Depends"],
                          capture_output=True, text=True, check=True, timeout=30).stdout
    # One version: the package's, the Debian changelog's and the executables'.
    version = re.search(r"^Version: (\S+)$", info, re.M).group(1)
    changelog = (ROOT / "packaging/debian/changelog").read_text().splitlines()[0]
    assert changelog.startswith(f"tlsgate ({version}) "), changelog
    p = subprocess.run([str(root / "usr/bin/tlsgate-check"), "--version"], capture_output=True,
                       text=True, timeout=10)
    assert p.stdout == f"tlsgate-check {version}\n"
    # Dependencies come from the shared libraries the executables link.
    assert "libgnutls30" in info and "libnghttp2-14" in info and "libyaml-0-2" in info, info
    for path in ("usr/bin/tlsgate", "usr/bin/tlsgate-check", "etc/tlsgate/config/config.yaml",
                 "usr/lib/systemd/system/tlsgate.service", "usr/share/doc/tlsgate/copyright",
                 "usr/share/doc/tlsgate/OPERATIONS.md", "usr/share/man/man8/tlsgate-check.8.gz"):
        assert (root / path).exists(), path
    assert (root / "etc/tlsgate/certs").is_dir()
    assert not any((root / "etc/tlsgate/certs").iterdir()), "no key is shipped"
    control = subprocess.run(["dpkg-deb", "-e", deb, str(root / "DEBIAN")], check=True,
                             timeout=30)
    assert control.returncode == 0
    assert (root / "DEBIAN/conffiles").read_text().split() == ["/etc/tlsgate/config/config.yaml"]
    assert "adduser --system" in (root / "DEBIAN/postinst").read_text()
    for script in ("postinst", "prerm", "postrm"):
        subprocess.run(["sh", "-n", str(root / "DEBIAN" / script)], check=True, timeout=10)


def test_the_unit_passes_systemd_analyze(root, tmp_path):
    # verify needs the targets the unit is ordered against: the host's.
    units = root / "usr/lib/systemd/system"
    analyze_root = tmp_path / "root"
    shutil.copytree(root, analyze_root, symlinks=True)
    for host in ("/lib/systemd/system", "/usr/lib/systemd/system"):
        for entry in os.scandir(host) if os.path.isdir(host) else ():
            if entry.name.endswith((".target", ".slice")):
                target = analyze_root / "usr/lib/systemd/system" / entry.name
                if not target.exists() and not target.is_symlink():
                    shutil.copy2(entry.path, target, follow_symlinks=False)
    p = subprocess.run(["systemd-analyze", "--man=no", f"--root={analyze_root}", "verify",
                        "/usr/lib/systemd/system/tlsgate.service"],
                       capture_output=True, text=True, timeout=60)
    # verify warns about an unknown or bad setting and still exits 0.
    assert p.returncode == 0 and p.stdout + p.stderr == "", p.stdout + p.stderr
    assert units.is_dir()


def test_the_executables_are_hardened(root):
    for exe in ("tlsgate", "tlsgate-check"):
        path = root / "usr/bin" / exe
        # Debian 12's start files carry no CET note, so no linked executable
        # shows one; that flag, like stack-clash protection (which
        # hardening-check only reports as "unknown" without large frames), is
        # checked on the compile lines below.
        p = subprocess.run(["hardening-check", "--nocfprotection", str(path)],
                           capture_output=True, text=True, timeout=60)
        assert p.returncode == 0, p.stdout
        sections = subprocess.run(["readelf", "-S", str(path)], capture_output=True, text=True,
                                  check=True, timeout=30).stdout
        assert ".debug_info" not in sections, f"{exe} is not stripped"
    commands = json.loads((BUILD / "compile_commands.json").read_text())
    for c in commands:
        for flag in ("-fstack-protector-strong", "-D_FORTIFY_SOURCE=2",
                     "-fstack-clash-protection", "-fcf-protection", "-fPIE"):
            assert flag in c["command"], (flag, c["file"])


def test_the_extracted_executables_serve_and_check_a_working_directory(root, workdir):
    port = free_port()
    write_config(workdir, gates_yaml({"web": port}))
    bin_dir = root / "usr/bin"
    p = subprocess.run([str(bin_dir / "tlsgate-check")], cwd=workdir, capture_output=True,
                       text=True, timeout=30)
    assert p.returncode == 0, p.stdout
    assert p.stdout.splitlines()[-1] == "tlsgate would start every gate"
    proxy = subprocess.Popen([str(bin_dir / "tlsgate")], cwd=workdir, stdin=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    try:
        assert wait_port(port), proxy.stderr.read1().decode() if proxy.poll() else "no port"
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                answer = b""
                while chunk := tls.recv(65536):
                    answer += chunk
        assert answer.startswith(b"HTTP/1.1 200 ") and answer.endswith(b"\r\n\r\nHELLOWWWW\n")
    finally:
        proxy.terminate()
        assert proxy.wait(timeout=10) == 0


def test_cmake_install_lays_out_a_prefix(tmp_path):
    prefix = tmp_path / "prefix"
    p = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix), "--strip"],
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    for path in ("bin/tlsgate", "bin/tlsgate-check", "lib/systemd/system/tlsgate.service",
                 "etc/tlsgate/config/config.yaml", "share/doc/tlsgate/OPERATIONS.md",
                 "share/doc/tlsgate/copyright", "share/man/man8/tlsgate.8.gz"):
        assert (prefix / path).exists(), path
    assert (prefix / "etc/tlsgate/certs").is_dir()
