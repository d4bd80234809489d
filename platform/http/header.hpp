// An ordered multimap of header fields, as received or as to be sent. Names
// keep the case they were given; every lookup compares names ASCII
// case-insensitively. A value object owned by its request or response.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// Same-length ASCII case-insensitive comparison; EqualFold's slow half.
bool EqualFoldSameSize(const char* a, const char* b, std::size_t n);

// Inline because a lookup compares its name with every field's and most
// differ in length: those answers cost no call.
inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && EqualFoldSameSize(a.data(), b.data(), a.size());
}

struct Field {
  std::string name;
  std::string value;
};

class Header {
 public:
  Header() = default;
  // A copy is usually made to add a few fields (a proxied request's
  // forwarding fields): it gets room for them at once.
  Header(const Header& other);
  Header& operator=(const Header& other) = default;
  Header(Header&&) noexcept = default;
  Header& operator=(Header&&) noexcept = default;
  // A map's field storage goes back to its thread's spares (bounded) for the
  // next map made there: a request's maps then cost no vector allocation.
  ~Header();

  // Replaces the fields with those of list (anything whose items have name
  // and value members that convert to string_view). A map with no room yet
  // takes its thread's last spare with the fields' strings still in it, so
  // fields much like the last map's are copied without a heap call.
  template <class FieldList>
  void Assign(const FieldList& list);

  void Add(std::string_view name, std::string_view value);
  // Takes the field's strings without copying them.
  void Add(Field&& field);
  // Replaces every field of that name with one field.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of that name, or nullptr.
  const std::string* Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name) != nullptr; }
  // Every value of that name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  auto begin() { return fields_.begin(); }
  auto end() { return fields_.end(); }
  std::vector<Field>& Fields() { return fields_; }
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  void takeRoom(std::size_t fields);
  // As takeRoom, but a spare keeps the strings of its fields.
  void takeRoomKeepingStrings(std::size_t fields);

  std::vector<Field> fields_;
};

// Replaces to's text with from's, in to's storage when it has the room: a
// plain append, lighter than assign's general replace.
inline void CopyInto(std::string& to, std::string_view from) {
  to.clear();
  to.append(from.data(), from.size());
}

template <class FieldList>
void Header::Assign(const FieldList& list) {
  const std::size_t n = std::size(list);
  if (fields_.capacity() == 0) takeRoomKeepingStrings(n);
  fields_.resize(n);
  std::size_t i = 0;
  for (const auto& f : list) {
    CopyInto(fields_[i].name, f.name);
    CopyInto(fields_[i].value, f.value);
    ++i;
  }
}

// True when any value of that header, read as a comma-separated list, holds
// the token (items trimmed of spaces and tabs, compared case-insensitively).
bool HasToken(const Header& header, std::string_view name, std::string_view token);
// The same for one value.
bool HasToken(std::string_view value, std::string_view token);

}  // namespace platform::http
