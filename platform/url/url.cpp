#include "platform/url/url.hpp"

#include "platform/url/chars.hpp"

#include <algorithm>

namespace platform::url {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes a path keeps unescaped when written afresh.
bool pathKeeps(unsigned char c) {
  return IsUnreserved(c) || (c != 0 && std::string_view("$&+,/:;=@").find(static_cast<char>(c)) !=
                                           std::string_view::npos);
}

// Bytes a received raw path may hold for it to be reused as the escaped path.
bool rawPathAllows(unsigned char c) {
  return IsUriChar(c, ":@[]/%");
}

// ASCII bytes allowed as they stand in a host (reg-name, IP literal, port).
bool hostAllows(unsigned char c) {
  return IsUriChar(c, ":");
}

bool userinfoAllows(unsigned char c) {
  return IsUriChar(c, ":%@");
}

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 15]);
}

// ":" followed by digits only, or nothing.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  return std::all_of(colonPort.begin() + 1, colonPort.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the bytes of a host without brackets and port: allowed ASCII, bytes
// beyond ASCII, and escapes that stand for such bytes or for "%" (an IPv6
// zone). Escapes of other ASCII bytes would let a host say one thing and
// mean another, so they are refused.
bool validHostBytes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) continue;
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(static_cast<unsigned char>(s[i + 1]));
      int lo = hexValue(static_cast<unsigned char>(s[i + 2]));
      if (hi < 0 || lo < 0) return false;
      if (hi < 8 && !(hi == 2 && lo == 5)) return false;
      i += 2;
      continue;
    }
    if (!hostAllows(c)) return false;
  }
  return true;
}

bool validHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
    std::string_view literal = host.substr(1, close - 1);
    if (literal.find_first_of("[]") != std::string_view::npos) return false;
    return validHostBytes(literal);
  }
  if (host.find_first_of("[]") != std::string_view::npos) return false;
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    // Only an IP literal in brackets may hold a colon before the port.
    if (!validOptionalPort(host.substr(colon))) return false;
    host = host.substr(0, colon);
  }
  return validHostBytes(host);
}

bool parseAuthority(std::string_view authority, URL& u) {
  std::string_view host = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    if (!std::all_of(user.begin(), user.end(),
                     [](char c) { return userinfoAllows(static_cast<unsigned char>(c)); }))
      return false;
    u.user = std::string(user);
    host = authority.substr(at + 1);
  }
  if (!validHost(host)) return false;
  u.host = std::string(host);
  return true;
}

// The scheme before the first ":", when the text starts with one; empty when
// it does not; nullopt for a text starting with ":".
std::optional<std::string_view> splitScheme(std::string_view text, std::string_view& rest) {
  rest = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      rest = text.substr(i + 1);
      return text.substr(0, i);
    }
    return std::string_view();
  }
  return std::string_view();
}

bool setPath(std::string_view escaped, URL& u) {
  auto path = Unescape(escaped);
  if (!path) return false;
  u.path = std::move(*path);
  if (EscapePath(u.path) == escaped) {
    u.rawPath.clear();
  } else {
    u.rawPath = std::string(escaped);
  }
  return true;
}

std::optional<URL> parse(std::string_view text, bool viaRequest) {
  if (hasControlByte(text)) return std::nullopt;
  if (text.empty() && viaRequest) return std::nullopt;
  URL u;
  if (text == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest;
  auto scheme = splitScheme(text, rest);
  if (!scheme) return std::nullopt;
  u.scheme = std::string(*scheme);
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    if (q + 1 == rest.size()) {
      u.forceQuery = true;
    } else {
      u.rawQuery = std::string(rest.substr(q + 1));
    }
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // A request-target is a path, "*", or a URL whose scheme is followed by
    // a path; a rootless remainder ("mailto:x") only makes sense outside a
    // request.
    if (viaRequest) return std::nullopt;
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // "a:b/c" must not read as a relative path whose first segment hides a
    // malformed scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }

  bool hasAuthority = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/' &&
                      (!u.scheme.empty() || (!viaRequest && rest.substr(0, 3) != "///"));
  if (hasAuthority) {
    std::string_view authority = rest.substr(2);
    rest = std::string_view();
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!parseAuthority(authority, u)) return std::nullopt;
  }
  if (!setPath(rest, u)) return std::nullopt;
  return u;
}

}  // namespace

std::optional<std::string> Unescape(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= escaped.size()) return std::nullopt;
    int hi = hexValue(static_cast<unsigned char>(escaped[i + 1]));
    int lo = hexValue(static_cast<unsigned char>(escaped[i + 2]));
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (pathKeeps(c)) {
      out.push_back(ch);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string EscapeNonASCII(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      appendEscaped(out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string HTMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string URL::EscapedPath() const {
  if (!rawPath.empty() && std::all_of(rawPath.begin(), rawPath.end(), [](char c) {
        return rawPathAllows(static_cast<unsigned char>(c));
      })) {
    // Unescape refuses a "%" without two hexadecimal digits.
    if (auto decoded = Unescape(rawPath); decoded && *decoded == path) return rawPath;
  }
  if (path == "*") return "*";
  return EscapePath(path);
}

std::string URL::RequestURI() const {
  std::string out = EscapedPath();
  if (out.empty()) out = "/";
  if (forceQuery || !rawQuery.empty()) {
    out.push_back('?');
    out += rawQuery;
  }
  return out;
}

std::string URL::Reference() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += "://";
    out += EscapeNonASCII(host);
  } else if (!host.empty()) {
    out += "//";
    out += EscapeNonASCII(host);
  }
  std::string escaped = EscapePath(path);
  if (!out.empty() && !escaped.empty() && escaped[0] != '/') out.push_back('/');
  out += escaped;
  if (forceQuery || !rawQuery.empty()) {
    out.push_back('?');
    out += rawQuery;
  }
  return out;
}

std::optional<URL> ParseRequestTarget(std::string_view target, bool isConnect) {
  if (isConnect && !target.empty() && target[0] != '/') {
    // The authority form names only a host and port; reading it as the
    // authority of an http URL applies the same host rules.
    if (hasControlByte(target)) return std::nullopt;
    std::string absolute = "http://";
    absolute += target;
    auto u = parse(absolute, true);
    if (u) u->scheme.clear();
    return u;
  }
  return parse(target, true);
}

std::optional<URL> Parse(std::string_view text) {
  if (hasControlByte(text)) return std::nullopt;
  std::string_view rest = text;
  std::string fragment;
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    auto decoded = Unescape(text.substr(hash + 1));
    if (!decoded) return std::nullopt;
    fragment = std::move(*decoded);
    rest = text.substr(0, hash);
  }
  auto u = parse(rest, false);
  if (u) u->fragment = std::move(fragment);
  return u;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // out always starts with "/" and never ends with one unless it is "/".
  std::string out = "/";
  out.reserve(path.size() + 1);
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    i = end;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A rooted path has nothing above "/": ".." there is dropped alone.
      auto slash = out.rfind('/');
      out.resize(slash == 0 ? 1 : slash);
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out += segment;
  }
  if (path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    // An empty segment is a doubled slash, except the one after a final "/".
    if (segment.empty() && end != path.size()) return false;
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace platform::url
