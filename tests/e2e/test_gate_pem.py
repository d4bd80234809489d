"""Every way the certificate and key files can be wrong ends the gate with
exit status 1 and one "StartTLS=>" line after its start line. Fixtures are
made here with openssl."""
import re
import subprocess

import pytest

from conftest import free_port, program

STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True, check=True,
                          timeout=60).stdout


@pytest.fixture(scope="module")
def pem(cert_dir):
    """PEM texts by name: the session's EC pair and the odd ones out."""
    ed448_key = openssl("genpkey", "-algorithm", "ed448")
    key_file = cert_dir / "ed448.key"
    key_file.write_bytes(ed448_key)
    ec_params = openssl("ecparam", "-name", "prime256v1")
    ec_key = (cert_dir / "ssl.key").read_bytes()
    return {
        "cert": (cert_dir / "ssl.crt").read_bytes(),
        "key": ec_key,
        "other ec key": openssl("genpkey", "-algorithm", "ec",
                                "-pkeyopt", "ec_paramgen_curve:P-256"),
        "rsa key": openssl("genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:2048"),
        "x25519 key": openssl("genpkey", "-algorithm", "x25519"),
        "ed448 cert": openssl("req", "-x509", "-key", str(key_file), "-days", "2",
                              "-subj", "/CN=localhost"),
        "ec params": ec_params,
        "public key": openssl("pkey", "-pubout", stdin=ec_key),
        "garbage key": b"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
        "garbage cert": b"-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n",
        "text": b"not a PEM file\n",
    }


CASES = [
    # (cert file, key file, error text); None leaves the file out.
    (None, "key", "open ./certs/ssl.crt: no such file or directory"),
    ("cert", None, "open ./certs/ssl.key: no such file or directory"),
    ("text", None, "open ./certs/ssl.key: no such file or directory"),
    ("key", "cert", "tls: failed to find certificate PEM data in certificate input, but did find "
                    "a private key; PEM inputs may have been switched"),
    ("text", "key", "tls: failed to find any PEM data in certificate input"),
    ("ec params+public key", "key",
     'tls: failed to find "CERTIFICATE" PEM block in certificate input after skipping PEM blocks '
     "of the following types: [EC PARAMETERS PUBLIC KEY]"),
    ("cert", "text", "tls: failed to find any PEM data in key input"),
    ("cert", "public key+cert",
     "tls: found a certificate rather than a key in the PEM for the private key"),
    ("cert", "ec params+public key",
     'tls: failed to find PEM block with type ending in "PRIVATE KEY" in key input after skipping '
     "PEM blocks of the following types: [EC PARAMETERS PUBLIC KEY]"),
    ("garbage cert", "key", re.compile(r"x509: .+")),
    ("cert", "x25519 key", "tls: found unknown private key type in PKCS#8 wrapping"),
    ("cert", "garbage key", "tls: failed to parse private key"),
    ("cert", "rsa key", "tls: private key type does not match public key type"),
    ("cert", "other ec key", "tls: private key does not match public key"),
    ("ed448 cert", "key", "tls: unknown public key algorithm"),
]


@pytest.mark.parametrize("cert, key, error", CASES,
                         ids=[f"{c}|{k}" for c, k, _ in CASES])
def test_bad_files_end_the_gate(start, workdir, pem, cert, key, error):
    for name, parts in (("ssl.crt", cert), ("ssl.key", key)):
        path = workdir / "certs" / name
        if parts is None:
            path.unlink()
        else:
            path.write_bytes(b"".join(pem[part] for part in parts.split("+")))
    port = free_port()
    proc = start(workdir, [program("gate_probe"), "alpha", port])
    assert proc.wait(timeout=10) == 1
    lines = proc.lines()
    assert len(lines) == 2, lines
    assert lines[0].endswith(f'Starting server "alpha" at port  {port}')
    assert re.fullmatch(STAMP + "StartTLS=>.*", lines[1]), lines[1]
    text = lines[1].split("StartTLS=>", 1)[1]
    if isinstance(error, str):
        assert text == error
    else:
        assert error.fullmatch(text), text
