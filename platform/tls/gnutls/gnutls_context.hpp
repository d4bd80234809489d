// What every GnuTLS session of one server shares: the credentials (the one
// chain and its key), the priority cache and the session ticket key. Built by
// ServerContext::New and only read afterwards, from any loop thread; each
// stream holds a reference of its own, because a GnuTLS session points into
// these without counting references.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>

namespace platform::tls::gnutls {

struct Context {
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  gnutls_datum_t ticketKey{nullptr, 0};
};

// What ServerContext::Native() points to in this build.
using SharedContext = std::shared_ptr<const Context>;

}  // namespace platform::tls::gnutls
