#include "platform/tls/server_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace platform::tls {

namespace {

// ALPN protocols in wire form (length-prefixed), in order of preference.
constexpr unsigned char kH2[] = {2, 'h', '2'};
constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// The same policy as the GnuTLS layer's priority string, so both builds
// accept the same clients: under TLS 1.2 ECDHE with an AEAD cipher only
// (no CBC with its padding oracles, no SHA-1 MACs, no static RSA or
// finite-field DHE key exchange), under TLS 1.3 its three standard suites,
// and the elliptic-curve groups alone. The client's order of preference
// decides among them, as it does there.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
constexpr const char* kGroups = "X25519:P-256:X448:P-521:P-384";

bool offers(const unsigned char* in, unsigned int inlen, const unsigned char* proto,
            const unsigned char** out, unsigned char* outlen) {
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) return false;
    if (len == proto[0] && std::equal(proto + 1, proto + 1 + len, in + i + 1)) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return true;
    }
    i += 1 + len;
  }
  return false;
}

// Runs only for clients that send an ALPN list: those naming neither of our
// protocols are refused with no_application_protocol, as RFC 7301 asks.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  if (offers(in, inlen, kH2, out, outlen) || offers(in, inlen, kHttp11, out, outlen))
    return SSL_TLSEXT_ERR_OK;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

std::string libraryError(const char* what) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return std::string("tls: ") + what + ": " + (reason ? reason : "unknown error");
}

}  // namespace

ServerContext::~ServerContext() {
  SSL_CTX_free(static_cast<SSL_CTX*>(native_));
}

std::shared_ptr<ServerContext> ServerContext::New(const KeyPair& pair, std::string& error) {
  ERR_clear_error();
  std::shared_ptr<ServerContext> context(new ServerContext());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    error = libraryError("context");
    return nullptr;
  }
  context->native_ = ctx;

  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    error = libraryError("context");
    return nullptr;
  }
  // HTTP/2 forbids renegotiation, and nothing here needs it.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // Idle connections give their record buffers back; writes may be resumed
  // from a buffer that moved and may complete one record at a time.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Read whole socket buffers at once instead of header-then-body.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);

  for (std::size_t i = 0; i < pair.certificates.size(); ++i) {
    const std::string& der = pair.certificates[i];
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) {
      error = libraryError("certificate");
      return nullptr;
    }
    // The chain call is a control macro that answers a long.
    bool ok =
        (i == 0 ? SSL_CTX_use_certificate(ctx, cert) : SSL_CTX_add1_chain_cert(ctx, cert)) == 1;
    X509_free(cert);
    if (!ok) {
      error = libraryError("certificate");
      return nullptr;
    }
  }
  const auto* p = reinterpret_cast<const unsigned char*>(pair.privateKey.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pair.privateKey.size()));
  int ok = key ? SSL_CTX_use_PrivateKey(ctx, key) : 0;
  EVP_PKEY_free(key);
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    error = libraryError("private key");
    return nullptr;
  }
  ERR_clear_error();
  return context;
}

}  // namespace platform::tls
