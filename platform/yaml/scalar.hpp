// Scalar typing: the table that turns a plain scalar's text into a typed
// value, the checks of an explicitly tagged scalar against its tag, and the
// text form of any value. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/yaml/value.hpp"

namespace platform::yaml {

// What an explicit tag asks for. Tags outside the standard set are Unknown
// and leave a scalar as text.
enum class Tag : std::uint8_t {
  kNone,         // no tag
  kNonSpecific,  // "!": the node's kind alone decides, so a scalar is text
  kStr,
  kNull,
  kBool,
  kInt,
  kFloat,
  kTimestamp,
  kBinary,
  kMerge,
  kMap,
  kSeq,
  kUnknown,
};

// Classifies a resolved tag (for instance "tag:yaml.org,2002:int"); an empty
// tag is None.
Tag ClassifyTag(std::string_view tag);

// Types a plain, untagged scalar by the first matching row of the table:
// null, booleans, NaN and infinities, leading-dot floats, dates, integers,
// floats, and text for anything else.
Value ResolvePlain(std::string_view text);

// Types a scalar that carries an explicit tag (any style). Returns nullopt
// when the text does not fit the tag; Str, NonSpecific and Unknown give text.
std::optional<Value> ResolveTagged(Tag tag, std::string_view text);

// The text form: integers in decimal, finite floats as the shortest decimal
// that reads back, in plain notation; "true"/"false"; text unchanged;
// everything else (null, NaN, infinities, date-times, collections) empty.
std::string TextForm(const Value& value);

}  // namespace platform::yaml
