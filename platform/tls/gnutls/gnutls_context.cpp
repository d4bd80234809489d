#include "platform/tls/gnutls/gnutls_context.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <vector>

#include "platform/tls/gnutls/gnutls_signer.hpp"
#include "platform/tls/server_context.hpp"

namespace platform::tls {

namespace {

// TLS 1.2 and 1.3 only, with the AEAD suites and groups the OpenSSL build
// offers by default, so both builds negotiate the same work: AES-GCM and
// ChaCha20-Poly1305, ECDHE only under TLS 1.2, the client's order of
// preference.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:"
    "-CIPHER-ALL:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-GCM:-MAC-ALL:+AEAD:"
    "-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-X448:+GROUP-SECP521R1:+GROUP-SECP384R1";

std::string libraryError(const char* what, int code) {
  return std::string("tls: ") + what + ": " + gnutls_strerror(code);
}

gnutls_datum_t datum(const std::string& bytes) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
          static_cast<unsigned int>(bytes.size())};
}

}  // namespace

gnutls::Context::~Context() {
  if (credentials) gnutls_certificate_free_credentials(credentials);
  if (priority) gnutls_priority_deinit(priority);
  if (ticketKey.data) {
    gnutls_memset(ticketKey.data, 0, ticketKey.size);
    gnutls_free(ticketKey.data);
  }
}

ServerContext::~ServerContext() {
  delete static_cast<gnutls::SharedContext*>(native_);
}

std::shared_ptr<ServerContext> ServerContext::New(const KeyPair& pair, std::string& error) {
  auto native = std::make_shared<gnutls::Context>();
  int r = gnutls_certificate_allocate_credentials(&native->credentials);
  if (r < 0) {
    error = libraryError("context", r);
    return nullptr;
  }
  r = gnutls_priority_init2(&native->priority, kPriority, nullptr, 0);
  if (r < 0) {
    error = libraryError("context", r);
    return nullptr;
  }
  r = gnutls_session_ticket_key_generate(&native->ticketKey);
  if (r < 0) {
    error = libraryError("context", r);
    return nullptr;
  }

  // The chain and the key go to the credentials together; until then they
  // are ours to free.
  std::vector<gnutls_pcert_st> chain(pair.certificates.size());
  std::size_t imported = 0;
  auto freeChain = [&] {
    for (std::size_t i = 0; i < imported; ++i) gnutls_pcert_deinit(&chain[i]);
  };
  for (; imported < pair.certificates.size(); ++imported) {
    gnutls_datum_t der = datum(pair.certificates[imported]);
    r = gnutls_pcert_import_x509_raw(&chain[imported], &der, GNUTLS_X509_FMT_DER, 0);
    if (r < 0) {
      freeChain();
      error = libraryError("certificate", r);
      return nullptr;
    }
  }
  gnutls_privkey_t key = nullptr;
  r = gnutls_privkey_init(&key);
  if (r >= 0) r = gnutls::ImportSigningKey(key, pair.privateKey);
  if (r < 0) {
    if (key) gnutls_privkey_deinit(key);
    freeChain();
    error = libraryError("private key", r);
    return nullptr;
  }
  // On success the credentials own the chain's contents and the key; a
  // pair that does not belong together is refused only after they were
  // taken in, and any earlier refusal leaves them with us.
  r = gnutls_certificate_set_key(native->credentials, nullptr, 0, chain.data(),
                                 static_cast<int>(chain.size()), key);
  if (r == GNUTLS_E_CERTIFICATE_KEY_MISMATCH) {
    error = libraryError("private key", r);
    return nullptr;
  }
  if (r < 0) {
    gnutls_privkey_deinit(key);
    freeChain();
    error = libraryError("certificate", r);
    return nullptr;
  }

  std::shared_ptr<ServerContext> context(new ServerContext());
  context->native_ = new gnutls::SharedContext(std::move(native));
  return context;
}

}  // namespace platform::tls
