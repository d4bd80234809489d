// The upstream client's pure rules: the Host header, punycode, the
// environment's proxy choice, gzip decompression and the request head's
// framing.
#include <gtest/gtest.h>

#include "platform/httpclient/host_header.hpp"
#include "platform/httpclient/inflater.hpp"
#include "platform/httpclient/proxy_env.hpp"
#include "platform/httpclient/request_writer.hpp"
#include "tests/unit/gzip.hpp"

namespace {

using namespace platform::httpclient;
using platform::memtest::Gzip;

// The second argument is what an empty request host falls back to. A host that can't be sent, such
// as one with a space, a line break or bytes that are not UTF-8, gives an empty string instead of
// that fallback, so a caller can tell the two apart.
TEST(HttpclientHost, OutgoingHostRules) {
  struct Case {
    const char* requestHost;
    const char* expected;
  };
  // The zone goes from an IPv6 literal while brackets and port stay, and a port also survives the
  // conversion to punycode. One literal is split after \xbc because a hex escape takes in all the
  // hex digits that follow, and the c of the next piece is one.
  const Case cases[] = {
      {"localhost:8443", "localhost:8443"},
      {"localhost", "localhost"},
      {"", "127.0.0.1:3000"},
      {"[fe80::1%25eth0]:8443", "[fe80::1]:8443"},
      {"caf\xc3\xa9.example:8443", "xn--caf-dma.example:8443"},
      {"b\xc3\xbc"
       "cher.example",
       "xn--bcher-kva.example"},
      {"bad host", ""},
      {"evil\r\nX: y", ""},
      {"\xff\xfe", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OutgoingHost(c.requestHost, "127.0.0.1:3000"), c.expected) << c.requestHost;
}

// Labels are converted one by one: in the first host only the label with the umlaut gains the xn--
// prefix and "de" stays as it is. The lone \xc3 opens a two-byte UTF-8 sequence that never ends,
// so there is no result at all, not a partly converted name.
TEST(HttpclientHost, Punycode) {
  EXPECT_EQ(ToAsciiHost("m\xc3\xbcnchen.de"), "xn--mnchen-3ya.de");
  EXPECT_EQ(ToAsciiHost("\xe4\xbe\x8b\xe3\x81\x88.jp"), "xn--r8jz45g.jp");
  EXPECT_EQ(ToAsciiHost("plain.example"), "plain.example");
  EXPECT_EQ(ToAsciiHost("\xc3"), std::nullopt);
}

// The braces fill ProxyEnv by position, the first value being httpProxy. Both results are checked
// in each row, so a refusal must also leave proxyHost empty, and a direct connection shows as two
// empty strings.
TEST(HttpclientProxyEnv, Choices) {
  struct Case {
    ProxyEnv env;
    const char* scheme;
    const char* host;
    std::string error;
    std::string proxy;
  };
  const std::string cgi = "refusing to use HTTP_PROXY value in CGI environment";
  const Case cases[] = {
      {{}, "http", "example.com", "", ""},
      {{"http://proxy:3128", "", "", ""}, "http", "example.com", "", "proxy:3128"},
      {{"proxy", "", "", ""}, "http", "example.com", "", "proxy:80"},
      {{"http://proxy:3128", "", "", ""}, "http", "127.0.0.1:3000", "", ""},
      {{"http://proxy:3128", "", "", ""}, "http", "LOCALHOST:80", "", ""},
      {{"http://proxy:3128", "", "", ""}, "http", "[::1]:80", "", ""},
      {{"http://proxy:3128", "", "", "GET"}, "http", "127.0.0.1:3000", cgi, ""},
      {{"", "http://proxy:3128", "", "GET"}, "http", "example.com", "", ""},
      {{"http://proxy:3128", "", "*", ""}, "http", "example.com", "", ""},
      {{"http://proxy:3128", "", "other.org, .example.com", ""}, "http", "a.example.com", "", ""},
      {{"http://proxy:3128", "", "example.com", ""}, "http", "a.example.com", "", ""},
      {{"http://proxy:3128", "", "example.com", ""}, "http", "notexample.com", "", "proxy:3128"},
      {{"http://proxy:3128", "", "10.0.0.0/8", ""}, "http", "10.1.2.3:80", "", ""},
      {{"http://proxy:3128", "", "example.com:8080", ""}, "http", "example.com", "", "proxy:3128"},
  };
  for (const auto& c : cases) {
    ProxyChoice choice = ChooseProxy(c.env, c.scheme, c.host);
    EXPECT_EQ(choice.error, c.error) << c.host << " via " << c.env.httpProxy;
    EXPECT_EQ(choice.proxyHost, c.proxy) << c.host << " via " << c.env.httpProxy;
  }
}

// Feeds the compressed bytes in pieces of `piece` into an output of `room`
// bytes at a time.
std::string inflateAll(const std::string& compressed, std::size_t piece, std::size_t room,
                       Inflater::Status& last) {
  Inflater inflater;
  std::string out;
  std::vector<char> buffer(room);
  std::size_t pos = 0;
  last = Inflater::Status::kOk;
  while (last == Inflater::Status::kOk) {
    // Once the input is used up n is 0 and Feed gets an empty span, which lets output that did not
    // fit in the buffer earlier still come out.
    std::size_t n = std::min(piece, compressed.size() - pos);
    auto step = inflater.Feed(std::span<const char>(compressed.data() + pos, n), buffer);
    // Feed may stop before the end of a piece when the output is full. Moving on by what it
    // consumed, not by n, offers the rest again.
    pos += step.consumed;
    out.append(buffer.data(), step.produced);
    last = step.status;
    // With no input left and nothing produced, another call would change nothing. This ends the
    // loop on a cut-off stream and leaves last at kOk, which differs from the kEnd of a complete
    // one.
    if (n == 0 && step.produced == 0 && last == Inflater::Status::kOk) break;
  }
  return out;
}

TEST(HttpclientInflater, StreamsAcrossPiecesAndMembers) {
  std::string text(100000, 'a');
  // The pattern repeats every 182 bytes (7 times 26), so it compresses well, and one input byte
  // can stand for more output than the 100 bytes of room used below.
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  Inflater::Status last;
  EXPECT_EQ(inflateAll(Gzip(text), 1, 100, last), text);
  EXPECT_EQ(last, Inflater::Status::kEnd);
  // Two gzip members in a row count as one stream. inflateAll stops at the first status other than
  // kOk, so a kEnd after the first member would cut the result to "one,".
  EXPECT_EQ(inflateAll(Gzip("one,") + Gzip("two"), 5, 3, last), "one,two");
  EXPECT_EQ(last, Inflater::Status::kEnd);
  std::string badMagic = Gzip(text);
  badMagic[0] ^= 0x55;
  inflateAll(badMagic, 64, 4096, last);
  EXPECT_EQ(last, Inflater::Status::kError);
  std::string badChecksum = Gzip(text);
  // A gzip stream ends in four bytes of CRC-32 and four of length. The sixth byte from the end
  // lies in the CRC, so the data itself inflates normally and the error can come only from the
  // check at the end.
  badChecksum[badChecksum.size() - 6] ^= 0x55;
  inflateAll(badChecksum, 64, 4096, last);
  EXPECT_EQ(last, Inflater::Status::kError);
}

// Gives framingOf a body pointer that is not null. Whether the body counts as empty is decided by
// the bodyEmpty argument, not by reading: this same reader yields both chunked and Content-Length:
// 0 in the cases below.
class NoBody final : public platform::http::BodyReader {
 public:
  platform::task::Task<std::size_t> Read(std::span<char>, ErrorCode&) override { co_return 0; }
};

// The framing lines of the head PrepareHead writes, or "refused".
std::string framingOf(const char* method, std::int64_t contentLength, bool hasBody, bool bodyEmpty,
                      std::vector<const char*> clientLengths) {
  static NoBody body;
  platform::http::Request req;
  req.method = method;
  req.url.scheme = "http";
  req.url.host = "127.0.0.1:3000";
  req.url.path = "/";
  req.contentLength = contentLength;
  req.body = hasBody ? &body : nullptr;
  for (const char* value : clientLengths) req.header.Add("Content-Length", value);
  Prepared out;
  std::string error;
  if (!PrepareHead(req, false, bodyEmpty, out, error)) return "refused";
  std::string lines;
  std::size_t at = 0;
  // Here at stands on the line break before the line to be examined, so the request line is
  // skipped. The search for next starts two further on, or it would find the same break again. The
  // blank line at the end of the head gives an empty line, and then the search runs out.
  while ((at = out.head.find("\r\n", at)) != std::string::npos) {
    std::size_t next = out.head.find("\r\n", at + 2);
    if (next == std::string::npos) break;
    std::string line = out.head.substr(at + 2, next - at - 2);
    // Each framing line found is added, so a length sent twice would read "Content-Length:
    // 5;Content-Length: 5;" and fail the comparison.
    if (line.starts_with("Content-Length") || line.starts_with("Transfer-Encoding"))
      lines += line + ";";
    at = next;
  }
  return lines;
}

TEST(HttpclientRequestHead, Framing) {
  struct Case {
    const char* method;
    std::int64_t contentLength;
    bool hasBody;
    bool bodyEmpty;
    std::vector<const char*> clientLengths;
    const char* want;
  };
  // An empty want means no framing line at all: an empty body of unknown length still gets a zero
  // length on POST, but not on GET.
  const Case cases[] = {
      {"POST", 5, true, false, {"5"}, "Content-Length: 5;"},
      // One length repeated is that length, sent once.
      {"POST", 5, true, false, {"5, 5"}, "Content-Length: 5;"},
      {"POST", 5, true, false, {"5", "5"}, "Content-Length: 5;"},
      {"POST", 5, true, false, {"5, 6"}, "refused"},
      {"POST", 5, true, false, {"6"}, "refused"},
      // Unknown length: chunked, unless the body was seen to be empty.
      {"POST", -1, true, false, {}, "Transfer-Encoding: chunked;"},
      {"POST", -1, true, true, {}, "Content-Length: 0;"},
      {"GET", -1, true, true, {}, ""},
      {"PUT", 0, false, false, {"0"}, "Content-Length: 0;"},
      {"DELETE", 0, false, false, {}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(framingOf(c.method, c.contentLength, c.hasBody, c.bodyEmpty, c.clientLengths), c.want)
        << c.method << " " << c.contentLength << " empty " << c.bodyEmpty;
}

// The whole head, byte for byte: the fields the client sent in order, with
// the ones the head writes itself (Host, User-Agent, the framing) up front.
TEST(HttpclientRequestHead, WholeHeads) {
  const std::string big(5000, 'v');  // past what a spare buffer keeps
  std::vector<std::pair<std::string, std::string>> many;
  std::string manyLines;
  for (int i = 0; i < 70; ++i) {
    many.emplace_back("F" + std::to_string(i), "v");
    manyLines += "F" + std::to_string(i) + ": v\r\n";
    // This Host comes after 66 other fields and is left out of manyLines: a field the head writes
    // itself must be dropped however late it comes.
    if (i == 65) many.emplace_back("Host", "late");
  }
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want;
  };
  // The order matters, since the last case is meant to follow the large heads. In the first, the
  // earlier of two agents wins whatever the case of its name, and the client's Host gives way to
  // the one from the URL.
  const Case cases[] = {
      {"agent first, gzip asked for",
       "GET",
       {{"Accept", "*/*"}, {"User-Agent", "a/1"}, {"user-agent", "b/2"}, {"Host", "x"}},
       "GET /p?q HTTP/1.1\r\nHost: h:1\r\nUser-Agent: a/1\r\nAccept: */*\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"an empty agent is left out; the client's encoding stands",
       "POST",
       {{"User-Agent", ""}, {"accept-encoding", "br"}, {"Transfer-Encoding", "chunked"}},
       "POST /p?q HTTP/1.1\r\nHost: h:1\r\nContent-Length: 0\r\naccept-encoding: br\r\n\r\n"},
      {"a range or HEAD asks for no gzip",
       "HEAD",
       {{"Range", "bytes=0-1"}},
       "HEAD /p?q HTTP/1.1\r\nHost: h:1\r\nRange: bytes=0-1\r\n\r\n"},
      {"a head larger than the buffers kept",
       "GET",
       {{"X-Big", big}},
       "GET /p?q HTTP/1.1\r\nHost: h:1\r\nX-Big: " + big + "\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"more fields than are marked", "GET", many,
       "GET /p?q HTTP/1.1\r\nHost: h:1\r\n" + manyLines + "Accept-Encoding: gzip\r\n\r\n"},
      {"a small head after it, in a reused buffer",
       "GET",
       {{"A", "1"}},
       "GET /p?q HTTP/1.1\r\nHost: h:1\r\nA: 1\r\nAccept-Encoding: gzip\r\n\r\n"},
  };
  // The second round builds each head again after the large ones have gone through, so anything
  // left over from an earlier head would show in the comparison.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      platform::http::Request req;
      req.method = c.method;
      req.url.scheme = "http";
      req.url.host = "h:1";
      req.url.path = "/p";
      req.url.rawQuery = "q";
      for (const auto& [name, value] : c.fields) req.header.Add(name, value);
      Prepared out;
      std::string error;
      ASSERT_TRUE(PrepareHead(req, false, false, out, error)) << c.name << ": " << error;
      EXPECT_EQ(out.head, c.want) << c.name;
    }
  }
}

TEST(HttpclientRequestHead, ALineBreakOrNulAnywhereInAValueIsRefused) {
  // The characters let through are neighbours of the refused ones: tab is just below \n, \x0e just
  // above \r and \x01 just above NUL. A range check that is off by one would fail here.
  for (char c : {'\r', '\n', '\0', '\t', '\x01', '\x0e'}) {
    const bool refused = c == '\r' || c == '\n' || c == '\0';
    // The character is tried at each of the 19 places, first and last included. A scan taking 8 or
    // 16 bytes at a time would have a tail of three left to cover.
    for (std::size_t at = 0; at < 19; ++at) {
      platform::http::Request req;
      req.method = "GET";
      req.url.scheme = "http";
      req.url.host = "h";
      std::string value(19, 'v');
      value[at] = c;
      req.header.Add("X", value);
      Prepared out;
      std::string error;
      EXPECT_EQ(PrepareHead(req, false, false, out, error), !refused) << int(c) << " at " << at;
    }
  }
}

TEST(HttpclientRequestHead, BadFieldsAreRefusedBeforeABadLength) {
  platform::http::Request req;
  req.method = "GET";
  req.url.scheme = "http";
  req.url.host = "h";
  req.header.Add("Content-Length", "x");
  req.header.Add("Bad Name", "v");
  Prepared out;
  std::string error;
  EXPECT_FALSE(PrepareHead(req, false, false, out, error));
  EXPECT_EQ(error, "invalid header field name \"Bad Name\"");
  // Takes off the bad name just added and leaves the bad length in place. That length was added
  // first yet is reported last, so the errors follow the order of the checks, not that of the
  // fields.
  req.header.Fields().pop_back();
  req.header.Add("X", "a\rb");
  EXPECT_FALSE(PrepareHead(req, false, false, out, error));
  EXPECT_EQ(error, "invalid header field value for \"X\"");
  req.header.Fields().pop_back();
  EXPECT_FALSE(PrepareHead(req, false, false, out, error));
  EXPECT_EQ(error, "request has an ambiguous Content-Length \"x\"");
}

}  // namespace
