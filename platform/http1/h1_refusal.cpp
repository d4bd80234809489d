/*
 * Checks a parsed request head, Host first and then framing, and turns the first fault found into
 * a complete closing answer; an empty string means none was found.
 */
#include "platform/http1/h1_refusal.hpp"

#include <algorithm>

#include "platform/http/status.hpp"
#include "platform/url/chars.hpp"

namespace platform::http1 {

std::string RefusalBytes(int status, std::string_view reason) {
  std::string line = std::to_string(status);
  line += ' ';
  line += http::StatusText(status);
  if (!reason.empty()) {
    line += ": ";
    line += reason;
  }
  std::string out = "HTTP/1.1 ";
  out += line;
  // No Content-Length is sent: the body ends where the connection closes.
  out +=
      "\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n";
  out += status == 501 ? std::string_view("Unsupported transfer encoding") : line;
  return out;
}

bool ValidHostValue(std::string_view host) {
  // The bytes a host and port may be written with (RFC 3986 reg-name,
  // IP-literal, port), percent escapes included.
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return url::IsUriChar(static_cast<unsigned char>(c), "%:[]"); });
}

std::string CheckRequestHead(const RequestHead& head, const Framing& framing) {
  std::size_t hosts = CountFields(head.fields, "Host");
  // HTTP/1.0 requests and CONNECT may come without a Host.
  if (hosts == 0 && head.versionMinor >= 1 && head.method != "CONNECT")
    return RefusalBytes(400, "missing required Host header");
  if (hosts > 1) return RefusalBytes(400);
  // Exactly one Host is left here, so FindField has a field to return. An empty value passes,
  // since all_of holds for no bytes.
  if (hosts == 1 && !ValidHostValue(FindField(head.fields, "Host")->value))
    return RefusalBytes(400, "malformed Host header");
  switch (framing.error) {
    case FramingError::kUnsupported:
      return RefusalBytes(501);
    case FramingError::kMalformed:
      return RefusalBytes(400);
    case FramingError::kNone:
      break;
  }
  return {};
}

}  // namespace platform::http1
