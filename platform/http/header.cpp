#include "platform/http/header.hpp"

#include <algorithm>

#include "platform/text/comma_list.hpp"

namespace platform::http {

namespace {

constexpr std::size_t kTypicalFields = 8;
constexpr std::size_t kCopyHeadroom = 4;
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
}  // namespace

bool EqualFoldSameSize(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i] && lower(a[i]) != lower(b[i])) return false;
  return true;
}

Header::Header(const Header& other) {
  fields_.reserve(std::max(other.fields_.size() + kCopyHeadroom, kTypicalFields));
  fields_.insert(fields_.end(), other.fields_.begin(), other.fields_.end());
}

void Header::Add(std::string_view name, std::string_view value) {
  Add(Field{std::string(name), std::string(value)});
}

void Header::Add(Field&& field) {
  // Requests and answers through a proxy carry a handful of fields: room for
  // that many at once saves the vector's regrowth (1, 2, 4, 8) per message.
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  fields_.push_back(std::move(field));
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

const std::string* Header::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.name, name)) return &f.value;
  return nullptr;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (EqualFold(f.name, name)) out.emplace_back(f.value);
  return out;
}

bool HasToken(const Header& header, std::string_view name, std::string_view token) {
  for (const auto& f : header) {
    if (!EqualFold(f.name, name)) continue;
    bool found = false;
    text::ForEachListItem(f.value, text::EmptyItems::kSkip, [&](std::string_view item) {
      found = EqualFold(item, token);
      return !found;
    });
    if (found) return true;
  }
  return false;
}

}  // namespace platform::http
