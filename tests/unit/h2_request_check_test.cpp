#include "platform/http2/h2_request_check.hpp"

#include <gtest/gtest.h>

namespace {

using platform::http2::HeadVerdict;
using platform::http2::RequestHead;
using Fields = std::vector<std::pair<std::string, std::string>>;

HeadVerdict check(const Fields& fields, bool endStream = true, std::size_t limit = 1 << 16) {
  RequestHead head(limit);
  for (const auto& [n, v] : fields) head.AddField(n, v);
  return head.Finish(endStream);
}

const Fields kGet = {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}};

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
  const Case cases[] = {
      {"plain GET", kGet, true, HeadVerdict::Ok},
      {"no authority",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}},
       true,
       HeadVerdict::Ok},
      {"no method", {{":scheme", "https"}, {":path", "/"}}, true, HeadVerdict::Malformed},
      {"no scheme", {{":method", "GET"}, {":path", "/"}}, true, HeadVerdict::Malformed},
      {"no path", {{":method", "GET"}, {":scheme", "https"}}, true, HeadVerdict::Malformed},
      {"empty path",
       {{":method", "GET"}, {":scheme", "https"}, {":path", ""}},
       true,
       HeadVerdict::Malformed},
      {"repeated path", with(kGet, {{":path", "/x"}}), true, HeadVerdict::Malformed},
      {"pseudo after regular",
       {{":method", "GET"}, {"a", "1"}, {":scheme", "https"}, {":path", "/"}},
       true,
       HeadVerdict::Malformed},
      {"unknown pseudo", with(kGet, {{":foo", "1"}}), true, HeadVerdict::Malformed},
      {"response pseudo",
       {{":status", "200"}, {":method", "GET"}, {":scheme", "https"}, {":path", "/"}},
       true,
       HeadVerdict::Malformed},
      {"protocol pseudo not offered", with(kGet, {{":protocol", "websocket"}}), true,
       HeadVerdict::Malformed},
      {"path not rooted",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "a/b"}},
       true,
       HeadVerdict::Malformed},
      {"absolute path",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "http://a/"}},
       true,
       HeadVerdict::Malformed},
      {"blank in path",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/a b"}},
       true,
       HeadVerdict::Malformed},
      {"asterisk for OPTIONS",
       {{":method", "OPTIONS"}, {":scheme", "https"}, {":path", "*"}},
       true,
       HeadVerdict::Ok},
      {"asterisk for GET",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "*"}},
       true,
       HeadVerdict::Malformed},
      {"method not a token",
       {{":method", "G T"}, {":scheme", "https"}, {":path", "/"}},
       true,
       HeadVerdict::Malformed},
      {"bad scheme",
       {{":method", "GET"}, {":scheme", "1x"}, {":path", "/"}},
       true,
       HeadVerdict::Malformed},
      {"bad authority",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "a/b"}, {":path", "/"}},
       true,
       HeadVerdict::Malformed},
      {"CONNECT", {{":method", "CONNECT"}, {":authority", "a:443"}}, false, HeadVerdict::Ok},
      {"CONNECT with path",
       {{":method", "CONNECT"}, {":authority", "a:443"}, {":path", "/"}},
       false,
       HeadVerdict::Malformed},
      {"CONNECT with scheme",
       {{":method", "CONNECT"}, {":authority", "a:443"}, {":scheme", "https"}},
       false,
       HeadVerdict::Malformed},
      {"CONNECT without authority", {{":method", "CONNECT"}}, false, HeadVerdict::Malformed},
      {"upper-case name", with(kGet, {{"Accept", "*/*"}}), true, HeadVerdict::Malformed},
      {"name with blank", with(kGet, {{"a b", "1"}}), true, HeadVerdict::Malformed},
      {"value with LF", with(kGet, {{"a", "1\nb: 2"}}), true, HeadVerdict::Malformed},
      {"value with NUL", with(kGet, {{"a", std::string("1\0", 2)}}), true, HeadVerdict::Malformed},
      {"value with leading blank", with(kGet, {{"a", " 1"}}), true, HeadVerdict::Malformed},
      {"content-length", with(kGet, {{"content-length", "3"}}), false, HeadVerdict::Ok},
      {"content-length, no body follows", with(kGet, {{"content-length", "3"}}), true,
       HeadVerdict::Malformed},
      {"content-length zero, no body", with(kGet, {{"content-length", "0"}}), true,
       HeadVerdict::Ok},
      {"content-length not a number", with(kGet, {{"content-length", "3x"}}), false,
       HeadVerdict::Malformed},
      {"content-lengths differ", with(kGet, {{"content-length", "3"}, {"content-length", "4"}}),
       false, HeadVerdict::Malformed},
      {"content-lengths agree", with(kGet, {{"content-length", "3"}, {"content-length", "3"}}),
       false, HeadVerdict::Ok},
      {"connection field is for the refusal, not malformed", with(kGet, {{"connection", "close"}}),
       true, HeadVerdict::Ok},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.fields, c.endStream), c.want) << c.what;
}

TEST(H2RequestHead, FieldListBoundGivesTooLarge) {
  Fields big = with(kGet, {{"x", std::string(2000, 'v')}});
  EXPECT_EQ(check(big, true, 4096), HeadVerdict::Ok);
  big.push_back({"y", std::string(2000, 'v')});
  EXPECT_EQ(check(big, true, 4096), HeadVerdict::TooLarge);
}

}  // namespace
