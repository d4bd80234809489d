/*
 * Turns PEM text into a certificate chain and one private key, and accepts them only if they
 * belong together. LoadX509KeyPair reads both files and hands their text to X509KeyPair, which
 * collects the PEM blocks, parses each certificate, tries the key's bytes in several formats,
 * matches the key against the leaf and stores it re-encoded as PKCS #8. Failures travel back as
 * text in the result's error, with the pair left empty. OpenSSL keeps its errors in a per-thread
 * queue, so the helpers clear it to stop one attempt's errors from being reported by a later step.
 */
#include "platform/tls/key_pair.hpp"

#include <fcntl.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/tls/pem.hpp"

namespace platform::tls {

namespace {

// Certificate and key files are a few kilobytes; the bound only keeps a
// wrong path (a device, a huge log) from being read into memory whole.
constexpr std::size_t kMaxPemFile = 16u << 20;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The space before the suffix matters: "RSA PRIVATE KEY" matches, "XPRIVATE KEY" does not.
// "ENCRYPTED PRIVATE KEY" matches too, so such a block is picked as the key and then fails to
// parse.
bool isKeyType(std::string_view type) {
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

// Takes the newest queued error and empties the queue. The reason is a string from the library's
// tables, so it outlives the clearing.
std::string libraryReason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : "malformed certificate";
}

// Reads a whole file; on failure returns nullopt and sets error.
std::optional<std::string> readFile(const std::string& path, std::string& error) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of any program the process executes meanwhile.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = "open " + path + ": " + SystemReason(errno);
    return std::nullopt;
  }
  std::string data;
  char chunk[8192];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "read " + path + ": " + SystemReason(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // Tested before appending, so data never grows past the bound: a file of exactly 16777216
    // bytes is accepted, one byte more is refused.
    if (data.size() + static_cast<std::size_t>(n) > kMaxPemFile) {
      error = "read " + path + ": file too large";
      ::close(fd);
      return std::nullopt;
    }
    data.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Decodes DER in one named structure ("type-specific" for PKCS #1 and
// SEC 1) as a key pair of one kind.
Pkey decodeKey(const std::string& der, const char* structure, const char* keyType) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, keyType,
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!dctx) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t len = der.size();
  // The decoder advances p and lowers len as it consumes input, so len == 0 refuses a valid key
  // followed by extra bytes.
  bool ok = OSSL_DECODER_from_data(dctx, &p, &len) == 1 && len == 0;
  OSSL_DECODER_CTX_free(dctx);
  ERR_clear_error();
  if (!ok) {
    // A key may have been produced even though bytes were left over; freeing null is harmless.
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return Pkey(pkey);
}

// kNotPkcs8 lets the caller try another format, while kUnknownKind ends the search with its own
// message.
enum class Pkcs8 { kNotPkcs8, kUnknownKind, kParsed };

Pkcs8 decodePkcs8(const std::string& der, Pkey& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves p past what it parsed; stopping short of the end means trailing bytes, which count
  // as not PKCS #8.
  if (!info || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    ERR_clear_error();
    return Pkcs8::kNotPkcs8;
  }
  const ASN1_OBJECT* algorithm = nullptr;
  if (PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info.get()) != 1)
    return Pkcs8::kNotPkcs8;
  int nid = OBJ_obj2nid(algorithm);
  if (nid != NID_rsaEncryption && nid != NID_X9_62_id_ecPublicKey && nid != NID_ED25519)
    return Pkcs8::kUnknownKind;
  // A supported algorithm whose inner key does not decode leaves out null and is reported as
  // kNotPkcs8, so the caller goes on to its last format.
  out.reset(EVP_PKCS82PKEY(info.get()));
  ERR_clear_error();
  return out ? Pkcs8::kParsed : Pkcs8::kNotPkcs8;
}

// PKCS #1 RSA, then PKCS #8, then SEC 1 EC.
Pkey parsePrivateKey(const std::string& der, std::string& error) {
  // The PEM label plays no part here, only the bytes: a PKCS #8 body labelled "RSA PRIVATE KEY"
  // still loads.
  if (Pkey key = decodeKey(der, "type-specific", "RSA")) return key;
  Pkey key;
  switch (decodePkcs8(der, key)) {
    case Pkcs8::kParsed:
      return key;
    case Pkcs8::kUnknownKind:
      // The wrapping itself was valid, so trying SEC 1 would only replace this reason with a
      // vaguer one.
      error = "tls: found unknown private key type in PKCS#8 wrapping";
      return nullptr;
    case Pkcs8::kNotPkcs8:
      break;
  }
  if (Pkey ec = decodeKey(der, "type-specific", "EC")) return ec;
  error = "tls: failed to parse private key";
  return nullptr;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Whether what the key signs is verified by the certificate's public key.
// The comparison of the two public keys cannot tell: a key file carries
// its public half beside the private one, and a file whose private half
// was damaged would pass it and then sign every handshake with a key the
// certificate does not name. One signature costs about a millisecond for
// RSA 2048 (a full pairwise check, which tests the primes, costs thirty).
bool signsForCertificate(EVP_PKEY* key, EVP_PKEY* pub) {
  static constexpr unsigned char kProbe[] = "key pair check";
  // Ed25519 signs the message itself; the others a SHA-256 digest.
  const EVP_MD* md = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> sign(EVP_MD_CTX_new()), verify(EVP_MD_CTX_new());
  if (!sign || !verify) return false;
  std::size_t length = 0;
  // With a null buffer EVP_DigestSign only reports the largest size a signature can have.
  if (EVP_DigestSignInit(sign.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(sign.get(), nullptr, &length, kProbe, sizeof kProbe) != 1)
    return false;
  std::string signature(length, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(signature.data());
  // The second call sets length to the real size, which for ECDSA varies: a P-256 buffer of 72
  // bytes may hold a signature of 70. Verification must therefore run after it and use length, not
  // signature.size().
  return EVP_DigestSign(sign.get(), bytes, &length, kProbe, sizeof kProbe) == 1 &&
         EVP_DigestVerifyInit(verify.get(), nullptr, md, nullptr, pub) == 1 &&
         EVP_DigestVerify(verify.get(), bytes, length, kProbe, sizeof kProbe) == 1;
}

bool supportedKind(int id) {
  return id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519;
}

std::optional<std::string> toPkcs8(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (!info) return std::nullopt;
  // Starting from null makes i2d allocate the buffer, which this function then owns.
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  // Wipes the encoded private key before releasing it, since out now holds its own copy.
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return out;
}

}  // namespace

std::string SystemReason(int errnoValue) {
  char buf[256];
  // GNU strerror_r: the text may or may not be written into buf.
  std::string text = ::strerror_r(errnoValue, buf, sizeof buf);
  // Plain ASCII arithmetic, independent of the locale: 'N' (78) becomes 'n' (110).
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// The order of checks decides which error is reported when several things are wrong: certificate
// PEM, key PEM, certificate parsing, key parsing, then the match.
KeyPairResult X509KeyPair(std::string_view certPem, std::string_view keyPem) {
  KeyPairResult result;
  // Drops certificates already collected, so an error never comes with a partial chain.
  auto fail = [&](std::string text) {
    result.pair = {};
    result.error = std::move(text);
    return result;
  };

  std::vector<std::string> skipped;
  bool skippedKey = false;
  for (std::string_view rest = certPem; auto block = NextPemBlock(rest);) {
    if (block->type == "CERTIFICATE") {
      result.pair.certificates.push_back(std::move(block->bytes));
    } else {
      skippedKey = skippedKey || isKeyType(block->type);
      skipped.push_back(std::move(block->type));
    }
  }
  if (result.pair.certificates.empty()) {
    if (skipped.empty()) return fail("tls: failed to find any PEM data in certificate input");
    if (skippedKey)
      return fail(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    return fail(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: " +
        FormatTypeList(skipped));
  }

  // Reused for the key input; without clearing, its error would also list the types skipped in the
  // certificate input.
  skipped.clear();
  bool skippedCertificate = false;
  std::optional<PemBlock> keyBlock;
  for (std::string_view rest = keyPem; auto block = NextPemBlock(rest);) {
    if (isKeyType(block->type)) {
      // The first key wins and later blocks are not looked at. Certificates before it are passed
      // over, so one file holding both can serve as both inputs.
      keyBlock = std::move(block);
      break;
    }
    skippedCertificate = skippedCertificate || block->type == "CERTIFICATE";
    skipped.push_back(std::move(block->type));
  }
  if (!keyBlock) {
    if (skipped.empty()) return fail("tls: failed to find any PEM data in key input");
    if (skippedCertificate)
      return fail("tls: found a certificate rather than a key in the PEM for the private key");
    return fail(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: " +
        FormatTypeList(skipped));
  }

  // Every certificate must parse, or it could not be sent; the leaf's error
  // comes first because it is parsed first.
  std::unique_ptr<X509, X509Free> leaf;
  for (const std::string& der : result.pair.certificates) {
    // Ensures that libraryReason reports on this certificate and not on an older failure.
    ERR_clear_error();
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return fail("x509: malformed certificate: " + libraryReason());
    if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
      return fail("x509: trailing data after certificate");
    // Later certificates are parsed only as a check and freed at the end of their turn.
    if (!leaf) leaf = std::move(cert);
  }

  std::string keyError;
  Pkey key = parsePrivateKey(keyBlock->bytes, keyError);
  if (!key) return fail(keyError);

  // Borrowed from leaf, so it must not be freed or used after leaf is gone. It is null when the
  // key cannot be decoded, which ends in the unknown algorithm error below.
  EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
  ERR_clear_error();
  int pubKind = pub ? EVP_PKEY_get_base_id(pub) : EVP_PKEY_NONE;
  if (!supportedKind(pubKind)) return fail("tls: unknown public key algorithm");
  if (EVP_PKEY_get_base_id(key.get()) != pubKind)
    return fail("tls: private key type does not match public key type");
  // EVP_PKEY_eq can also answer with negative values, hence the test against 1. The cheap
  // comparison goes first, so a signature is made only when the public halves agree.
  if (EVP_PKEY_eq(pub, key.get()) != 1 || !signsForCertificate(key.get(), pub)) {
    ERR_clear_error();
    return fail("tls: private key does not match public key");
  }

  auto pkcs8 = toPkcs8(key.get());
  ERR_clear_error();
  if (!pkcs8) return fail("tls: failed to parse private key");
  result.pair.privateKey = std::move(*pkcs8);
  return result;
}

KeyPairResult LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  KeyPairResult result;
  auto cert = readFile(certFile, result.error);
  if (!cert) return result;
  auto key = readFile(keyFile, result.error);
  if (!key) return result;
  result = X509KeyPair(*cert, *key);
  // Wipes the key file's text; the result owns its strings and does not point into it.
  OPENSSL_cleanse(key->data(), key->size());
  return result;
}

}  // namespace platform::tls
