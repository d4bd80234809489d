// Key case folding: the Unicode simple lower-case mapping, one code point for
// one, over UTF-8 text. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform::yaml {

// Lower-cases every code point of text that has a simple lower-case mapping.
// Bytes that do not form valid UTF-8 are copied unchanged.
std::string LowerCase(std::string_view text);

}  // namespace platform::yaml
