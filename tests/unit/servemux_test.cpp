#include "platform/servemux/servemux.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/url/url.hpp"

namespace platform::servemux {
namespace {

http::Request request(std::string target) {
  http::Request r;
  r.method = "GET";
  r.target = target;
  auto u = url::ParseRequestTarget(target, false);
  EXPECT_TRUE(u.has_value()) << target;
  if (u) r.url = *u;
  return r;
}

TEST(ServeMux, CleanPathRedirects) {
  struct Case {
    std::string target;
    std::string location;  // empty: clean, no redirect
  };
  const std::vector<Case> cases = {
      {"/", ""},
      {"/a/b", ""},
      {"/a/b/", ""},
      {"/a//b?x=1&y=2", "/a/b?x=1&y=2"},
      {"//", "/"},
      {"/a/./b/../c/", "/a/c/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/.", "/a"},
      {"/a/..?", "/"},              // an empty query adds no "?"
      {"/a%2F..//b", "/a%2F../b"},  // an escaped slash is not a separator
      {"/%7e//x", "/%7e/x"},        // the request's own escapes stay as sent
      {"/\xc3\xa9//x?\xc3\xa9", "/%C3%A9/x?%C3%A9"},
      {"/caf\xc3\xa9/", ""},
      {"http://host/a//b?q", "/a/b?q"},
      {"http://host", "/"},  // the empty path of the absolute form
      // A backslash would let "/\\evil.example/" leave the site in a browser.
      {"/\\evil.example//", "/%5Cevil.example/"},
  };
  for (const auto& c : cases) {
    auto got = CleanRedirect(request(c.target));
    if (c.location.empty())
      EXPECT_FALSE(got.has_value()) << c.target << " -> " << got.value_or("");
    else
      EXPECT_EQ(got.value_or("(clean)"), c.location) << c.target;
  }
}

TEST(ServeMux, RedirectBodyEscapesHtml) {
  EXPECT_EQ(RedirectBody("/a?x=1&y=<'\">"),
            "<a href=\"/a?x=1&amp;y=&lt;&#39;&#34;&gt;\">Moved Permanently</a>.\n\n");
}

TEST(ServeMux, Sniffing) {
  EXPECT_EQ(SniffContentType("HELLOWWWW\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(SniffContentType(std::string("\x00\x01", 2)), "application/octet-stream");
}

}  // namespace
}  // namespace platform::servemux
