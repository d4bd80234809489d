#include "platform/http/header.hpp"

#include <algorithm>

#include "platform/text/comma_list.hpp"

namespace platform::http {

namespace {
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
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
