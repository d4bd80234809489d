/*
 * Builds the outgoing Host value in stages: OutgoingHost picks the source, strips the zone, sets
 * the port aside and hands the name to ToAsciiHost. That splits it at dots and passes each
 * non-ASCII label through decodeUtf8 and punycode, leaving ASCII labels untouched. A name that
 * fails to decode stays as it was, and the byte table, which has no entry set from 0x80 up, then
 * turns it into the empty result.
 */
#include "platform/httpclient/host_header.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace platform::httpclient {

namespace {

constexpr std::array<bool, 256> makeHostBytes() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!$%&'()*+,-.:;=[]_~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kHostBytes = makeHostBytes();

bool validHostByte(unsigned char c) {
  return kHostBytes[c];
}

bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Cuts from the last '%' inside the brackets up to the ']', keeping what follows:
// "[fe80::1%en0]:80" becomes "[fe80::1]:80". A host that doesn't start with '[' comes back whole.
std::string removeZone(std::string_view host) {
  if (host.empty() || host.front() != '[') return std::string(host);
  std::size_t close = host.rfind(']');
  if (close == std::string_view::npos) return std::string(host);
  std::size_t zone = host.substr(0, close).rfind('%');
  if (zone == std::string_view::npos || zone == 0) return std::string(host);
  return std::string(host.substr(0, zone)) + std::string(host.substr(close));
}

bool decodeUtf8(std::string_view s, std::vector<std::uint32_t>& out) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c & 0xe0) == 0xc0) {
      cp = c & 0x1f, len = 2;
    } else if ((c & 0xf0) == 0xe0) {
      cp = c & 0x0f, len = 3;
    } else if ((c & 0xf8) == 0xf0) {
      cp = c & 0x07, len = 4;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Smallest code point per sequence length, so overlong forms fail: C0 AF decodes to 0x2f,
    // below 0x80. Surrogates and values past 0x10ffff fail too.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    // Folds ASCII capitals only; other letters keep their case.
    if (cp >= 'A' && cp <= 'Z') cp += 32;
    out.push_back(cp);
    i += len;
  }
  return true;
}

char digit(std::uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// Punycode (RFC 3492) of one label's code points.
std::string punycode(const std::vector<std::uint32_t>& cps) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  std::string out;
  for (auto cp : cps)
    if (cp < 0x80) out += static_cast<char>(cp);
  const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  if (basic > 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72, handled = basic;
  auto adapt = [&](std::uint32_t d, std::uint32_t points, bool first) {
    d = first ? d / damp : d / 2;
    d += d / points;
    std::uint32_t k = 0;
    while (d > ((base - tmin) * tmax) / 2) {
      d /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * d / (d + skew);
  };
  while (handled < cps.size()) {
    std::uint32_t m = UINT32_MAX;
    for (auto cp : cps)
      if (cp >= n && cp < m) m = cp;
    // Skips a full pass of insertion positions for each code point between n and m. For "bücher",
    // five characters are handled and m is 0xfc, so delta grows by 124 * 6 = 744; the 'b' before
    // the 'ü' makes it 745, written as "kva" after "bcher-".
    delta += (m - n) * (handled + 1);
    n = m;
    for (auto cp : cps) {
      if (cp < n) ++delta;
      if (cp != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = base;; k += base) {
        // The threshold is clamped to tmin..tmax; testing k <= bias first keeps the unsigned k -
        // bias from wrapping.
        std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
        if (q < t) break;
        out += digit(t + (q - t) % (base - t));
        q = (q - t) / (base - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace

std::optional<std::string> ToAsciiHost(std::string_view host) {
  if (ascii(host)) return std::string(host);
  std::string out;
  std::size_t start = 0;
  // With <=, a trailing dot leads to one last empty label, which adds nothing, so the dot is kept.
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (ascii(label)) {
      out.append(label);
    } else {
      std::vector<std::uint32_t> cps;
      if (!decodeUtf8(label, cps)) return std::nullopt;
      out += "xn--";
      out += punycode(cps);
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

std::string OutgoingHost(std::string_view requestHost, std::string_view targetHost) {
  std::string host = removeZone(requestHost.empty() ? targetHost : requestHost);
  if (!ascii(host)) {
    // Only the name is converted; a ":port" after it is plain ASCII already.
    std::size_t colon = host.rfind(':');
    std::string_view name = host;
    std::string_view port;
    // In a bracketed host the last colon may belong to the address, so no port is split off.
    if (colon != std::string::npos && host.front() != '[') {
      name = std::string_view(host).substr(0, colon);
      port = std::string_view(host).substr(colon);
    }
    // The new string is complete before it replaces host, which port still points into.
    if (auto converted = ToAsciiHost(name)) host = *converted + std::string(port);
  }
  for (unsigned char c : host)
    if (!validHostByte(c)) return {};
  return host;
}

}  // namespace platform::httpclient
