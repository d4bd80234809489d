/*
 * Checks how a client's request URL is joined onto a target URL before it is forwarded: the slash
 * between the paths, the decoded path alongside its escaped form, and the query. Targets go
 * through the general parser and client requests through the request-target parser. The joined URL
 * is then written out as a request-target again, so the tables compare the text that comes in with
 * the text that goes out.
 */
#include "pkg/proxy/rewrite.hpp"

#include <gtest/gtest.h>

using pkg::proxy::joinURLPath;
using pkg::proxy::rewriteRequestURL;
using pkg::proxy::singleJoiningSlash;
using platform::http::Request;
using platform::url::Parse;
using platform::url::ParseRequestTarget;
using platform::url::URL;

namespace {

// A parse failure is recorded and the test goes on with an empty URL, since a fatal assertion
// cannot be used in a function that returns a value.
URL mustParse(const std::string& text) {
  auto u = Parse(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : URL{};
}

// A request as the server layer hands it on: the target parsed, the host
// taken from the Host header.
Request requestFor(const std::string& target, const std::string& hostHeader = "localhost:8443") {
  Request r;
  r.method = "GET";
  r.target = target;
  auto u = ParseRequestTarget(target, false);
  EXPECT_TRUE(u) << target;
  if (u) r.url = *u;
  r.header.Add("Host", hostHeader);
  r.host = hostHeader;
  return r;
}

TEST(SingleJoiningSlash, DropsOrAddsExactlyOneSlash) {
  // At most one slash is dropped: "/a/" and "//b" give "/a//b". Two empty parts still give "/".
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"", "", "/"},        {"/a", "b", "/a/b"},  {"/a/", "/b", "/a/b"}, {"/a/", "//b", "/a//b"},
      {"/a", "/b", "/a/b"}, {"/a/", "b", "/a/b"}, {"", "/b", "/b"},      {"/a", "", "/a/"},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(singleJoiningSlash(a, b), want) << a << "|" << b;
}

// Every row: the target URL's path, the client's request-target, then the
// joined path, joined raw path and the request-target written upstream.
TEST(RewriteRequestURL, JoinsPathsInBothForms) {
  struct Case {
    std::string targetPath, requestTarget, path, rawPath, upstream;
  };
  // The raw path is filled only when the default escaping of the path would not give the same
  // text: "%C3%A9" leaves it empty, "%c3%a9" does not. An escaped slash does not count as a
  // separator, so "/x%2F" and "/y" still get a slash between them, giving "/x%2F/y" raw and
  // "/x//y" decoded.
  const Case cases[] = {
      {"", "/index.html", "/index.html", "", "/index.html"},
      {"", "/", "/", "", "/"},
      {"", "/a%2Fb", "/a/b", "/a%2Fb", "/a%2Fb"},
      {"", "/caf%c3%a9", "/caf\xc3\xa9", "/caf%c3%a9", "/caf%c3%a9"},
      {"", "/caf%C3%A9", "/caf\xc3\xa9", "", "/caf%C3%A9"},
      {"", "*", "/*", "", "/%2A"},
      {"/base", "/x", "/base/x", "", "/base/x"},
      {"/base/", "/x", "/base/x", "", "/base/x"},
      {"/base/", "//x", "/base//x", "", "/base//x"},
      {"/base", "http://localhost", "/base/", "", "/base/"},
      {"/base/", "/a%2Fb", "/base/a/b", "/base/a%2Fb", "/base/a%2Fb"},
      {"/a%2Fb", "/c", "/a/b/c", "/a%2Fb/c", "/a%2Fb/c"},
      {"/x%2F", "/y", "/x//y", "/x%2F/y", "/x%2F/y"},
      // The client's own escapes survive even when the target has none.
      {"", "/a%20b%2Fc", "/a b/c", "/a%20b%2Fc", "/a%20b%2Fc"},
      {"", "/x?", "/x", "", "/x?"},
  };
  for (const auto& c : cases) {
    URL target = mustParse("http://127.0.0.1:3000" + c.targetPath);
    Request r = requestFor(c.requestTarget);
    // This has to come before rewriteRequestURL, which overwrites the path in r.url that is an
    // input here.
    auto [path, rawPath] = joinURLPath(target, r.url);
    EXPECT_EQ(path, c.path) << c.targetPath << " + " << c.requestTarget;
    EXPECT_EQ(rawPath, c.rawPath) << c.targetPath << " + " << c.requestTarget;

    rewriteRequestURL(r, target);
    EXPECT_EQ(r.url.scheme, "http");
    EXPECT_EQ(r.url.host, "127.0.0.1:3000");
    EXPECT_EQ(r.url.path, c.path);
    EXPECT_EQ(r.url.rawPath, c.rawPath);
    EXPECT_EQ(r.url.RequestURI(), c.upstream) << c.targetPath << " + " << c.requestTarget;
    // The client's Host is what the upstream receives, not the target's.
    EXPECT_EQ(r.host, "localhost:8443");
    EXPECT_EQ(*r.header.Get("Host"), "localhost:8443");
  }
}

TEST(RewriteRequestURL, JoinsQueriesWithoutTouchingThem) {
  // The "&" goes in only when both queries have text. Everything else passes byte for byte, even
  // the invalid escape "%zz", the semicolon and the lower-case "%2f".
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"", "", ""},
      {"", "q=1", "q=1"},
      {"k=v", "", "k=v"},
      {"k=v", "q=1", "k=v&q=1"},
      {"", "a=1&a=2;b=%zz", "a=1&a=2;b=%zz"},
      {"k=%2F", "q=%2f+x", "k=%2F&q=%2f+x"},
  };
  for (const auto& [targetQuery, requestQuery, want] : cases) {
    // An empty query also leaves out the "?", so no row starts with a bare question mark and
    // forceQuery must stay false.
    URL target =
        mustParse("http://127.0.0.1:3000" + (targetQuery.empty() ? "" : "/?" + targetQuery));
    Request r = requestFor("/p" + (requestQuery.empty() ? "" : "?" + requestQuery));
    rewriteRequestURL(r, target);
    EXPECT_EQ(r.url.rawQuery, want) << targetQuery << " + " << requestQuery;
    EXPECT_FALSE(r.url.forceQuery);
  }
}

}  // namespace
