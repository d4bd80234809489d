// The URL record of a request and the parsing, escaping and path-cleaning
// rules around it (RFC 3986). Pure values: safe to use from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

struct URL {
  std::string scheme;   // "http", "https", ... without ":"; empty for origin form
  std::string opaque;   // not used by the proxy; kept as parsed
  std::string user;     // user information, kept as parsed
  std::string host;     // host with optional ":port", as written
  std::string path;     // decoded path
  std::string rawPath;  // escaped path as received, only when it differs from EscapedPath's default
  std::string rawQuery;     // query after "?", still escaped
  bool forceQuery = false;  // the target ended in a bare "?"
  std::string fragment;

  // The escaped path: rawPath when it is a valid escaping of path, "*" for the
  // asterisk, else path escaped afresh.
  std::string EscapedPath() const;

  // The request-target written on a request line: the escaped path (or "/"),
  // then "?" and the raw query when there is one or forceQuery is set.
  std::string RequestURI() const;

  // The URL written out again for a Location header: "scheme://host" when
  // there is a scheme, "//host" when there is only a host, then the path
  // escaped afresh (rawPath is not reused), then "?" and the raw query when
  // there is one or forceQuery is set. No user information, no fragment.
  std::string Reference() const;
};

// Parses a request-target as it stands on a request line or in ":path":
// origin form ("/p?q"), absolute form ("http://h/p"), the asterisk "*", and,
// when isConnect, the authority form ("host:port"). Nullopt when malformed.
std::optional<URL> ParseRequestTarget(std::string_view target, bool isConnect);

// Parses an absolute URL such as "http://127.0.0.1:3000".
std::optional<URL> Parse(std::string_view text);

// Percent-decoding; nullopt on a "%" not followed by two hexadecimal digits.
std::optional<std::string> Unescape(std::string_view escaped);

// Escapes every byte of a path as "%XX" (upper-case hex) except ASCII
// letters, digits and - . _ ~ $ & + , / : ; = @.
std::string EscapePath(std::string_view path);

// Writes every byte outside ASCII as "%XX" and leaves the rest as it is.
std::string EscapeNonASCII(std::string_view text);

// Escapes & < > " ' as "&amp;" "&lt;" "&gt;" "&#34;" "&#39;" for HTML text.
std::string HTMLEscape(std::string_view text);

// Cleans a request path for routing: "/" for empty, a leading "/" added,
// slashes collapsed, "." and ".." resolved, a trailing "/" kept.
std::string CleanPath(std::string_view path);

// True when CleanPath(path) == path, without building the cleaned copy.
bool IsCleanPath(std::string_view path);

}  // namespace platform::url
