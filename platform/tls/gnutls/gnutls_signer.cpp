/*
 * Lets a GnuTLS private key sign through libcrypto. ImportSigningKey parses the DER key into a
 * Signer and registers it with the callbacks; GnuTLS then asks keyInfo what the key can do and has
 * signData or signHash make the signature. All three consult kSchemes through Signer::find, so
 * what is offered and what is signed agree; raw RSA alone bypasses the table. Each signature has
 * its own libcrypto context and only reads the Signer, so loop threads need no lock.
 */
#include "platform/tls/gnutls/gnutls_signer.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

namespace platform::tls::gnutls {

namespace {

struct Scheme {
  gnutls_sign_algorithm_t algorithm;
  int keyKind;         // EVP_PKEY_RSA, EVP_PKEY_EC or EVP_PKEY_ED25519
  const char* digest;  // null for Ed25519, which hashes by itself
  const char* curve;   // the one curve a TLS 1.3 ECDSA scheme names, else null
  bool pss;
};

// TLS 1.3 schemes first; the TLS 1.2 ones name no curve.
constexpr Scheme kSchemes[] = {
    {GNUTLS_SIGN_RSA_PSS_RSAE_SHA256, EVP_PKEY_RSA, "SHA256", nullptr, true},
    {GNUTLS_SIGN_RSA_PSS_RSAE_SHA384, EVP_PKEY_RSA, "SHA384", nullptr, true},
    {GNUTLS_SIGN_RSA_PSS_RSAE_SHA512, EVP_PKEY_RSA, "SHA512", nullptr, true},
    {GNUTLS_SIGN_RSA_SHA256, EVP_PKEY_RSA, "SHA256", nullptr, false},
    {GNUTLS_SIGN_RSA_SHA384, EVP_PKEY_RSA, "SHA384", nullptr, false},
    {GNUTLS_SIGN_RSA_SHA512, EVP_PKEY_RSA, "SHA512", nullptr, false},
    {GNUTLS_SIGN_ECDSA_SECP256R1_SHA256, EVP_PKEY_EC, "SHA256", "prime256v1", false},
    {GNUTLS_SIGN_ECDSA_SECP384R1_SHA384, EVP_PKEY_EC, "SHA384", "secp384r1", false},
    {GNUTLS_SIGN_ECDSA_SECP521R1_SHA512, EVP_PKEY_EC, "SHA512", "secp521r1", false},
    {GNUTLS_SIGN_ECDSA_SHA256, EVP_PKEY_EC, "SHA256", nullptr, false},
    {GNUTLS_SIGN_ECDSA_SHA384, EVP_PKEY_EC, "SHA384", nullptr, false},
    {GNUTLS_SIGN_ECDSA_SHA512, EVP_PKEY_EC, "SHA512", nullptr, false},
    {GNUTLS_SIGN_EDDSA_ED25519, EVP_PKEY_ED25519, nullptr, nullptr, false},
};

// The callbacks' user data: set up once by ImportSigningKey, const in the signing calls, deleted
// by freeSigner.
struct Signer {
  EVP_PKEY* key = nullptr;
  int kind = EVP_PKEY_NONE;
  // Stays empty for keys other than EC; such a key never matches a row that names a curve.
  char curve[32] = {};

  ~Signer() { EVP_PKEY_free(key); }

  // Null means this key cannot sign with the algorithm. A prime256v1 key gets
  // GNUTLS_SIGN_ECDSA_SHA384, which names no curve, but not GNUTLS_SIGN_ECDSA_SECP384R1_SHA384.
  const Scheme* find(unsigned int algorithm) const {
    for (const Scheme& s : kSchemes) {
      if (unsigned(s.algorithm) != algorithm || s.keyKind != kind) continue;
      // Each algorithm has one row, so a wrong curve ends the search.
      if (s.curve && std::strcmp(s.curve, curve) != 0) return nullptr;
      return &s;
    }
    return nullptr;
  }
};

// Hands the signature to the library in memory it allocated, or fails.
int finish(bool ok, unsigned char* out, std::size_t len, gnutls_datum_t* signature) {
  // out may be null here, when a step before the allocation failed. The error queue belongs to the
  // thread, so stale entries would show up in other libcrypto calls.
  if (!ok) {
    ERR_clear_error();
    gnutls_free(out);
    return GNUTLS_E_PK_SIGN_FAILED;
  }
  signature->data = out;
  signature->size = static_cast<unsigned int>(len);
  return 0;
}

// The salt as long as the digest, as TLS 1.3 asks; MGF1 uses the digest too.
bool usePss(EVP_PKEY_CTX* pctx) {
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
}

// Signs the message, hashing it first unless the scheme hashes by itself.
int signData(gnutls_privkey_t, gnutls_sign_algorithm_t algorithm, void* data, unsigned int,
             const gnutls_datum_t* message, gnutls_datum_t* signature) {
  const auto& signer = *static_cast<const Signer*>(data);
  const Scheme* scheme = signer.find(unsigned(algorithm));
  if (!scheme) return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and goes with it, so it is not freed separately.
  bool ok = ctx && EVP_DigestSignInit_ex(ctx, &pctx, scheme->digest, nullptr, nullptr, signer.key,
                                         nullptr) == 1;
  if (ok && scheme->pss) ok = usePss(pctx);
  // An upper bound: 256 bytes for RSA-2048, where the signature fills it, but 72 for P-256, whose
  // DER signature is often shorter. The signing call lowers len to the real length.
  std::size_t len = ok ? std::size_t(EVP_PKEY_get_size(signer.key)) : 0;
  auto* out = ok ? static_cast<unsigned char*>(gnutls_malloc(len)) : nullptr;
  // The one-shot call, because Ed25519 cannot take its message in parts.
  ok = out && EVP_DigestSign(ctx, out, &len, message->data, message->size) == 1;
  EVP_MD_CTX_free(ctx);
  return finish(ok, out, len, signature);
}

// Signs a digest the library made with the scheme's hash. GNUTLS_SIGN_RSA_RAW
// brings a PKCS #1 DigestInfo instead, to be padded and signed as it is.
int signHash(gnutls_privkey_t, gnutls_sign_algorithm_t algorithm, void* data, unsigned int,
             const gnutls_datum_t* hash, gnutls_datum_t* signature) {
  const auto& signer = *static_cast<const Signer*>(data);
  // The table has no row for raw RSA, so find would refuse it.
  const bool raw = algorithm == GNUTLS_SIGN_RSA_RAW && signer.kind == EVP_PKEY_RSA;
  const Scheme* scheme = raw ? nullptr : signer.find(unsigned(algorithm));
  // Ed25519 ends here: it signs whole messages, not digests.
  if (!raw && (!scheme || !scheme->digest)) return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, signer.key, nullptr);
  bool ok = pctx && EVP_PKEY_sign_init(pctx) == 1;
  if (ok && raw) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  } else if (ok) {
    // Naming the digest makes PKCS #1 padding add the DigestInfo that the raw case brings along.
    ok = EVP_PKEY_CTX_set_signature_md(pctx, EVP_get_digestbyname(scheme->digest)) == 1;
    if (ok && scheme->pss) ok = usePss(pctx);
  }
  std::size_t len = ok ? std::size_t(EVP_PKEY_get_size(signer.key)) : 0;
  auto* out = ok ? static_cast<unsigned char*>(gnutls_malloc(len)) : nullptr;
  ok = out && EVP_PKEY_sign(pctx, out, &len, hash->data, hash->size) == 1;
  EVP_PKEY_CTX_free(pctx);
  return finish(ok, out, len, signature);
}

int keyInfo(gnutls_privkey_t, unsigned int flags, void* data) {
  const auto& signer = *static_cast<const Signer*>(data);
  // The algorithm in question is packed into flags itself.
  if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO)
    return signer.find(GNUTLS_FLAGS_TO_SIGN_ALGO(flags)) ? 1 : 0;
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) {
    switch (signer.kind) {
      case EVP_PKEY_RSA:
        return GNUTLS_PK_RSA;
      case EVP_PKEY_EC:
        return GNUTLS_PK_ECDSA;
      // Only Ed25519 is left, since ImportSigningKey turns other kinds away.
      default:
        return GNUTLS_PK_EDDSA_ED25519;
    }
  }
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return EVP_PKEY_get_bits(signer.key);
  // No preferred scheme: the client's list and the certificate decide.
  if (flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) return 0;
  return -1;
}

void freeSigner(gnutls_privkey_t, void* data) {
  delete static_cast<Signer*>(data);
}

}  // namespace

int ImportSigningKey(gnutls_privkey_t key, const std::string& der) {
  auto* signer = new Signer;
  // d2i_AutoPrivateKey advances the pointer it is given, hence a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  signer->key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  // A key that failed to parse becomes EVP_PKEY_NONE and is refused below with the unsupported
  // kinds.
  signer->kind = signer->key ? EVP_PKEY_get_base_id(signer->key) : EVP_PKEY_NONE;
  if (signer->kind == EVP_PKEY_EC)
    EVP_PKEY_get_group_name(signer->key, signer->curve, sizeof signer->curve, nullptr);
  if (signer->kind != EVP_PKEY_RSA && signer->kind != EVP_PKEY_EC &&
      signer->kind != EVP_PKEY_ED25519) {
    ERR_clear_error();
    delete signer;
    return GNUTLS_E_UNKNOWN_PK_ALGORITHM;
  }
  // The null is the decrypt callback: this key signs only, which is enough for ECDHE. On success
  // the GnuTLS key owns signer and releases it through freeSigner.
  int r = gnutls_privkey_import_ext4(key, signer, signData, signHash, nullptr, freeSigner, keyInfo,
                                     GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE);
  if (r < 0) delete signer;
  return r;
}

}  // namespace platform::tls::gnutls
