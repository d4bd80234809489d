// A PEM block scanner (RFC 7468 text encoding, lax about whitespace and
// tolerant of RFC 1421 header lines). Pure functions over caller-owned text;
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tls {

struct PemBlock {
  std::string type;   // the label between "-----BEGIN " and "-----"
  std::string bytes;  // the decoded contents
};

// Finds the next well-formed block in data and moves data past it. Malformed
// blocks (no matching END line, bad base64) are passed over as if they were
// text. Returns nullopt, leaving data as it was, when no block is left.
std::optional<PemBlock> NextPemBlock(std::string_view& data);

// Standard base64 with "=" padding; spaces, tabs and line ends are ignored.
// Nullopt when the text is not valid base64.
std::optional<std::string> DecodeBase64(std::string_view text);

// A list of block types written as "[TYPE1 TYPE2]".
std::string FormatTypeList(const std::vector<std::string>& types);

}  // namespace platform::tls
