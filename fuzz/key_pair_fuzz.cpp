// Fuzzes what reads the certificate and key files: the PEM scanner, the
// base64 decoder and the key-pair builder (certificate chain, PKCS #1,
// PKCS #8 and SEC 1 keys, the check that they belong together), and hands
// a pair it accepts to the connection layer's context. Checks that a pair
// is either refused with a reason and nothing else or accepted whole, and
// that the scanner only moves forward over its input.
//
// Input: byte 0 is the mode, bytes 1 and 2 the split between the two inputs,
// the rest the two inputs. In text mode they are the certificate file and
// the key file as they stand. In DER mode they are the DER of a certificate
// and of a key, which the target wraps in PEM with a label picked by the
// mode (so the mutations reach the ASN.1 decoders instead of dying in the
// base64); the certificate may be repeated as its own chain.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/tls/key_pair.hpp"
#include "platform/tls/pem.hpp"
#include "platform/tls/server_context.hpp"

#include "fuzz/fuzz_checks.hpp"

namespace {

using namespace platform::tls;

using fuzz::check;

std::string encodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
                      std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 | std::uint8_t(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
    if ((i / 3 + 1) % 16 == 0) out += '\n';
  }
  if (std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (left == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string pem(std::string_view label, std::string_view der) {
  std::string out = "-----BEGIN ";
  out.append(label).append("-----\n").append(encodeBase64(der));
  out.append("\n-----END ").append(label).append("-----\n");
  return out;
}

// Every block found lies in what was left of the input, the input only
// shrinks from the front, and a block's bytes decode back from their own
// encoding.
void scan(std::string_view text) {
  std::string_view rest = text;
  while (true) {
    std::string_view before = rest;
    auto block = NextPemBlock(rest);
    if (!block) {
      check(rest.data() == before.data() && rest.size() == before.size());
      return;
    }
    check(rest.size() < before.size());
    check(rest.data() + rest.size() == before.data() + before.size());
    auto again = DecodeBase64(encodeBase64(block->bytes));
    check(again && *again == block->bytes);
  }
}

void build(std::string_view certPem, std::string_view keyPem) {
  KeyPairResult result = X509KeyPair(certPem, keyPem);
  if (!result.error.empty()) {
    check(result.pair.certificates.empty() && result.pair.privateKey.empty());
    return;
  }
  check(!result.pair.certificates.empty() && !result.pair.privateKey.empty());
  // A pair the loader accepts must either make a context or be refused by
  // the connection layer with a reason, never crash it.
  std::string error;
  auto context = ServerContext::New(result.pair, error);
  check(context != nullptr || !error.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 3) return 0;
  static constexpr std::string_view kKeyLabels[] = {"PRIVATE KEY", "RSA PRIVATE KEY",
                                                    "EC PRIVATE KEY", "ENCRYPTED PRIVATE KEY"};
  const std::uint8_t mode = bytes[0];
  std::string_view data(reinterpret_cast<const char*>(bytes) + 3, size - 3);
  std::size_t split = (std::size_t(bytes[1]) | std::size_t(bytes[2]) << 8) % (data.size() + 1);
  std::string_view first = data.substr(0, split), second = data.substr(split);

  if ((mode & 1) == 0) {
    scan(first);
    scan(second);
    auto decoded = DecodeBase64(data);
    if (decoded) check(decoded->size() <= data.size());
    build(first, second);
    return 0;
  }
  std::string certPem = pem("CERTIFICATE", first);
  if (mode & 8) certPem += pem("CERTIFICATE", first);
  std::string keyPem = pem(kKeyLabels[(mode >> 1) & 3], second);
  build(certPem, keyPem);
  return 0;
}
