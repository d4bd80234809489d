"""What the gate's TLS layer accepts, probed one suite and one group at a
time, against one table that both TLS builds must match: TLS 1.2 with ECDHE
and an AEAD cipher only (AES-GCM, ChaCha20-Poly1305), TLS 1.3 with its three
standard suites, the same five elliptic-curve groups, and nothing with CBC,
SHA-1 record MACs, finite-field DHE, static RSA key exchange or no
authentication. The client offers everything its library knows (security
level 0), so a suite the table leaves out is refused by the server, not by
the client."""
import socket
import ssl
import subprocess

import pytest

from conftest import free_port, make_cert, program

AEAD_CIPHERS = ("AES256-GCM-SHA384", "CHACHA20-POLY1305", "AES128-GCM-SHA256")
TLS12_SUITES = {
    "ec": {f"ECDHE-ECDSA-{c}" for c in AEAD_CIPHERS},
    "rsa": {f"ECDHE-RSA-{c}" for c in AEAD_CIPHERS},
}
TLS13_SUITES = {"TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256"}
TLS13_CANDIDATES = TLS13_SUITES | {"TLS_AES_128_CCM_SHA256", "TLS_AES_128_CCM_8_SHA256"}
GROUPS = {"X25519", "P-256", "X448", "P-521", "P-384"}
GROUP_CANDIDATES = GROUPS | {"ffdhe2048", "ffdhe3072", "ffdhe4096", "ffdhe6144", "ffdhe8192"}
# Curves that only TLS 1.2 can name.
TLS12_GROUP_CANDIDATES = GROUP_CANDIDATES | {"secp256k1", "secp224r1", "brainpoolP256r1"}


def tls12_candidates():
    """Every TLS 1.2 suite the client library can offer without a
    pre-shared key or a password."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.set_ciphers("ALL:COMPLEMENTOFALL:@SECLEVEL=0")
    return {c["name"] for c in ctx.get_ciphers()
            if c["protocol"] != "TLSv1.3" and "PSK" not in c["name"] and "SRP" not in c["name"]}


def handshake_tls12(port, suite):
    """The suite the server chose when offered only `suite` under TLS 1.2, or None."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers(f"{suite}:@SECLEVEL=0")
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                return s.cipher()[0]
    except (ssl.SSLError, ConnectionError):
        return None


def s_client(port, *args):
    """The suite the server chose, or None if the handshake failed."""
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                          "-servername", "localhost", "-cipher", "ALL:@SECLEVEL=0", *args],
                         input=b"", capture_output=True, timeout=15).stdout.decode(errors="replace")
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("New, TLSv1.") and ", Cipher is " in line:
            suite = line.split(", Cipher is ")[1]
            return None if suite == "(NONE)" else suite
    return None


@pytest.fixture(params=["ec", "rsa"])
def gate(request, start, tmp_path):
    make_cert(tmp_path / "certs", key_type=request.param)
    port = free_port()
    start(tmp_path, [program("gate_probe"), "policy", port], wait_ports=(port,))
    return request.param, port


def test_tls12_suites(gate):
    key_type, port = gate
    candidates = tls12_candidates()
    assert TLS12_SUITES["ec"] | TLS12_SUITES["rsa"] <= candidates
    accepted = set()
    for suite in sorted(candidates):
        chosen = handshake_tls12(port, suite)
        if chosen is not None:
            assert chosen == suite
            accepted.add(suite)
    assert accepted == TLS12_SUITES[key_type]


def test_tls13_suites(gate):
    _, port = gate
    accepted = set()
    for suite in sorted(TLS13_CANDIDATES):
        chosen = s_client(port, "-tls1_3", "-ciphersuites", suite)
        if chosen is not None:
            assert chosen == suite
            accepted.add(suite)
    assert accepted == TLS13_SUITES


@pytest.mark.parametrize("version, candidates", [
    ("-tls1_2", TLS12_GROUP_CANDIDATES), ("-tls1_3", GROUP_CANDIDATES),
])
def test_groups(gate, version, candidates):
    key_type, port = gate
    accepted = set()
    for group in sorted(candidates):
        if s_client(port, version, "-groups", group) is not None:
            accepted.add(group)
    # Under TLS 1.2 the client's group list also names the curves it can
    # verify, so a P-256 key is usable only by clients that list P-256
    # (RFC 8422, section 5.1); the RSA key shows the key exchange alone.
    assert accepted == ({"P-256"} if key_type == "ec" and version == "-tls1_2" else GROUPS)
