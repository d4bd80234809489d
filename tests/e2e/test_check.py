"""tlsgate-check against working directories with the mistakes operators
make: what it prints (one finding a line, the file first), its exit status,
and that its verdict and error texts are the proxy's own."""
import datetime
import os
import re
import socket
import subprocess
import time

import pytest

from conftest import BUILD, TLSGATE, free_port, gates_yaml, make_cert, wait_port, write_config

CHECK = BUILD / "tlsgate-check"
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def check(cwd, *args):
    p = subprocess.run([str(CHECK), *args], cwd=cwd, capture_output=True, text=True, timeout=30)
    # Findings go to standard output; a sanitizer build says nothing else.
    assert p.stderr == "", p.stderr
    return p.returncode, p.stdout.splitlines()


def has(lines, pattern):
    return any(re.search(pattern, line) for line in lines)


def test_a_good_directory_passes_with_every_finding_on_a_line_of_its_own(workdir):
    port = free_port()
    write_config(workdir, gates_yaml({"web": port}))
    status, lines = check(workdir)
    assert status == 0, lines
    assert lines[:3] == ["config/config.json: absent", "config/config.toml: absent",
                         "config/config.yaml: the proxy reads this file"]
    assert f'config/config.yaml: gate "web" listens on port {port}' in lines
    assert "certs/ssl.crt: subject CN=localhost" in lines
    assert "certs/ssl.crt: names DNS:localhost (localhost among them)" in lines, lines
    assert "certs/ssl.key: key ECDSA prime256v1, matching the certificate" in lines
    assert has(lines, r"^certs/ssl\.crt: valid from \d{4}-\d\d-\d\d .* until \d{4}-")
    # The path first on every line but the verdict.
    assert all(re.match(r"^(config/|certs/|:3000: )", l) for l in lines[:-1]), lines
    assert lines[-1] == "tlsgate would start every gate"


# (file name, text, the lines expected): each a mistake a new user made.
CONFIG_MISTAKES = [
    ("config.yaml", "main: {gates: {web: {port: 8443}\n",
     [r"^config/config\.yaml:2:1: error: did not find expected ',' or '}' \(while parsing a flow "
      r"mapping\) \(the file is ignored whole: no gate starts\)$"]),
    ("config.yaml", "main:\n  gates:\n    web:\n      port: 8443\n     api:\n       port: 9443\n",
     [r"^config/config\.yaml:5:6: error: "]),
    ("config.yaml", "main:\n  gates:\n    web:\n      port: 8443\n      port: 9443\n",
     [r'^config/config\.yaml:5:7: error: duplicate key "port"']),
    ("config.yaml", "- main\n- gates\n",
     [r"^config/config\.yaml:1:1: error: the top-level node is a sequence, not a mapping"]),
    ("config.toml", "[main.gates.web]\nport = 8443\n",
     [r"^config/config\.toml: the proxy reads this file, as YAML whatever its name$",
      r"^config/config\.toml:\d+:\d+: error: ",
      r"^config/config\.yaml: warning: not read: config/config\.toml comes first in the search$"]),
    ("config.yaml", "main:\n  gates:\n  web:\n    port: 8443\n",
     [r"^config/config\.yaml: error: no gate under main\.gates: the proxy starts none \(the "
      r"file's keys: main\.gates, main\.web\.port\)$"]),
    ("config.yaml", "# only a comment\n",
     [r"^config/config\.yaml: error: no gate under main\.gates: the proxy starts none \(the "
      r"file holds no key\)$"]),
]


@pytest.mark.parametrize("name,text,expected", CONFIG_MISTAKES)
def test_a_rejected_or_empty_configuration_is_shown_with_file_line_and_column(
        workdir, name, text, expected):
    write_config(workdir, text, name)
    if name != "config.yaml":
        write_config(workdir, gates_yaml({"web": 8443}))
    status, lines = check(workdir)
    assert status == 1, lines
    for pattern in expected:
        assert has(lines, pattern), (pattern, lines)
    assert lines[-1] == "tlsgate would not start every gate"


def test_a_configuration_in_the_wrong_place_is_not_found(workdir):
    (workdir / "config.yaml").write_text(gates_yaml({"web": 8443}))
    status, lines = check(workdir)
    assert status == 1
    assert "config: error: no such directory: the proxy finds no configuration and starts no " \
           "gate" in lines
    (workdir / "config").mkdir()
    status, lines = check(workdir)
    assert status == 1
    assert len([l for l in lines if l.endswith(": absent")]) == 13, lines
    assert "config: error: no configuration file: the proxy starts no gate" in lines


def test_a_chosen_file_that_cannot_be_read_says_why(workdir):
    # A FIFO in the first candidate's place: the search takes it, the read
    # refuses it, and the proxy never tries config.yaml.
    (workdir / "config").mkdir()
    os.mkfifo(workdir / "config" / "config.json")
    write_config(workdir, gates_yaml({"web": free_port()}))
    status, lines = check(workdir)
    assert status == 1
    assert ("config/config.json: error: is not a regular file (the file is ignored whole: no gate "
            "starts)") in lines, lines


def test_a_directory_named_like_a_candidate_is_passed_over(workdir):
    (workdir / "config" / "config.json").mkdir(parents=True)
    write_config(workdir, gates_yaml({"web": free_port()}), "config.yml")
    status, lines = check(workdir)
    assert status == 0, lines
    assert "config/config.json: a directory, passed over" in lines
    assert "config/config.yml: the proxy reads this file" in lines


def test_ports_as_the_listener_resolves_them_and_what_would_fail(workdir):
    taken = socket.socket(socket.AF_INET6)
    taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    taken.bind(("::", 0))
    taken.listen()
    busy = taken.getsockname()[1]
    free = free_port()
    text = ("main:\n  gates:\n"
            f"    a-hex:\n      port: {hex(free)}\n"
            f"    b-same:\n      port: {free}\n"
            f"    c-busy:\n      port: {busy}\n"
            "    d-big:\n      port: 99999\n"
            "    e-name:\n      port: no-such-service\n"
            "    f-backend:\n      port: 3000\n"
            "    g-none:\n      note: no port here\n")
    write_config(workdir, text)
    try:
        status, lines = check(workdir)
    finally:
        taken.close()
    assert status == 1
    f = "config/config.yaml: "
    assert f'{f}gate "a-hex" listens on port {free}' in lines, lines
    assert (f'{f}error: gate "b-same" port "{free}": the port of gate "a-hex" too; the second '
            "gate to listen ends the proxy") in lines
    assert has(lines, rf'^{f}error: gate "c-busy" port "{busy}": listen tcp :{busy}: bind: '
                      r"Address already in use \(taken on this machine")
    assert f'{f}error: gate "d-big" port "99999": listen tcp: address 99999: invalid port' in lines
    assert (f'{f}error: gate "e-name" port "no-such-service": listen tcp: lookup '
            "tcp/no-such-service: unknown port") in lines
    assert has(lines, rf'^{f}error: gate "f-backend" port "3000": the test backend\'s port')
    assert has(lines, rf'^{f}warning: gate "g-none" has no port')


def test_a_service_name_resolves_through_the_system(workdir):
    write_config(workdir, gates_yaml({"web": "https"}))
    status, lines = check(workdir)
    # Port 443 needs root or CAP_NET_BIND_SERVICE; the verdict follows what
    # listening says, the resolution shows either way.
    assert has(lines, r'gate "web" (listens on port 443 \("https"\)|port "https" \(443\): listen)')


def test_the_taken_test_backend_port_is_a_warning(workdir):
    write_config(workdir, gates_yaml({"web": free_port()}))
    backend = socket.socket(socket.AF_INET6)
    backend.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        backend.bind(("::", 3000))
    except OSError:
        pytest.skip("port 3000 is taken outside this test")
    backend.listen()
    try:
        status, lines = check(workdir)
    finally:
        backend.close()
    assert status == 0, lines
    assert has(lines, r"^:3000: warning: the test backend cannot listen \(listen tcp :3000: bind: "
                      r"Address already in use\); it stays silent")


def proxy_fate(workdir, ports):
    """Starts the proxy: 'fails' with its StartTLS message when it exits, or
    'serves' when it still runs with every port open. Stopped either way."""
    err = open(workdir / "proxy.log", "wb")
    p = subprocess.Popen([str(TLSGATE)], cwd=workdir, stdin=subprocess.DEVNULL, stderr=err)
    try:
        # Without a port to wait for, a proxy still running after 3 s serves.
        deadline = time.monotonic() + (10 if ports else 3)
        while time.monotonic() < deadline:
            if p.poll() is not None:
                log = (workdir / "proxy.log").read_text()
                m = re.search(rf"^{STAMP}(StartTLS=>.*)$", log, re.M)
                return "fails", m.group(1) if m else log
            if ports and all(wait_port(port, timeout=0.05) for port in ports):
                # A gate listens before it loads the key pair, and another
                # gate may still fail: serving is still running a moment on
                # (longer than the thread sanitizer's 1 s pause at exit).
                time.sleep(1.5)
                if p.poll() is None:
                    return "serves", None
                continue
            time.sleep(0.02)
        return "serves" if not ports else "hangs", None
    finally:
        if p.poll() is None:
            p.terminate()
            p.wait(timeout=10)
        err.close()


@pytest.fixture(scope="module")
def pems(tmp_path_factory):
    d = tmp_path_factory.mktemp("check-pems")
    make_cert(d / "other")
    return {"other key": (d / "other" / "ssl.key").read_bytes()}


# How the certificate files are spoiled: (what, expected path on the line).
CERT_FAULTS = [
    ("no cert", "certs/ssl.crt"),
    ("no key", "certs/ssl.key"),
    ("swapped", "certs/ssl.crt"),
    ("other key", "certs/ssl.key"),
]


@pytest.mark.parametrize("fault,path", CERT_FAULTS)
def test_a_certificate_fault_is_the_very_line_the_proxy_logs(workdir, pems, fault, path):
    port = free_port()
    write_config(workdir, gates_yaml({"web": port}))
    crt, key = workdir / "certs" / "ssl.crt", workdir / "certs" / "ssl.key"
    if fault == "no cert":
        crt.unlink()
    elif fault == "no key":
        key.unlink()
    elif fault == "swapped":
        a, b = crt.read_bytes(), key.read_bytes()
        crt.write_bytes(b)
        key.write_bytes(a)
    else:
        key.write_bytes(pems["other key"])
    status, lines = check(workdir)
    fate, message = proxy_fate(workdir, [port])
    assert (status, fate) == (1, "fails"), (lines, message)
    assert f"{path}: error: {message}" in lines, (message, lines)


CONFIG_FATES = [
    {"a": "P", "b": "P"},        # two gates on one port
    {"a": "P", "b": "Q"},        # two good gates
    {"a": "99999"},              # a port the listener refuses
]


@pytest.mark.parametrize("gates", CONFIG_FATES)
def test_the_verdict_is_the_proxys_fate(workdir, gates):
    p, q = free_port(), free_port()
    ports = {k: {"P": p, "Q": q}.get(v, v) for k, v in gates.items()}
    write_config(workdir, gates_yaml(ports))
    status, lines = check(workdir)
    fate, _ = proxy_fate(workdir, [v for v in ports.values() if isinstance(v, int)])
    assert (status == 0) == (fate == "serves"), (lines, fate)


def make_dated_cert(directory, name, not_before, not_after):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
            .sign(key, hashes.SHA256()))
    (directory / "ssl.crt").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (directory / "ssl.key").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))


NOW = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
DAY = datetime.timedelta(days=1)
# (certificate name, not before, not after, the warning expected)
CERT_WARNINGS = [
    ("localhost", NOW - 10 * DAY, NOW + 10 * DAY + DAY / 2, r"warning: expires in 10 days, on "),
    ("localhost", NOW - 10 * DAY, NOW - DAY, r"warning: expired on \d{4}-\d\d-\d\d"),
    ("localhost", NOW + 2 * DAY, NOW + 400 * DAY, r"warning: not valid before "),
    ("example.org", NOW - DAY, NOW + 400 * DAY,
     r"warning: names DNS:example\.org: localhost, the host every gate serves, is not among"),
]


@pytest.mark.parametrize("name,not_before,not_after,warning", CERT_WARNINGS)
def test_certificate_warnings_leave_the_verdict_alone(workdir, name, not_before, not_after,
                                                     warning):
    make_dated_cert(workdir / "certs", name, not_before, not_after)
    write_config(workdir, gates_yaml({"web": free_port()}))
    status, lines = check(workdir)
    assert status == 0, lines
    assert has(lines, r"^certs/ssl\.crt: " + warning), lines


def test_an_rsa_key_and_a_chain_are_described(workdir, tmp_path):
    make_cert(workdir / "certs", key_type="rsa")
    # A second certificate after the leaf makes a chain of two.
    make_cert(tmp_path / "ca")
    with open(workdir / "certs" / "ssl.crt", "ab") as f:
        f.write((tmp_path / "ca" / "ssl.crt").read_bytes())
    write_config(workdir, gates_yaml({"web": free_port()}))
    status, lines = check(workdir)
    assert status == 0, lines
    assert "certs/ssl.key: key RSA 2048 bits, matching the certificate" in lines
    assert "certs/ssl.crt: chain of 2 certificates, the leaf first" in lines


def test_minus_c_checks_another_directory_and_names_its_files(workdir, tmp_path_factory):
    write_config(workdir, gates_yaml({"web": free_port()}))
    elsewhere = tmp_path_factory.mktemp("elsewhere")
    status, lines = check(elsewhere, "-C", str(workdir))
    assert status == 0, lines
    assert f"{workdir}/config/config.yaml: the proxy reads this file" in lines
    assert has(lines, rf"^{re.escape(str(workdir))}/certs/ssl\.crt: subject CN=localhost")
    status, lines = check(elsewhere, f"--directory={workdir}/nowhere")
    assert status == 1


def test_version_help_and_a_wrong_command_line(tmp_path):
    p = subprocess.run([str(CHECK), "--version"], capture_output=True, text=True, timeout=10)
    assert p.returncode == 0
    m = re.fullmatch(r"tlsgate-check (\d+\.\d+\.\d+)\n", p.stdout)
    assert m, p.stdout
    # The proxy takes no arguments; its version is a string in the executable.
    assert f"tlsgate version {m.group(1)}".encode() in TLSGATE.read_bytes()
    p = subprocess.run([str(CHECK), "--help"], capture_output=True, text=True, timeout=10)
    assert p.returncode == 0 and p.stdout.startswith("usage: tlsgate-check [-C DIR]")
    for wrong in (["--frobnicate"], ["-C"], ["-C", ""]):
        p = subprocess.run([str(CHECK), *wrong], capture_output=True, text=True, timeout=10,
                           cwd=tmp_path)
        assert p.returncode == 2, wrong
        assert p.stderr.startswith("tlsgate-check: ") and p.stdout == ""
