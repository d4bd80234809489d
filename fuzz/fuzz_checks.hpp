// Checks the fuzz targets share: a failed one aborts, which libFuzzer
// reports with the input that caused it.
#pragma once

#include <cstdlib>
#include <string_view>

namespace fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// No line end or NUL: what may stand inside one head field.
inline bool clean(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

}  // namespace fuzz
