/*
 * Runs the proxy's own loading steps on the certificate and key, then decodes the first
 * certificate again to describe it. CheckCertificate drives the work: an error from the loader or
 * the server context becomes one failure and ends the check, so the describing steps run on a pair
 * that loaded. The helpers turn parts of the X509 object into text, and ValidityWarning takes the
 * clock as an argument. Paths go to the loader as written and to the report through shown, so the
 * working directory must be set before the call.
 */
#include "tools/check/cert_check.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/tls/key_pair.hpp"
#include "platform/tls/server_context.hpp"

namespace tools::check {

namespace {

constexpr const char* kCert = "./certs/ssl.crt";
constexpr const char* kKey = "./certs/ssl.key";
// In seconds, to compare with differences of time_t: 30 * 86400 = 2592000.
constexpr std::time_t kSoon = 30 * 24 * 3600;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string day(std::time_t t) {
  char text[32];
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  // With a four-digit year the text takes 23 characters and a terminator, which fits the 32 bytes.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// Which file an error of the key-pair loader is about, so the line starts
// with the path to fix.
bool aboutKey(const std::string& error) {
  // Matched by wording, so a message reworded in the loader has to be changed here too. A text
  // with none of these signs is put down to the certificate file.
  for (const char* sign : {"key input", "for the private key", "parse private key",
                           "private key type", "does not match public key", "ssl.key"})
    if (error.find(sign) != std::string::npos) return true;
  return false;
}

std::string subjectOf(X509* cert) {
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // data points into the BIO's own memory, without a terminator, so the text is copied by length
  // while out is alive.
  long n = BIO_get_mem_data(out.get(), &data);
  return n > 0 ? std::string(data, size_t(n)) : std::string("(empty)");
}

std::string namesOf(X509* cert) {
  // Null when the extension is absent, which the loop condition and GENERAL_NAMES_free both
  // accept. Otherwise the list is a fresh allocation that this function has to free.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  std::string out;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    std::string one;
    if (name->type == GEN_DNS) {
      const ASN1_STRING* s = name->d.dNSName;
      // ASN.1 strings carry their length and may hold zero bytes, so the length is passed along
      // instead of relying on a terminator.
      one = "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                 size_t(ASN1_STRING_length(s)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = name->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = "?";
      int length = ASN1_STRING_length(s);
      if (length == 4 || length == 16)
        ::inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text, sizeof text);
      one = std::string("IP:") + text;
    } else {
      // Other kinds, such as e-mail addresses and URIs, are skipped before a separator is added.
      continue;
    }
    if (!out.empty()) out += ", ";
    out += one;
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string keyOf(X509* cert) {
  // Borrowed from cert, so it must not be freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (!key) return "unknown";
  int bits = EVP_PKEY_get_bits(key);
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return "RSA " + std::to_string(bits) + " bits";
    case EVP_PKEY_EC: {
      char curve[64] = "";
      size_t length = 0;
      // length stays 0 when the lookup fails, and the size then stands in for the curve: "ECDSA
      // prime256v1" or "ECDSA 256 bits".
      EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &length);
      return std::string("ECDSA ") + (length ? curve : std::to_string(bits) + " bits");
    }
    case EVP_PKEY_ED25519:
      return "Ed25519";
    default:
      return OBJ_nid2sn(EVP_PKEY_get_base_id(key));
  }
}

std::time_t timeOf(const ASN1_TIME* t) {
  std::tm parts{};
  // A missing or malformed time becomes 0, which day shows as 1970-01-01 00:00:00 UTC.
  if (!t || ASN1_TIME_to_tm(t, &parts) != 1) return 0;
  // The parts are in UTC; mktime would read them as local time and shift the result.
  return ::timegm(&parts);
}

}  // namespace

std::string ValidityWarning(std::time_t notBefore, std::time_t notAfter, std::time_t now) {
  if (now < notBefore)
    return "not valid before " + day(notBefore) + ": clients refuse it until then";
  if (now >= notAfter) return "expired on " + day(notAfter) + ": clients refuse it";
  // Both bounds have been tested by now, so the difference is positive. Exactly 30 days left gives
  // no warning.
  if (notAfter - now < kSoon) {
    // Whole days, rounded down: 129600 seconds (36 hours) give "1 day", and less than 86400 give
    // "0 days".
    std::time_t days = (notAfter - now) / (24 * 3600);
    return "expires in " + std::to_string(days) + (days == 1 ? " day" : " days") + ", on " +
           day(notAfter) + ": replace the files and restart";
  }
  return {};
}

void CheckCertificate(Report& report, const ShownPath& shown) {
  const std::string certFile = shown(kCert);
  const std::string keyFile = shown(kKey);
  platform::tls::KeyPairResult loaded = platform::tls::LoadX509KeyPair(kCert, kKey);
  std::string error = loaded.error;
  // Tried only once the pair has loaded, and only for its error text: the context itself is
  // dropped.
  if (error.empty()) platform::tls::ServerContext::New(loaded.pair, error);
  if (!error.empty()) {
    // The line every gate would log before the proxy ends with status 1.
    report.Fail(aboutKey(error) ? keyFile : certFile, "StartTLS=>" + error);
    return;
  }

  const std::string& der = loaded.pair.certificates.front();
  // d2i_X509 advances the pointer it is given, so it works on this separate one while der keeps
  // owning the bytes.
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &bytes, long(der.size())));
  if (!cert) {
    report.Fail(certFile, "the first certificate does not parse");
    return;
  }
  report.Note(certFile, "subject " + subjectOf(cert.get()));
  std::string names = namesOf(cert.get());
  // Errors come back as negative numbers, so only 1 counts as a match.
  bool localhost = X509_check_host(cert.get(), "localhost", 0, 0, nullptr) == 1;
  std::string namesText = names.empty() ? "no subject alternative names" : "names " + names;
  if (localhost)
    report.Note(certFile, namesText + " (localhost among them)");
  else
    report.Warn(certFile, namesText + ": localhost, the host every gate serves, is not among them");
  // Type and size come from the certificate's public key; the key file is not read again for them.
  report.Note(keyFile, "key " + keyOf(cert.get()) + ", matching the certificate");
  if (loaded.pair.certificates.size() > 1)
    report.Note(certFile, "chain of " + std::to_string(loaded.pair.certificates.size()) +
                              " certificates, the leaf first");

  std::time_t notBefore = timeOf(X509_get0_notBefore(cert.get()));
  std::time_t notAfter = timeOf(X509_get0_notAfter(cert.get()));
  report.Note(certFile, "valid from " + day(notBefore) + " until " + day(notAfter));
  if (std::string warning = ValidityWarning(notBefore, notAfter, std::time(nullptr));
      !warning.empty())
    report.Warn(certFile, warning);
}

}  // namespace tools::check
