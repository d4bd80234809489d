// The connection-specific ("hop-by-hop") header rules of the forwarding
// engine: which fields never cross the proxy, and the protocol a request or
// answer asks to switch to. Pure functions over header maps; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/http/header.hpp"

namespace platform::revproxy {

// Removed from both directions, in this order, after the names listed in
// Connection.
inline constexpr std::array<std::string_view, 9> kHopHeaders = {
    "Connection",
    "Proxy-Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};

// Removes every field named in any Connection line (names trimmed of spaces,
// tabs, CR and LF; empty names skipped), then the fixed hop-by-hop fields.
void RemoveHopHeaders(http::Header& header);

// The protocol asked for: the first Upgrade value when a Connection line holds
// the token "Upgrade", else empty.
std::string UpgradeType(const http::Header& header);

// True when every byte is printable ASCII (0x20 to 0x7E).
bool PrintableAscii(std::string_view text);

}  // namespace platform::revproxy
