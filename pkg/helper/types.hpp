// The helper module's own types.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pkg::helper {

// An error value: absent on success, otherwise a human-readable text.
using Error = std::optional<std::string>;

// A callback taking one text.
using TextCallback = std::function<void(std::string_view)>;

}  // namespace pkg::helper
