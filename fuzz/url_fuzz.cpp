// Feeds arbitrary request-targets to the parser, then checks the properties
// the router and the upstream client rely on: a cleaned path is rooted and
// stable, the escaped path decodes back to the path, and what is written on
// a request line or in a Location has no byte that could end a line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url/url.hpp"

#include "fuzz/fuzz_checks.hpp"

namespace {

using fuzz::check;

bool lineSafe(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::url;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string clean = CleanPath(input);
  check(!clean.empty() && clean[0] == '/');
  check(CleanPath(clean) == clean);
  check(IsCleanPath(clean));
  check(IsCleanPath(input) == (clean == input));
  check(clean.find("//") == std::string::npos);
  check(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);

  for (bool isConnect : {false, true}) {
    auto u = ParseRequestTarget(input, isConnect);
    if (!u) continue;
    std::string escaped = u->EscapedPath();
    if (u->path != "*") check(Unescape(escaped) == u->path);
    std::string requestURI = u->RequestURI();
    check(!requestURI.empty());
    // The query is passed on as received, so only the path part must be free
    // of blanks; no part may carry a line end or NUL.
    check(lineSafe(escaped));
    for (unsigned char c : requestURI) check(c >= 0x20 && c != 0x7f);

    URL redirected = *u;
    redirected.path = CleanPath(u->path);
    std::string location = redirected.Reference();
    for (unsigned char c : location) check(c >= 0x20 && c != 0x7f);
    // A Location made from an origin-form target stays on the same host.
    if (u->scheme.empty() && u->host.empty()) check(location.rfind("//", 0) != 0);

    // Writing the request-target and reading it back gives the same path.
    if (u->path != "*" && !u->path.empty() && u->path[0] == '/') {
      auto again = ParseRequestTarget(requestURI, false);
      check(again && again->path == u->path && again->rawQuery == u->rawQuery);
    }
  }
  return 0;
}
