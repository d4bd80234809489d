// A node of the configuration tree: a typed scalar, a sequence or a mapping.
// The decoder builds the tree once and hands it to the Store, which owns it;
// afterwards it is only read, so any thread may read it without locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::yaml {

enum class Kind : std::uint8_t {
  kNull,
  kBool,
  kInt,   // signed 64-bit
  kUint,  // unsigned 64-bit, only for values above the signed range
  kFloat,
  kDateTime,
  kText,
  kSequence,
  kMapping,
};

struct Entry;

struct Value {
  Kind kind = Kind::kNull;
  union {
    bool boolean;
    std::int64_t integer;
    std::uint64_t unsignedInteger;
    double floating;
  };
  std::string text;            // Text only
  std::vector<Value> items;    // Sequence only
  std::vector<Entry> entries;  // Mapping only: sorted by key, keys unique

  Value();
};

struct Entry {
  std::string key;
  Value value;
};

// Defined once Entry is complete: the constructor's clean-up destroys the
// entries vector.
inline Value::Value() : integer(0) {}

// The entry under key in a mapping, or nullptr.
const Value* FindEntry(const Value& mapping, std::string_view key);

}  // namespace platform::yaml
