// A certificate chain and its private key, read from PEM and checked to
// belong together. A plain value (DER bytes only) built once when a server
// starts serving; immutable afterwards and safe to read from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::tls {

struct KeyPair {
  std::vector<std::string> certificates;  // DER, the leaf first
  std::string privateKey;                 // DER, PKCS #8
};

struct KeyPairResult {
  KeyPair pair;
  std::string error;  // empty on success
};

// Builds the pair from PEM text: every "CERTIFICATE" block of certPem forms
// the chain, the first block of keyPem whose type ends in "PRIVATE KEY" is the
// key (PKCS #1 RSA, PKCS #8 or SEC 1 EC). The error texts say which input was
// wrong and how.
KeyPairResult X509KeyPair(std::string_view certPem, std::string_view keyPem);

// Reads the whole certificate file, then the whole key file, then builds the
// pair. A file that cannot be read gives "open PATH: reason".
KeyPairResult LoadX509KeyPair(const std::string& certFile, const std::string& keyFile);

// The system's text for an errno value, starting in lower case
// ("no such file or directory").
std::string SystemReason(int errnoValue);

}  // namespace platform::tls
