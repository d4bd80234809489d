#include "platform/tls/key_pair.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/tls/pem.hpp"

using platform::tls::DecodeBase64;
using platform::tls::LoadX509KeyPair;
using platform::tls::NextPemBlock;
using platform::tls::X509KeyPair;

namespace {

// Fixtures made once with openssl (self-signed for CN=localhost, valid for a
// century). The keys are test material only.
constexpr const char* kEcCert = R"(-----BEGIN CERTIFICATE-----
MIIBfzCCASWgAwIBAgIUEs+w0xxPSs+xBf7KKhhMbJHpzhMwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTIyMTA5NDUwOVoYDzIxMjYxMTI3
MDk0NTA5WjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAT329qLBv5839tCmv6vWEiZ0WIoGGJjxpauRdIajVYJyTZv4MHvV1w7
tESCrnAI84PxUE1KQ73ftA6z2P6lqMsYo1MwUTAdBgNVHQ4EFgQULM8UHjmIi1d9
PHkg/TVx+WKmJBAwHwYDVR0jBBgwFoAULM8UHjmIi1d9PHkg/TVx+WKmJBAwDwYD
VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiEAtuw3uzZLOH+xG0DYKyD3
zDtZ45ECkRnI47xg2mF/IBECIEOucAZ4mPJj3oippZJVAYArQxO+JolX6dyyou5Q
V3Iw
-----END CERTIFICATE-----
)";
constexpr const char* kEcKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgKs2QMrb6LnTJGuYb
FgBz0es3LI4TCb5eCwz+fp541TihRANCAAT329qLBv5839tCmv6vWEiZ0WIoGGJj
xpauRdIajVYJyTZv4MHvV1w7tESCrnAI84PxUE1KQ73ftA6z2P6lqMsY
-----END PRIVATE KEY-----
)";
constexpr const char* kEcSec1Key = R"(-----BEGIN EC PRIVATE KEY-----
MHcCAQEEICrNkDK2+i50yRrmGxYAc9HrNyyOEwm+XgsM/n6eeNU4oAoGCCqGSM49
AwEHoUQDQgAE99vaiwb+fN/bQpr+r1hImdFiKBhiY8aWrkXSGo1WCck2b+DB71dc
O7REgq5wCPOD8VBNSkO937QOs9j+pajLGA==
-----END EC PRIVATE KEY-----
)";
constexpr const char* kOtherEcKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQglIDxbH6Y53bMHPzO
44W8K6teUpzx2ZFPh1lvVEfsOHihRANCAASNgEqqXBpOcshxr5J03FF5PDEdcpgk
PFNpKbPhZuQIfzpNWwy2jN9iM9UScTqsTwgDZrep4laJaOkEZIVh5lQ+
-----END PRIVATE KEY-----
)";
// kEcKey with one bit of its private scalar flipped: its public key still
// matches kEcCert, the private key that signs does not.
constexpr const char* kEcKeyWrongScalar = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgKs2QMrb7LnTJGuYb
FgBz0es3LI4TCb5eCwz+fp541TihRANCAAT329qLBv5839tCmv6vWEiZ0WIoGGJj
xpauRdIajVYJyTZv4MHvV1w7tESCrnAI84PxUE1KQ73ftA6z2P6lqMsY
-----END PRIVATE KEY-----
)";
constexpr const char* kRsaCert = R"(-----BEGIN CERTIFICATE-----
MIICBjCCAW+gAwIBAgIUN/1r8i/lTTqiLDtg3jIa4F13BGAwDQYJKoZIhvcNAQEL
BQAwFDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTIyMTA5NDUwOVoYDzIxMjYx
MTI3MDk0NTA5WjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwgZ8wDQYJKoZIhvcNAQEB
BQADgY0AMIGJAoGBANqZHqTerfxcEVslTG0mTZddY1n/aADB+IQsH0+n5OrbCUjB
NpFgYfxjApPfmTTv8yowrDQ/M6ZhC5jRhxFSToJYvWXzCBfywPf6RMek8SZ2P7JD
7cd+TwYrMKkGyDGXM76Pz5CTXVkOFKvp8G0/hjSMBP8JYx3cggi5oFzIRbZjAgMB
AAGjUzBRMB0GA1UdDgQWBBSAbaCK5uLnI//uopifgaBt3ZpgnDAfBgNVHSMEGDAW
gBSAbaCK5uLnI//uopifgaBt3ZpgnDAPBgNVHRMBAf8EBTADAQH/MA0GCSqGSIb3
DQEBCwUAA4GBAMCsqh4J5xPxq2UgXARayyoNA7IDyRlEaJgJCdHwRvVgUbG1Iq4S
L+ARzuHR07QB9msHhUYK/wGzaMzDYUGFtJFyeCBbLCbULJ+yoF9A/7GVUs1VTv8V
AHPqPe2QNFnkX1yO6iPWLkmsgFldbQ7dVdqoys4rfepu+ZNrPoUGm6C5
-----END CERTIFICATE-----
)";
constexpr const char* kRsaPkcs1Key = R"(-----BEGIN RSA PRIVATE KEY-----
MIICWwIBAAKBgQDamR6k3q38XBFbJUxtJk2XXWNZ/2gAwfiELB9Pp+Tq2wlIwTaR
YGH8YwKT35k07/MqMKw0PzOmYQuY0YcRUk6CWL1l8wgX8sD3+kTHpPEmdj+yQ+3H
fk8GKzCpBsgxlzO+j8+Qk11ZDhSr6fBtP4Y0jAT/CWMd3IIIuaBcyEW2YwIDAQAB
AoGAG8xI91JR8buLgXm2xFKQn2UC01kFUsNX5QbvXGPPWoZMIfJgDBCjpUK5+y/9
/Ztd4smZvHMlEE1a+i367Rr4XKLcu6Oz3Tbswlur41+qNuNiMOPhnhOuYqSS8zSE
a3KvhzMKlIbTjim9jWOBmdA8wAI1SDvrPN0MPCWul9JczoECQQDvhG4cBosGmNUr
LqJz1jaclpg7hudN69LHkq89hSQrh4F9EFHuGvMMwWW0tiZi3HmRpnxjFh5oZtdu
EXsREDNhAkEA6aQoLQfJ5z4m2bULtcGX4zYWOLxVTkrNEft8mQwB9a/9WPlgJVlY
Q+3+moDys2w571UonD3cXYabFsM9WPLEQwJAFtHjO8BT1pkRFkAnMioioeCnOGSt
/PqO5nzPPWlF/O+4IpY/eBQRPBHhAsqn9ZtT6dCW4UnmM8Q4mkAIHaQRgQJAWlLU
FVSFgZhNfKy5MjL9fSFTxetJL1NLpEANEz3JJCo9T0BZIxc/QEOpwiFHsoWMgDHz
2TMxFhcLrekctl5j8QJAc1I13zFgCvyuuB1dO9372BsUgHLC5qs2rzRuBKf7w5Ut
wpQEmbcLJ8gzK4jGis4QVNUp75kxsLvUwXzRJ/uhRg==
-----END RSA PRIVATE KEY-----
)";
// kRsaPkcs1Key with a bit flipped in its private exponent and in the first
// prime's CRT exponent: signatures come out wrong whichever way they are
// computed. (A fault in one of them alone still signs correctly.)
constexpr const char* kRsaPkcs1KeyWrongExponents = R"(-----BEGIN RSA PRIVATE KEY-----
MIICWwIBAAKBgQDamR6k3q38XBFbJUxtJk2XXWNZ/2gAwfiELB9Pp+Tq2wlIwTaR
YGH8YwKT35k07/MqMKw0PzOmYQuY0YcRUk6CWL1l8wgX8sD3+kTHpPEmdj+yQ+3H
fk8GKzCpBsgxlzO+j8+Qk11ZDhSr6fBtP4Y0jAT/CWMd3IIIuaBcyEW2YwIDAQAB
AoGAG8xI91JR8buLgXm2xFKQn2UC01kFUsNX5QbvXGPPWoZMIfJgDBCjpUK5+y/9
/Ztd4smZvHMlEE1a+i367Rr4XKLcu6Oz3Tbswlur41+qNuNiMOPhnhOuYqSS8zSE
a3KvhzMKlIbTjim9jWOBmdA8wAI1SDvrPN0MPCWul9JczoMCQQDvhG4cBosGmNUr
LqJz1jaclpg7hudN69LHkq89hSQrh4F9EFHuGvMMwWW0tiZi3HmRpnxjFh5oZtdu
EXsREDNhAkEA6aQoLQfJ5z4m2bULtcGX4zYWOLxVTkrNEft8mQwB9a/9WPlgJVlY
Q+3+moDys2w571UonD3cXYabFsM9WPLEQwJAFtHjO8BT1pkRFkAnMioioeCnOGSt
/PqO5nzPPWlF/O+4IpY/eBQRPBHhAsqn9ZtT6dCW4UnmM8Q4mkAIHaQRgwJAWlLU
FVSFgZhNfKy5MjL9fSFTxetJL1NLpEANEz3JJCo9T0BZIxc/QEOpwiFHsoWMgDHz
2TMxFhcLrekctl5j8QJAc1I13zFgCvyuuB1dO9372BsUgHLC5qs2rzRuBKf7w5Ut
wpQEmbcLJ8gzK4jGis4QVNUp75kxsLvUwXzRJ/uhRg==
-----END RSA PRIVATE KEY-----
)";
constexpr const char* kEd25519Cert = R"(-----BEGIN CERTIFICATE-----
MIIBPjCB8aADAgECAhR0m1mLsUTtt56jxEOP32IFJgzBizAFBgMrZXAwFDESMBAG
A1UEAwwJbG9jYWxob3N0MCAXDTI2MTIyMTA5NDUwOVoYDzIxMjYxMTI3MDk0NTA5
WjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwKjAFBgMrZXADIQBPzIMaXS/VTeLkoa8p
XslY1DH4wtkU9I7UzcNLVdG456NTMFEwHQYDVR0OBBYEFEi11/q17w8YAgeQMhIM
T1tDDYLtMB8GA1UdIwQYMBaAFEi11/q17w8YAgeQMhIMT1tDDYLtMA8GA1UdEwEB
/wQFMAMBAf8wBQYDK2VwA0EAL0Vc/7cIEm2FN4/DA3Jssxq8dts/MJ+ET+GkyzwR
+1OAzWFrPTNmI6L63WBKjy1aTcB3A14YtV5FrFc924zNBA==
-----END CERTIFICATE-----
)";
constexpr const char* kEd25519Key = R"(-----BEGIN PRIVATE KEY-----
MC4CAQAwBQYDK2VwBCIEIGPTk6Rs9BJY5xFkN7Zcv5XlkBDNokSVrBo+/9gxb4O/
-----END PRIVATE KEY-----
)";
constexpr const char* kX25519Key = R"(-----BEGIN PRIVATE KEY-----
MC4CAQAwBQYDK2VuBCIEIDCWJ5WhKoFwqeolUEBcl22HuleMD1IeTCQFTpFSGDFc
-----END PRIVATE KEY-----
)";
constexpr const char* kEd448Cert = R"(-----BEGIN CERTIFICATE-----
MIIBijCCAQqgAwIBAgIUBLk63r4/bAe4LlLYe1dUnkg6gXYwBQYDK2VxMBQxEjAQ
BgNVBAMMCWxvY2FsaG9zdDAgFw0yNjEyMjEwOTQ1MTVaGA8yMTI2MTEyNzA5NDUx
NVowFDESMBAGA1UEAwwJbG9jYWxob3N0MEMwBQYDK2VxAzoAoPrbohingwMwAxq1
BKp1UVWoW9HPAnxw/ugJvyG1T5tET3XeZoz44gg3FC0eKpUN0BvR/mxNWBEAo1Mw
UTAdBgNVHQ4EFgQUu9uV7N60v/rbizYCXs7VH3+CIzAwHwYDVR0jBBgwFoAUu9uV
7N60v/rbizYCXs7VH3+CIzAwDwYDVR0TAQH/BAUwAwEB/zAFBgMrZXEDcwBz+ieI
eA+Q7/IpOATcEY3mzktD96jKgKYJb7JXop67Lc7EXITnBwf6PEccTSFtNEJRtTzt
IgYNVoDRiVf6Xx8NKuEuZ+EwfVoH9O7OKlhU+iVIpErbv1/vMq8TXVRa4D8eULRi
VgVgoCFqWtTKbtUoAgA=
-----END CERTIFICATE-----
)";

std::string block(const std::string& type, const std::string& base64 = "AAEC") {
  return "-----BEGIN " + type + "-----\n" + base64 + "\n-----END " + type + "-----\n";
}

std::vector<std::string> blockTypes(std::string_view data) {
  std::vector<std::string> types;
  while (auto b = NextPemBlock(data)) types.push_back(b->type);
  return types;
}

}  // namespace

TEST(PemScanner, FindsWellFormedBlocksAndPassesOverTheRest) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"text around blocks", "junk\n" + block("A") + "between\n" + block("B") + "tail", {"A", "B"}},
      {"crlf line ends", "-----BEGIN A-----\r\nAAEC\r\n-----END A-----\r\n", {"A"}},
      {"header lines",
       "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\nAAEC\n-----END A-----\n",
       {"A"}},
      {"begin not at line start", "x-----BEGIN A-----\nAAEC\n-----END A-----\n", {}},
      {"end type differs", "-----BEGIN A-----\nAAEC\n-----END B-----\n" + block("C"), {"C"}},
      {"no end line", "-----BEGIN A-----\nAAEC\n", {}},
      {"bad base64", block("A", "A!EC") + block("B"), {"B"}},
      {"begin line without dashes", "-----BEGIN A\nAAEC\n-----END A-----\n", {}},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", {"A"}},
      // The trailing space of "-----BEGIN " is trimmed with the line's end.
      {"begin marker alone", "-----BEGIN \n" + block("A"), {"A"}},
      {"begin marker at the end", "-----BEGIN ", {}},
      {"empty type", "-----BEGIN -----\nAAEC\n-----END -----\n", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(blockTypes(c.input), c.want) << c.name;
}

TEST(PemScanner, DecodesBase64AcrossLines) {
  struct Case {
    const char* input;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TW\nFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TQ=", std::nullopt},
      {"TWFu=", std::nullopt},
      {"T===", std::nullopt},
      {"TQ==TQ==", std::nullopt},
      {"TWF", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.input), c.want) << c.input;
}

TEST(X509KeyPair, AcceptsEveryKeyFormAndKind) {
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
  };
  const Case cases[] = {
      {"EC, PKCS #8", kEcCert, kEcKey},
      {"EC, SEC 1", kEcCert, kEcSec1Key},
      {"RSA, PKCS #1", kRsaCert, kRsaPkcs1Key},
      {"Ed25519, PKCS #8", kEd25519Cert, kEd25519Key},
      {"other blocks before the key", kEcCert, block("EC PARAMETERS") + kEcKey},
  };
  for (const auto& c : cases) {
    auto result = X509KeyPair(c.cert, c.key);
    EXPECT_EQ(result.error, "") << c.name;
    EXPECT_EQ(result.pair.certificates.size(), 1u) << c.name;
    EXPECT_FALSE(result.pair.privateKey.empty()) << c.name;
  }
}

TEST(X509KeyPair, KeepsTheChainInFileOrderSkippingOtherBlocks) {
  std::string certs = std::string(kEcCert) + block("X509 CRL") + kRsaCert;
  auto result = X509KeyPair(certs, kEcKey);
  ASSERT_EQ(result.error, "");
  ASSERT_EQ(result.pair.certificates.size(), 2u);
  std::string_view ec = kEcCert;
  EXPECT_EQ(result.pair.certificates[0], NextPemBlock(ec)->bytes);
}

TEST(X509KeyPair, ReportsEachFaultWithItsText) {
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {"no PEM in cert", "not pem", kEcKey,
       "tls: failed to find any PEM data in certificate input"},
      {"inputs switched", kEcKey, kEcCert,
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {"typed key in cert input", kRsaPkcs1Key, kEcKey,
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {"only other blocks in cert", block("X509 CRL") + block("EC PARAMETERS"), kEcKey,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [X509 CRL EC PARAMETERS]"},
      {"no PEM in key", kEcCert, "", "tls: failed to find any PEM data in key input"},
      {"certificate in key input", kEcCert, kEcCert,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"only other blocks in key", kEcCert, block("EC PARAMETERS") + block("PUBLIC KEY"),
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
       "skipping PEM blocks of the following types: [EC PARAMETERS PUBLIC KEY]"},
      // The cert input is checked before the key input.
      {"both empty", "", "", "tls: failed to find any PEM data in certificate input"},
      {"key not parsable", kEcCert, block("PRIVATE KEY"), "tls: failed to parse private key"},
      {"X25519 in PKCS #8", kEcCert, kX25519Key,
       "tls: found unknown private key type in PKCS#8 wrapping"},
      {"kind differs", kEcCert, kEd25519Key,
       "tls: private key type does not match public key type"},
      {"RSA key for EC cert", kEcCert, kRsaPkcs1Key,
       "tls: private key type does not match public key type"},
      {"other EC key", kEcCert, kOtherEcKey, "tls: private key does not match public key"},
      // A key file whose public part matches but whose private part does
      // not would sign every handshake wrongly.
      {"EC key with a wrong private scalar", kEcCert, kEcKeyWrongScalar,
       "tls: private key does not match public key"},
      {"RSA key with wrong private exponents", kRsaCert, kRsaPkcs1KeyWrongExponents,
       "tls: private key does not match public key"},
      {"unsupported public key", kEd448Cert, kEcKey, "tls: unknown public key algorithm"},
  };
  for (const auto& c : cases) {
    auto result = X509KeyPair(c.cert, c.key);
    EXPECT_EQ(result.error, c.want) << c.name;
    EXPECT_TRUE(result.pair.certificates.empty()) << c.name;
  }
}

TEST(X509KeyPair, ReportsTheParserErrorForABrokenCertificate) {
  // The key faults would come later: the leaf is parsed first.
  auto result = X509KeyPair(block("CERTIFICATE", "MAMCAQE="), block("PRIVATE KEY"));
  EXPECT_TRUE(result.error.starts_with("x509: ")) << result.error;
}

TEST(LoadX509KeyPair, ReadsTheCertificateFileFirstAndNamesThePathAsGiven) {
  std::string dir = ::testing::TempDir();
  std::string cert = dir + "/pem_test.crt";
  std::ofstream(cert) << kEcCert;
  std::ofstream(dir + "/pem_test.key") << kEcKey;
  std::string missing = dir + "/pem_test.missing";

  EXPECT_EQ(LoadX509KeyPair(missing, missing).error,
            "open " + missing + ": no such file or directory");
  EXPECT_EQ(LoadX509KeyPair(cert, missing).error,
            "open " + missing + ": no such file or directory");
  EXPECT_EQ(LoadX509KeyPair(dir, dir + "/pem_test.key").error, "read " + dir + ": is a directory");
  EXPECT_EQ(LoadX509KeyPair(cert, dir + "/pem_test.key").error, "");
}
