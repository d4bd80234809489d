/*
 * Checks how one HTTP/2 request header block is judged before a handler sees it. Decoded fields go
 * to RequestHead one by one, and Finish gives a single verdict on the whole: acceptable, malformed
 * or too large. Fields that are well formed but belong to an HTTP/1 connection pass that stage and
 * are caught by RefusalReason, which names the offending one for the refusal. ValidFieldValue, the
 * scan for forbidden bytes, is also tested by itself.
 */
#include "platform/http2/h2_request_check.hpp"

#include <gtest/gtest.h>

namespace {

using platform::http2::HeadVerdict;
using platform::http2::RequestHead;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Nothing is read back from AddField, so a fault in one field must be remembered until Finish.
// endStream says that no body follows; Finish needs it to judge a declared Content-Length.
HeadVerdict check(const Fields& fields, bool endStream = true, std::size_t limit = 1 << 16) {
  RequestHead head(limit);
  for (const auto& [n, v] : fields) head.AddField(n, v);
  return head.Finish(endStream);
}

const Fields kGet = {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}};

// Appending keeps the pseudo-headers of base in front, so a case adds its own fault and does not
// trip the ordering rule by accident.
Fields with(Fields base, const Fields& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

TEST(H2RequestHead, PseudoHeaderAndFieldRules) {
  struct Case {
    const char* what;
    Fields fields;
    bool endStream;
    HeadVerdict want;
  };
  // CONNECT turns the rules round: it needs :authority and must not have :scheme or :path, which
  // GET requires. A Content-Length is malformed if it is no number, if two differ, or if it is
  // above zero with no body to follow; two equal ones pass.
  const Case cases[] = {
      {"plain GET", kGet, true, HeadVerdict::kOk},
      {"no authority",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}},
       true,
       HeadVerdict::kOk},
      {"no method", {{":scheme", "https"}, {":path", "/"}}, true, HeadVerdict::kMalformed},
      {"no scheme", {{":method", "GET"}, {":path", "/"}}, true, HeadVerdict::kMalformed},
      {"no path", {{":method", "GET"}, {":scheme", "https"}}, true, HeadVerdict::kMalformed},
      {"empty path",
       {{":method", "GET"}, {":scheme", "https"}, {":path", ""}},
       true,
       HeadVerdict::kMalformed},
      {"repeated path", with(kGet, {{":path", "/x"}}), true, HeadVerdict::kMalformed},
      {"pseudo after regular",
       {{":method", "GET"}, {"a", "1"}, {":scheme", "https"}, {":path", "/"}},
       true,
       HeadVerdict::kMalformed},
      {"unknown pseudo", with(kGet, {{":foo", "1"}}), true, HeadVerdict::kMalformed},
      {"response pseudo",
       {{":status", "200"}, {":method", "GET"}, {":scheme", "https"}, {":path", "/"}},
       true,
       HeadVerdict::kMalformed},
      {"protocol pseudo not offered", with(kGet, {{":protocol", "websocket"}}), true,
       HeadVerdict::kMalformed},
      {"path not rooted",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "a/b"}},
       true,
       HeadVerdict::kMalformed},
      {"absolute path",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "http://a/"}},
       true,
       HeadVerdict::kMalformed},
      {"blank in path",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/a b"}},
       true,
       HeadVerdict::kMalformed},
      {"asterisk for OPTIONS",
       {{":method", "OPTIONS"}, {":scheme", "https"}, {":path", "*"}},
       true,
       HeadVerdict::kOk},
      {"asterisk for GET",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "*"}},
       true,
       HeadVerdict::kMalformed},
      {"method not a token",
       {{":method", "G T"}, {":scheme", "https"}, {":path", "/"}},
       true,
       HeadVerdict::kMalformed},
      {"bad scheme",
       {{":method", "GET"}, {":scheme", "1x"}, {":path", "/"}},
       true,
       HeadVerdict::kMalformed},
      {"bad authority",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "a/b"}, {":path", "/"}},
       true,
       HeadVerdict::kMalformed},
      {"CONNECT", {{":method", "CONNECT"}, {":authority", "a:443"}}, false, HeadVerdict::kOk},
      {"CONNECT with path",
       {{":method", "CONNECT"}, {":authority", "a:443"}, {":path", "/"}},
       false,
       HeadVerdict::kMalformed},
      {"CONNECT with scheme",
       {{":method", "CONNECT"}, {":authority", "a:443"}, {":scheme", "https"}},
       false,
       HeadVerdict::kMalformed},
      {"CONNECT without authority", {{":method", "CONNECT"}}, false, HeadVerdict::kMalformed},
      {"upper-case name", with(kGet, {{"Accept", "*/*"}}), true, HeadVerdict::kMalformed},
      {"name with blank", with(kGet, {{"a b", "1"}}), true, HeadVerdict::kMalformed},
      {"value with LF", with(kGet, {{"a", "1\nb: 2"}}), true, HeadVerdict::kMalformed},
      {"value with NUL", with(kGet, {{"a", std::string("1\0", 2)}}), true, HeadVerdict::kMalformed},
      {"value with leading blank", with(kGet, {{"a", " 1"}}), true, HeadVerdict::kMalformed},
      {"value with trailing tab", with(kGet, {{"a", "1\t"}}), true, HeadVerdict::kMalformed},
      // Values are scanned a word at a time: breaks past the first word,
      // and bytes above 0x7f that are allowed.
      {"value with CR past the first word", with(kGet, {{"a", "0123456789\rabcdef"}}), true,
       HeadVerdict::kMalformed},
      {"value with NUL ending a word", with(kGet, {{"a", std::string("0123456789abcde\0", 16)}}),
       true, HeadVerdict::kMalformed},
      {"value with high bytes", with(kGet, {{"a", "caf\xc3\xa9 \xff\x80 0123456789 \xc3\xa9"}}),
       true, HeadVerdict::kOk},
      {"content-length", with(kGet, {{"content-length", "3"}}), false, HeadVerdict::kOk},
      {"content-length, no body follows", with(kGet, {{"content-length", "3"}}), true,
       HeadVerdict::kMalformed},
      {"content-length zero, no body", with(kGet, {{"content-length", "0"}}), true,
       HeadVerdict::kOk},
      {"content-length not a number", with(kGet, {{"content-length", "3x"}}), false,
       HeadVerdict::kMalformed},
      {"content-lengths differ", with(kGet, {{"content-length", "3"}, {"content-length", "4"}}),
       false, HeadVerdict::kMalformed},
      {"content-lengths agree", with(kGet, {{"content-length", "3"}, {"content-length", "3"}}),
       false, HeadVerdict::kOk},
      {"connection field is for the refusal, not malformed", with(kGet, {{"connection", "close"}}),
       true, HeadVerdict::kOk},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.fields, c.endStream), c.want) << c.what;
}

// Values are checked a word at a time: a break is found at every offset of
// values of every length around the word size.
TEST(H2RequestHead, ValueBreakFoundAtAnyOffset) {
  using platform::http2::ValidFieldValue;
  // Lengths 1 to 25 take in values shorter than an 8-byte word, whole words and every tail
  // between; that is 325 positions, each tried with three bytes.
  for (std::size_t len = 1; len <= 25; ++len) {
    const std::string clean(len, 'v');
    // Without this a check that refused everything would pass the loops below.
    EXPECT_TRUE(ValidFieldValue(clean)) << len;
    for (std::size_t at = 0; at < len; ++at) {
      for (char bad : {'\0', '\r', '\n'}) {
        std::string value = clean;
        value[at] = bad;
        EXPECT_FALSE(ValidFieldValue(value)) << len << " " << at << " " << int(bad);
      }
    }
  }
}

// HTTP/2 lets a client split Cookie into several fields, while handlers expect one. The joined
// value takes the place of the first crumb, with "; " between crumbs in arrival order, so three
// crumbs spread among other fields give "a=1; b=2; c=3".
TEST(H2RequestHead, CookieCrumbsBecomeOneField) {
  struct Case {
    Fields fields;
    Fields want;
  } cases[] = {
      {{{"cookie", "a=1"}, {"accept", "*/*"}}, {{"cookie", "a=1"}, {"accept", "*/*"}}},
      {{{"accept", "*/*"}, {"cookie", "a=1"}, {"x", "1"}, {"cookie", "b=2"}, {"cookie", "c=3"}},
       {{"accept", "*/*"}, {"cookie", "a=1; b=2; c=3"}, {"x", "1"}}},
  };
  for (const auto& c : cases) {
    RequestHead head(1 << 16);
    // The list made by with() ends with this loop, so the fields read afterwards must not point
    // into it.
    for (const auto& [n, v] : with(kGet, c.fields)) head.AddField(n, v);
    ASSERT_EQ(head.Finish(true), HeadVerdict::kOk);
    // The pseudo-headers of kGet are absent from want: they do not appear among head.fields.
    Fields got;
    for (const auto& f : head.fields) got.emplace_back(f.name, f.value);
    EXPECT_EQ(got, c.want);
  }
}

TEST(H2RequestHead, FieldListBoundGivesTooLarge) {
  // kGet counts 167 bytes and x 2033, each field with 32 bytes of overhead: 2200 is under 4096.
  // Adding y gives 4233, over it; names and values alone would come to 4041 and still fit, so the
  // overhead has to be counted.
  Fields big = with(kGet, {{"x", std::string(2000, 'v')}});
  EXPECT_EQ(check(big, true, 4096), HeadVerdict::kOk);
  big.push_back({"y", std::string(2000, 'v')});
  EXPECT_EQ(check(big, true, 4096), HeadVerdict::kTooLarge);
}

TEST(H2RequestHead, RefusalNamesTheConnectionSpecificField) {
  using platform::http2::RefusalReason;
  struct Case {
    Fields fields;
    std::optional<std::string> want;
  };
  // The reasons carry no line break; the session's 400 answers end in one.
  const std::string te = "request header \"TE\" may only be \"trailers\" in HTTP/2";
  auto named = [](const char* name) {
    return std::string("request header \"") + name + "\" is not valid in HTTP/2";
  };
  // TE is the one field here judged by value: empty or a single "trailers" passes, and a repeated
  // TE is refused even if each says "trailers". The five connection fields come before it in the
  // order.
  const Case cases[] = {
      {{{"accept", "*/*"}, {"user-agent", "x"}}, std::nullopt},
      {{{"connection", "close"}}, named("Connection")},
      {{{"keep-alive", "1"}}, named("Keep-Alive")},
      {{{"proxy-connection", "1"}}, named("Proxy-Connection")},
      {{{"transfer-encoding", "chunked"}}, named("Transfer-Encoding")},
      {{{"upgrade", "h2c"}}, named("Upgrade")},
      // Several: the first of the list above is named, whatever the order.
      {{{"upgrade", "h2c"}, {"keep-alive", "1"}}, named("Keep-Alive")},
      {{{"te", "trailers"}}, std::nullopt},
      {{{"te", ""}}, std::nullopt},
      {{{"te", "gzip"}}, te},
      {{{"te", "trailers"}, {"te", "trailers"}}, te},
      {{{"te", "gzip"}, {"connection", "close"}}, named("Connection")},
  };
  for (const auto& c : cases) {
    platform::http::Header h;
    for (const auto& [n, v] : c.fields) h.Add(n, v);
    EXPECT_EQ(RefusalReason(h), c.want) << c.fields.front().first;
  }
}

}  // namespace
