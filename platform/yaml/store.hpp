// The configuration store: a read-only, case-folded tree of keys and values
// loaded from YAML text, with key listing and dotted lookup. The loader owns
// it and builds it once; afterwards it is only read, on any one thread at a
// time or concurrently, as nothing in it changes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::yaml {

struct Value;

class Store {
 public:
  // A store holding an empty tree.
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Decodes text as YAML. On success the new tree replaces the old one and
  // the result is empty; otherwise the store keeps its tree and the result
  // says why the text was rejected.
  std::string Load(std::string_view text);

  // The full, dot-joined, lower-case key of every leaf (every value that is
  // not a mapping), each once, in no particular order.
  std::vector<std::string> ListKeys() const;

  // The text form of the value under a dotted key, looked up case-insensitively
  // and longest dotted key first at each level; empty when there is none.
  std::string TextValue(std::string_view key) const;

 private:
  std::unique_ptr<Value> root_;  // always a mapping
};

}  // namespace platform::yaml
