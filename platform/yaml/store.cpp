#include "platform/yaml/store.hpp"

#include <algorithm>

#include "platform/yaml/decoder.hpp"
#include "platform/yaml/lower_case.hpp"
#include "platform/yaml/scalar.hpp"
#include "platform/yaml/value.hpp"

namespace platform::yaml {

namespace {

// prefix is null at the top level: a top-level key may itself be empty.
void listLeaves(const Value& mapping, const std::string* prefix, std::vector<std::string>& out) {
  for (const Entry& entry : mapping.entries) {
    std::string full = prefix ? *prefix + "." + entry.key : entry.key;
    if (entry.value.kind == Kind::kMapping) {
      listLeaves(entry.value, &full, out);
    } else {
      out.push_back(std::move(full));
    }
  }
}

// The element that a candidate names in a sequence: only a plain decimal
// index ("0", "12", never "012" or "+1") below the length.
const Value* element(const Value& sequence, std::string_view candidate) {
  if (candidate.empty() || candidate.size() > 19) return nullptr;
  if (candidate.size() > 1 && candidate[0] == '0') return nullptr;
  std::uint64_t index = 0;
  for (char c : candidate) {
    if (c < '0' || c > '9') return nullptr;
    index = index * 10 + std::uint64_t(c - '0');
  }
  return index < sequence.items.size() ? &sequence.items[index] : nullptr;
}

// The key and the offsets where its segments start; segment i spans from
// starts[i] up to the "." before starts[i + 1].
struct Segments {
  std::string key;
  std::vector<size_t> starts;

  size_t Count() const { return starts.size(); }
  // Segments [from, from + n) joined with ".", as they stand in the key.
  std::string_view Join(size_t from, size_t n) const {
    size_t begin = starts[from];
    size_t end = from + n < starts.size() ? starts[from + n] - 1 : key.size();
    return std::string_view(key).substr(begin, end - begin);
  }
};

// Longest candidate first; a null value is no result, and a search that
// finds nothing below a candidate goes on with the next shorter one.
const Value* lookup(const Value& container, const Segments& segments, size_t from) {
  size_t remaining = segments.Count() - from;
  for (size_t n = remaining; n >= 1; --n) {
    std::string_view candidate = segments.Join(from, n);
    const Value* child = container.kind == Kind::kMapping    ? FindEntry(container, candidate)
                         : container.kind == Kind::kSequence ? element(container, candidate)
                                                             : nullptr;
    if (!child) continue;
    if (n == remaining) {
      if (child->kind != Kind::kNull) return child;
      continue;
    }
    if (child->kind == Kind::kMapping || child->kind == Kind::kSequence) {
      if (const Value* found = lookup(*child, segments, from + n)) return found;
    }
  }
  return nullptr;
}

}  // namespace

Store::Store() : root_(std::make_unique<Value>()) {
  root_->kind = Kind::kMapping;
}

Store::~Store() = default;

std::string Store::Load(std::string_view text, const Limits& limits) {
  DecodeResult result = Decode(text, limits);
  if (!result.error.empty()) return result.error;
  *root_ = std::move(result.root);
  return {};
}

std::vector<std::string> Store::ListKeys() const {
  std::vector<std::string> keys;
  listLeaves(*root_, nullptr, keys);
  // A dotted key and the same path written as nesting give one full key.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::string Store::TextValue(std::string_view key) const {
  Segments segments;
  segments.key = LowerCase(key);
  segments.starts.push_back(0);
  for (size_t i = 0; i < segments.key.size(); ++i)
    if (segments.key[i] == '.') segments.starts.push_back(i + 1);
  const Value* found = lookup(*root_, segments, 0);
  return found ? TextForm(*found) : std::string();
}

}  // namespace platform::yaml
