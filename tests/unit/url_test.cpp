/*
 * Checks how request targets and URLs are split into parts, decoded, cleaned and written back.
 * Most tests are tables: each row gives an input with the exact parts or text expected, and one
 * loop runs them all, printing the input on failure. The parsers return an empty result for
 * malformed input, so accepted rows are asserted before the fields are read. The last steps join
 * up: a parsed target gets a cleaned path and is then written back as a reference, which relies on
 * a raw path being ignored once it no longer matches the path.
 */
#include "platform/url/url.hpp"

#include <gtest/gtest.h>

using platform::url::CleanPath;
using platform::url::EscapePath;
using platform::url::Parse;
using platform::url::ParseRequestTarget;
using platform::url::Unescape;
using platform::url::URL;

namespace {

// One accepted target with every field the parser should fill. An empty string means that the part
// must come back empty, so a part landing in the wrong field fails the row as well.
struct TargetCase {
  std::string target;
  // Chooses how text without a leading slash is read: "localhost:443" is a host when this is true
  // and is refused when it is false.
  bool isConnect;
  std::string scheme, user, host, path, rawPath, rawQuery;
  bool forceQuery;
};

TEST(ParseRequestTarget, SplitsEveryForm) {
  const TargetCase cases[] = {
      {"/", false, "", "", "", "/", "", "", false},
      {"/a/b?x=1&y", false, "", "", "", "/a/b", "", "x=1&y", false},
      // A bare "?" is remembered; "??" is a query of "?".
      {"/x?", false, "", "", "", "/x", "", "", true},
      {"/x??", false, "", "", "", "/x", "", "?", false},
      // Escapes are decoded into path; rawPath is kept only when the client's
      // form differs from the default escaping.
      {"/a%2Fb", false, "", "", "", "/a/b", "/a%2Fb", "", false},
      {"/caf%c3%a9", false, "", "", "", "/caf\xc3\xa9", "/caf%c3%a9", "", false},
      {"/caf%C3%A9", false, "", "", "", "/caf\xc3\xa9", "", "", false},
      {"/a%20b", false, "", "", "", "/a b", "", "", false},
      {"/a b", false, "", "", "", "/a b", "/a b", "", false},
      {"/%2E%2E/x", false, "", "", "", "/../x", "/%2E%2E/x", "", false},
      // "+" is not a space in a path; the query is never decoded.
      {"/a+b?q=%zz;+", false, "", "", "", "/a+b", "", "q=%zz;+", false},
      // A fragment is not split off a request-target.
      {"/a#b", false, "", "", "", "/a#b", "/a#b", "", false},
      // In origin form "//x" is a path, not an authority.
      {"//evil.example/x", false, "", "", "", "//evil.example/x", "", "", false},
      {"*", false, "", "", "", "*", "", "", false},
      {"http://localhost/x", false, "http", "", "localhost", "/x", "", "", false},
      {"HTTP://localhost:8443", false, "http", "", "localhost:8443", "", "", "", false},
      {"https://u:p@h.example:1/p?q", false, "https", "u:p", "h.example:1", "/p", "", "q", false},
      {"http://[::1]:80/", false, "http", "", "[::1]:80", "/", "", "", false},
      {"http://[fe80::1%25eth0]/", false, "http", "", "[fe80::1%25eth0]", "/", "", "", false},
      {"http:///a//b", false, "http", "", "", "/a//b", "", "", false},
      {"http://h?", false, "http", "", "h", "", "", "", true},
      {"localhost:443", true, "", "", "localhost:443", "", "", "", false},
      {"[::1]:443", true, "", "", "[::1]:443", "", "", "", false},
      // CONNECT with a path is read as an ordinary origin-form target.
      {"/tunnel", true, "", "", "", "/tunnel", "", "", false},
  };
  for (const auto& c : cases) {
    auto u = ParseRequestTarget(c.target, c.isConnect);
    // A refusal has to end the test here, since the lines below dereference the result.
    ASSERT_TRUE(u) << c.target;
    EXPECT_EQ(u->scheme, c.scheme) << c.target;
    EXPECT_EQ(u->user, c.user) << c.target;
    EXPECT_EQ(u->host, c.host) << c.target;
    EXPECT_EQ(u->path, c.path) << c.target;
    EXPECT_EQ(u->rawPath, c.rawPath) << c.target;
    EXPECT_EQ(u->rawQuery, c.rawQuery) << c.target;
    EXPECT_EQ(u->forceQuery, c.forceQuery) << c.target;
  }
}

// Covers targets that must be refused whole rather than repaired: wrong form for the method,
// broken escapes, control bytes, bad ports, unbalanced brackets and characters a host or user may
// not hold.
TEST(ParseRequestTarget, RefusesMalformedTargets) {
  // The NUL row needs an explicit length of 4, because a string built from the bare literal would
  // stop at "/a" and be a valid target.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"x", false},              // neither a path nor a URL
      {"localhost:443", false},  // authority form outside CONNECT
      {":foo", false},
      {"mailto:x@y", false},  // rootless remainder
      {"/a%", false},
      {"/a%2", false},
      {"/a%zz", false},
      {std::string("/a\0b", 4), false},
      {"/a\r\nX-Injected: 1", false},
      {"/a?q=\n", false},
      {"/a\x7f", false},
      {"http://h:80x/", false},
      {"http://h:8:0/", false},
      {"http://[::1/", false},
      {"http://[::1]x/", false},
      {"http://a[b]/", false},
      {"http://a b/", false},
      {"http://a%41/", false},  // an escaped ASCII letter in a host
      {"http://a%4/", false},
      {"http://a<b/", false},
      {"http://us er@h/", false},
      {"h:1 x", true},
      {"h:x", true},
      {"h:1\r\n", true},
  };
  for (const auto& [target, isConnect] : cases) {
    EXPECT_FALSE(ParseRequestTarget(target, isConnect)) << target;
  }
}

// Unlike a request-target, a URL read by Parse has its fragment split off, and a rootless
// remainder such as "mailto:x@y" is accepted as opaque.
TEST(Parse, ReadsAbsoluteURLs) {
  auto u = Parse("http://127.0.0.1:3000");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "127.0.0.1:3000");
  EXPECT_EQ(u->path, "");
  EXPECT_EQ(u->rawQuery, "");

  // "%2F" decodes to a slash that default escaping would leave bare, so the raw path must be kept
  // to tell the two apart. The fragment is decoded, the query is not touched.
  u = Parse("http://h/x%2F?k=v#frag%20ment");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/x/");
  EXPECT_EQ(u->rawPath, "/x%2F");
  EXPECT_EQ(u->rawQuery, "k=v");
  EXPECT_EQ(u->fragment, "frag ment");

  u = Parse("mailto:x@y");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->opaque, "x@y");

  // A colon in the first segment of a relative path would hide a bad scheme.
  EXPECT_FALSE(Parse("1a:b/c"));
  // A broken escape in the fragment is enough to refuse the whole URL.
  EXPECT_FALSE(Parse("http://h/#%zz"));
  EXPECT_FALSE(Parse("http://h/\n"));
}

// An empty path stays empty when escaped but becomes "/" in the request URI, which cannot be
// blank. The query follows after "?", and forceQuery alone still writes the bare "?".
TEST(URL, EscapedPathAndRequestURI) {
  struct Case {
    URL url;
    std::string escaped, requestURI;
  };
  // Builds the URL by hand so that path and rawPath can disagree, as in "/a/c" with "/a%2Fb": the
  // raw form decodes to "/a/b", so it is dropped and the path is escaped afresh.
  auto with = [](std::string path, std::string rawPath, std::string rawQuery = "",
                 bool force = false) {
    URL u;
    u.path = std::move(path);
    u.rawPath = std::move(rawPath);
    u.rawQuery = std::move(rawQuery);
    u.forceQuery = force;
    return u;
  };
  const Case cases[] = {
      {with("", ""), "", "/"},
      {with("/a b?*", ""), "/a%20b%3F%2A", "/a%20b%3F%2A"},
      {with("/keep-._~$&+,/:;=@", ""), "/keep-._~$&+,/:;=@", "/keep-._~$&+,/:;=@"},
      {with("/\xc3\xa9", ""), "/%C3%A9", "/%C3%A9"},
      {with("*", ""), "*", "*"},
      {with("/a/b", "/a%2Fb", "q=1"), "/a%2Fb", "/a%2Fb?q=1"},
      {with("/x", "", "", true), "/x", "/x?"},
      // A raw path is reused only when it is a valid escaping of path.
      {with("/a/c", "/a%2Fb"), "/a/c", "/a/c"},
      {with("/a%", "/a%"), "/a%25", "/a%25"},
      {with("/a b", "/a b"), "/a%20b", "/a%20b"},
      {with("/a\"b", "/a\"b"), "/a%22b", "/a%22b"},
      {with("/(x)!*", "/(x)!*"), "/(x)!*", "/(x)!*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.url.EscapedPath(), c.escaped) << c.url.path;
    EXPECT_EQ(c.url.RequestURI(), c.requestURI) << c.url.path;
  }
}

TEST(Unescape, DecodesEitherCaseAndRefusesBrokenEscapes) {
  // Only "%" sequences change: "%2f" and "%2F" both give a slash, "%41" gives "A", and "+" stays a
  // plus.
  EXPECT_EQ(Unescape("a%2fb%2F+%41"), "a/b/+A");
  EXPECT_EQ(Unescape("%00"), std::string(1, '\0'));
  EXPECT_EQ(Unescape(""), "");
  // In "%%41" the first "%" is followed by another "%", which is no hex digit, so the valid escape
  // after it does not help.
  for (const char* bad : {"%", "%4", "%G1", "a%1", "%%41"}) EXPECT_FALSE(Unescape(bad)) << bad;
}

TEST(EscapePath, WritesEveryOtherByteAsUpperHex) {
  std::string all;
  // One string with all 256 byte values, NUL included, lets the round trip below prove that no
  // byte is lost or changed.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string escaped = EscapePath(all);
  EXPECT_EQ(Unescape(escaped), all);
  EXPECT_NE(escaped.find("%3F"), std::string::npos);  // "?"
  EXPECT_NE(escaped.find("%FF"), std::string::npos);
  // None of these may remain bare in a path: "?" or "#" would end it, and a line break would end
  // the line it is written on.
  EXPECT_EQ(escaped.find_first_of("?# \"<>\\^`{|}\r\n"), std::string::npos);
}

// A trailing slash survives cleaning, so "/a/./" gives "/a/" while "/a/." gives "/a". Steps above
// the root are dropped, and names such as "..." or "..a" are ordinary segments.
TEST(CleanPath, ResolvesDotsAndSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"/", "/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/../b", "/b"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/a/..", "/"},
      {"/../a", "/a"},
      {"/../../a/../../b", "/b"},
      {"/a/b/", "/a/b/"},
      {"/./", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/...", "/..."},
      {"/..a/.b", "/..a/.b"},
      {"*", "/*"},
      {"/a/b/c/../../d", "/a/d"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << in;
    // Ties the quick check to the cleaner: a path counts as clean exactly when cleaning would
    // return it unchanged.
    EXPECT_EQ(platform::url::IsCleanPath(in), in == want) << in;
  }
}

// User information is left out of the result, and a host without a scheme is written with a
// leading "//" so that it is not read as a path.
TEST(Reference, WritesTheTargetBackForALocation) {
  struct Case {
    std::string target;
    bool isConnect;
    std::string cleanPath, want;
  };
  const Case cases[] = {
      {"/a//b?x=1", false, "/a/b", "/a/b?x=1"},
      {"/a//b?", false, "/a/b", "/a/b?"},
      {"/a%2F..%2Fb", false, "/b", "/b"},
      {"/x//a%3Fb", false, "/x/a?b", "/x/a%3Fb"},
      {"/%E2%82%AC//", false, "/\xe2\x82\xac/", "/%E2%82%AC/"},
      {"http://localhost//a", false, "/a", "http://localhost/a"},
      {"https://u@h:1//a?q", false, "/a", "https://h:1/a?q"},
      {"localhost:443", true, "/", "//localhost:443/"},
      {"*", false, "/*", "/%2A"},
  };
  for (const auto& c : cases) {
    auto u = ParseRequestTarget(c.target, c.isConnect);
    ASSERT_TRUE(u) << c.target;
    // Only the path is replaced; rawPath keeps the client's form. For "/a%2F..%2Fb" that form
    // decodes to "/a/../b", not "/b", so the new path is what gets written.
    u->path = c.cleanPath;
    EXPECT_EQ(u->Reference(), c.want) << c.target;
  }
}

TEST(HTMLEscape, EscapesTheFiveSpecials) {
  EXPECT_EQ(platform::url::HTMLEscape("/a?b=<'&'>\"c"), "/a?b=&lt;&#39;&amp;&#39;&gt;&#34;c");
  // Works byte by byte, so the lone 0xFF, which is not valid UTF-8, becomes "%FF" while "?" and
  // "=" stay as they are.
  EXPECT_EQ(platform::url::EscapeNonASCII("/caf\xc3\xa9?x=\xff"), "/caf%C3%A9?x=%FF");
}

}  // namespace
