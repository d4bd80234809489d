// The YAML decoder: reads the first document of a YAML stream with libyaml's
// event parser and builds the configuration tree by our own rules (typing,
// tags, aliases as copies, merge keys, duplicate and complex-key refusal, key
// conversion and case folding). A call owns everything it builds until it
// returns; pure apart from allocation, so safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/yaml/limits.hpp"
#include "platform/yaml/value.hpp"

namespace platform::yaml {

struct DecodeResult {
  // A mapping (empty for an empty stream or a top-level null) on success.
  Value root;
  // Empty on success, otherwise why the whole document was rejected.
  std::string error;
};

DecodeResult Decode(std::string_view text, const Limits& limits = {});

}  // namespace platform::yaml
