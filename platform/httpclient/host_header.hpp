// The Host header the upstream client writes for an outgoing request. Pure;
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::httpclient {

// The request's own host value (the target's host when it is empty), with an
// IPv6 zone removed and non-ASCII names in punycode; empty when the result
// still holds a byte not allowed in a Host header.
std::string OutgoingHost(std::string_view requestHost, std::string_view targetHost);

// The ASCII-compatible form of a UTF-8 host name ("xn--" labels); nullopt when
// the text is not valid UTF-8. An ASCII name comes back unchanged.
std::optional<std::string> ToAsciiHost(std::string_view host);

}  // namespace platform::httpclient
