// The answers the HTTP/1 server gives by itself before any handler runs, and
// the request checks that lead to them. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/http1/h1_codec.hpp"

namespace platform::http1 {

// A refusal written straight to the connection before closing it:
// "HTTP/1.1 <code> <text>[: <reason>]", Content-Type text/plain; charset=utf-8,
// Connection: close, and the body "<code> <text>[: <reason>]" (the 501 body
// is "Unsupported transfer encoding").
std::string RefusalBytes(int status, std::string_view reason = {});

// A Host value that may name a host: registered-name, IPv4 and bracketed
// IPv6 bytes and an optional port; empty is allowed.
bool ValidHostValue(std::string_view host);

// The refusal a parsed request head earns, or an empty string when it may be
// served. `framing` is the head's RequestFraming.
std::string CheckRequestHead(const RequestHead& head, const Framing& framing);

}  // namespace platform::http1
