#include "platform/http/header.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/memory/shelf_sweep.hpp"
#include "platform/text/comma_list.hpp"

namespace platform::http {

namespace {

// Requests and answers through a proxy carry a handful of fields, and a
// proxied copy adds a few: room for this many at once saves the vector's
// regrowth (1, 2, 4, 8...) per message, and every map made here can serve as
// any later one's spare.
constexpr std::size_t kRoomFields = 16;
constexpr std::size_t kCopyHeadroom = 4;
// Spare field vectors per thread, and the largest kept (in fields): enough
// for the maps of the requests a busy loop has in flight at once (a few
// hundred HTTP/2 streams, each with its request, proxied request and
// answer), and no more. A quiet loop keeps kReserveVectors of them.
constexpr std::size_t kSpareVectors = 512;
constexpr std::size_t kReserveVectors = 16;
constexpr std::size_t kLargestSpare = 32;
// A spare keeps the heap storage of its fields' strings (for Assign) when
// none is longer than this, within a budget of bytes per thread.
constexpr std::size_t kLargestKeptString = 64;
constexpr std::size_t kKeptStringBytes = 64 * 1024;
constexpr std::size_t kInlineString = 15;  // std::string's own room

struct SpareVectors {
  std::vector<Field> vectors[kSpareVectors];
  std::size_t keptBytes[kSpareVectors] = {};
  std::size_t count = 0;
  std::size_t keptTotal = 0;
  ~SpareVectors();
};

// Set once the thread's spares are gone: maps ended after that (by other
// thread-local or static destructors) free their storage as usual.
thread_local bool sparesGone = false;
thread_local SpareVectors spares;

SpareVectors::~SpareVectors() {
  sparesGone = true;
}

// The quiet sweep's trim: a burst's spares beyond the reserve go back.
std::size_t dropSpareVectors() noexcept {
  std::size_t freed = 0;
  for (; spares.count > kReserveVectors; --spares.count) {
    std::vector<Field>& spare = spares.vectors[spares.count - 1];
    const std::size_t kept = spares.keptBytes[spares.count - 1];
    freed += spare.capacity() * sizeof(Field) + kept;
    spares.keptTotal -= kept;
    std::vector<Field>().swap(spare);
  }
  return freed;
}

[[maybe_unused]] const bool spareVectorsSwept = (memory::AddSweepTrim(dropSpareVectors), true);

// The heap bytes of one string, or SIZE_MAX when it is too long to keep.
std::size_t heapBytes(const std::string& s) {
  const std::size_t room = s.capacity();
  if (room <= kInlineString) return 0;
  return room <= kLargestKeptString ? room : SIZE_MAX;
}

// The heap bytes the strings of fields hold, or SIZE_MAX when one of them is
// too long to keep.
std::size_t keptBytesOf(const std::vector<Field>& fields) {
  std::size_t total = 0;
  for (const auto& f : fields) {
    const std::size_t name = heapBytes(f.name);
    const std::size_t value = heapBytes(f.value);
    if (name == SIZE_MAX || value == SIZE_MAX) return SIZE_MAX;
    total += name + value;
  }
  return total;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
}  // namespace

namespace {

constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;

// The eight bytes with ASCII capitals made small, all at once; bytes past
// 0x7F stay as they are.
inline std::uint64_t lowerWord(std::uint64_t x) {
  const std::uint64_t seven = x & (0x7F * kEachByte);
  const std::uint64_t fromA = seven + (0x80 - 'A') * kEachByte;      // top bit: >= 'A'
  const std::uint64_t pastZ = seven + (0x80 - 'Z' - 1) * kEachByte;  // top bit: > 'Z'
  const std::uint64_t capital = (fromA ^ pastZ) & ~x & (0x80 * kEachByte);
  return x | (capital >> 2);
}

inline std::uint64_t word(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

}  // namespace

bool EqualFoldSameSize(const char* a, const char* b, std::size_t n) {
  // Names of one length mostly differ in their first byte: bytes that are
  // unequal even with bit 0x20 set cannot fold together.
  if (n == 0) return true;
  if ((a[0] | 0x20) != (b[0] | 0x20)) return false;
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i] && lower(a[i]) != lower(b[i])) return false;
    return true;
  }
  // Field names are mostly 8 to 20 bytes: whole words, the last one
  // overlapping the one before.
  for (std::size_t i = 0; i + 8 < n; i += 8)
    if (lowerWord(word(a + i)) != lowerWord(word(b + i))) return false;
  return lowerWord(word(a + n - 8)) == lowerWord(word(b + n - 8));
}

Header::Header(const Header& other) {
  takeRoomKeepingStrings(other.fields_.size() + kCopyHeadroom);
  fields_.resize(other.fields_.size());
  for (std::size_t i = 0; i < other.fields_.size(); ++i) {
    CopyInto(fields_[i].name, other.fields_[i].name);
    CopyInto(fields_[i].value, other.fields_[i].value);
  }
}

Header::~Header() {
  // Smaller vectors (sized by whoever reserved them) could not serve a map
  // made here; larger ones would hold memory for a rare map.
  const std::size_t room = fields_.capacity();
  if (room < kRoomFields || room > kLargestSpare || sparesGone || spares.count == kSpareVectors)
    return;
  std::size_t kept = keptBytesOf(fields_);
  if (kept == SIZE_MAX || spares.keptTotal + kept > kKeptStringBytes) {
    fields_.clear();
    kept = 0;
  }
  spares.keptTotal += kept;
  spares.keptBytes[spares.count] = kept;
  spares.vectors[spares.count++] = std::move(fields_);
}

void Header::takeRoom(std::size_t fields) {
  takeRoomKeepingStrings(fields);
  fields_.clear();
}

void Header::takeRoomKeepingStrings(std::size_t fields) {
  fields = std::max(fields, kRoomFields);
  if (!sparesGone && spares.count > 0 && fields <= kLargestSpare) {
    std::vector<Field>& spare = spares.vectors[spares.count - 1];
    if (spare.capacity() >= fields) {
      fields_ = std::move(spare);
      --spares.count;
      spares.keptTotal -= spares.keptBytes[spares.count];
      return;
    }
  }
  fields_.clear();
  fields_.reserve(fields);
}

void Header::Add(std::string_view name, std::string_view value) {
  if (fields_.capacity() == 0) takeRoom(kRoomFields);
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Header::Add(Field&& field) {
  if (fields_.capacity() == 0) takeRoom(kRoomFields);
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

bool HasToken(std::string_view value, std::string_view token) {
  bool found = false;
  text::ForEachListItem(value, text::EmptyItems::kSkip, [&](std::string_view item) {
    found = EqualFold(item, token);
    return !found;
  });
  return found;
}

bool HasToken(const Header& header, std::string_view name, std::string_view token) {
  for (const auto& f : header)
    if (EqualFold(f.name, name) && HasToken(f.value, token)) return true;
  return false;
}

}  // namespace platform::http
