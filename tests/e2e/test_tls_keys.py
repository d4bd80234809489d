"""Every kind of server key the PEM loader takes signs handshakes that a
client accepts, under TLS 1.2 and 1.3, and the request behind them is served."""
import subprocess

import pytest

from conftest import free_port, program

KEYS = {
    "rsa": ["-newkey", "rsa:2048"],
    "ec384": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"],
    "ed25519": ["-newkey", "ed25519"],
}


@pytest.fixture(scope="module")
def key_dirs(tmp_path_factory):
    dirs = {}
    for kind, opts in KEYS.items():
        d = tmp_path_factory.mktemp(kind)
        subprocess.run(["openssl", "req", "-x509", *opts, "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-keyout", str(d / "ssl.key"),
                        "-out", str(d / "ssl.crt")], check=True, capture_output=True, timeout=60)
        dirs[kind] = d
    return dirs


@pytest.mark.parametrize("kind, version, sigalgs, signature", [
    ("rsa", "-tls1_3", None, "RSA-PSS"),
    ("rsa", "-tls1_2", None, "RSA-PSS"),
    ("rsa", "-tls1_2", "RSA+SHA384", "RSA"),
    ("ec384", "-tls1_3", None, "ECDSA"),
    ("ec384", "-tls1_2", None, "ECDSA"),
    ("ed25519", "-tls1_3", None, "ed25519"),
    ("ed25519", "-tls1_2", None, "ed25519"),
])
def test_handshake_signed_with_each_key_kind(start, workdir, key_dirs, kind, version, sigalgs,
                                             signature):
    for f in ("ssl.crt", "ssl.key"):
        (workdir / "certs" / f).write_bytes((key_dirs[kind] / f).read_bytes())
    port = free_port()
    start(workdir, [program("gate_probe"), "alpha", port], wait_ports=(port,))
    args = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost",
            version, "-alpn", "http/1.1", "-ign_eof"]
    if sigalgs:
        args += ["-sigalgs", sigalgs]
    out = subprocess.run(args, input=b"GET /k HTTP/1.1\r\nHost: localhost\r\nConnection: close"
                                     b"\r\n\r\n", capture_output=True, timeout=15)
    text = out.stdout.decode(errors="replace")
    assert f"Peer signature type: {signature}\n" in text, text
    assert f"New, TLSv1.{version[-1]}, Cipher is " in text, text
    assert "HTTP/1.1 200 OK" in text and "target /k\n" in text, text
