// The server's private key for GnuTLS, with the signatures made by libcrypto:
// its RSA and ECDSA signing is several times faster than GnuTLS's own, and a
// full handshake costs one signature. Imported once when the server context
// is built; the key is then only read, from any loop thread, and freed with
// the GnuTLS key that holds it.
#pragma once

#include <gnutls/abstract.h>

#include <string>

namespace platform::tls::gnutls {

// Makes key sign with the PKCS #8 key in der (RSA, ECDSA or Ed25519), offering
// the signature schemes of TLS 1.2 and 1.3 but none with SHA-1. A GnuTLS
// error code (below zero) when the key is not one of those.
int ImportSigningKey(gnutls_privkey_t key, const std::string& der);

}  // namespace platform::tls::gnutls
