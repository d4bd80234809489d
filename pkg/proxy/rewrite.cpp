/*
 * Merges a target URL into a request's URL in place. rewriteRequestURL gets both path forms from
 * joinURLPath, which leaves the seam to singleJoiningSlash unless a raw path exists on either
 * side.
 */
#include "pkg/proxy/rewrite.hpp"

namespace pkg::proxy {

namespace {

// The empty check matters: substr(1) on an empty view throws.
std::string_view dropFirst(std::string_view s) {
  return s.empty() ? s : s.substr(1);
}

std::string joined(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out += a;
  out += b;
  return out;
}

}  // namespace

std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  bool aslash = !a.empty() && a.back() == '/';
  bool bslash = !b.empty() && b.front() == '/';
  std::string out(a);
  if (aslash && bslash) {
    out += b.substr(1);
  } else if (!aslash && !bslash) {
    out.push_back('/');
    out += b;
  } else {
    out += b;
  }
  return out;
}

std::pair<std::string, std::string> joinURLPath(const platform::url::URL& a,
                                                const platform::url::URL& b) {
  if (a.rawPath.empty() && b.rawPath.empty()) return {singleJoiningSlash(a.path, b.path), ""};

  // The seam is decided on the escaped forms alone and applied to both: an
  // escaped slash ("%2F") at the end of a's path is not a separator.
  std::string apath = a.EscapedPath();
  std::string bpath = b.EscapedPath();
  bool aslash = !apath.empty() && apath.back() == '/';
  bool bslash = !bpath.empty() && bpath.front() == '/';
  if (aslash && bslash) {
    // Target "/a/" with request "/b%2Fc" gives path "/a/b/c" and rawPath "/a/b%2Fc", so the
    // escaped slash survives.
    return {joined(a.path, dropFirst(b.path)), joined(apath, dropFirst(bpath))};
  }
  if (!aslash && !bslash) return {a.path + "/" + b.path, apath + "/" + bpath};
  return {a.path + b.path, apath + bpath};
}

void rewriteRequestURL(platform::http::Request& req, const platform::url::URL& target) {
  std::string targetQuery = target.rawQuery;
  auto& u = req.url;
  u.scheme = target.scheme;
  u.host = target.host;
  // The join reads u's old path and returns new strings, so it must come before the two
  // assignments.
  auto [path, rawPath] = joinURLPath(target, u);
  u.path = std::move(path);
  u.rawPath = std::move(rawPath);
  // The "&" is added only between two non-empty queries: "a=1" and "b=2" give "a=1&b=2", while a
  // lone query passes through unchanged.
  if (!targetQuery.empty() && !u.rawQuery.empty()) {
    u.rawQuery = targetQuery + "&" + u.rawQuery;
  } else {
    u.rawQuery = targetQuery + u.rawQuery;
  }
}

}  // namespace pkg::proxy
