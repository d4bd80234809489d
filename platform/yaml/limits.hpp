// The bounds that one YAML document is decoded within. A plain value type,
// passed by whoever loads a document.
#pragma once

#include <cstdint>

namespace platform::yaml {

// Bounds on what one document may expand to. Aliases are copies, so nested
// aliases grow a small file exponentially; past a bound the file is
// rejected, and all but the last bound are checked before any of the tree is
// built.
struct Limits {
  // Nodes of the expanded tree, keys included.
  std::uint64_t maxNodes = 3'000'000;
  // Bytes of scalar text in the expanded tree, keys included.
  std::uint64_t maxTextBytes = std::uint64_t(64) << 20;
  // Nesting of the expanded tree; the tree is walked recursively.
  std::uint32_t maxDepth = 512;
  // Bytes of all full keys that key listing would return.
  std::uint64_t maxListedBytes = std::uint64_t(64) << 20;
};

}  // namespace platform::yaml
