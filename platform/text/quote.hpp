// Quoting of texts that came from outside (a method, a header name, a
// protocol the peer asked for) for error texts and log lines: the result is
// one printable-ASCII line, whatever bytes the text held. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// How tab, CR and LF are written. The forwarding engine's texts name them
// (\t, \r, \n); the upstream client's write them like every other control
// byte (\x09, \x0d, \x0a). Both are kept so that no error text changes.
enum class ControlEscape { kNamed, kHex };

// The text in double quotes, with '"' and '\' escaped by a backslash and every
// byte outside printable ASCII (0x20 to 0x7E) written as \xNN in lower-case
// hex, byte by byte (UTF-8 included), except as escape says for tab, CR, LF.
std::string Quote(std::string_view text, ControlEscape escape);

}  // namespace platform::text
