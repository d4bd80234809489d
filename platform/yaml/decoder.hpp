// The YAML decoder: reads the first document of a YAML stream with libyaml's
// event parser and builds the configuration tree by our own rules (typing,
// tags, aliases as copies, merge keys, duplicate and complex-key refusal, key
// conversion and case folding). A call owns everything it builds until it
// returns; pure apart from allocation, so safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/yaml/value.hpp"

namespace platform::yaml {

// Bounds on what one document may expand to. Aliases are copies, so nested
// aliases grow a small file exponentially; each bound rejects the file
// before the tree is built.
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

struct DecodeResult {
  // A mapping (empty for an empty stream or a top-level null) on success.
  Value root;
  // Empty on success, otherwise why the whole document was rejected.
  std::string error;
};

DecodeResult Decode(std::string_view text, const Limits& limits = {});

}  // namespace platform::yaml
