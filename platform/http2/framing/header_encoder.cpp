#include "platform/http2/framing/header_encoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "platform/http2/framing/hpack_constants.hpp"

namespace platform::http2::framing {

namespace {

using hpack::kHuffman;
using hpack::kStaticTable;

// RFC 7541 counts 32 bytes of overhead per entry.
constexpr std::size_t kEntryOverhead = 32;

// The static table's indices by name length, in index order, so that a
// lookup compares only names of the right length.
struct StaticByLength {
  static constexpr std::size_t kLongest = 27;        // access-control-allow-origin
  static constexpr std::size_t kMostPerLength = 14;  // of length 7
  std::array<std::array<std::uint8_t, kMostPerLength>, kLongest + 1> indices{};
  std::array<std::uint8_t, kLongest + 1> count{};
};

constexpr StaticByLength kStaticByLength = [] {
  StaticByLength t;
  for (std::size_t i = 0; i < kStaticTable.size(); ++i) {
    const std::size_t n = kStaticTable[i].name.size();
    t.indices[n][t.count[n]++] = static_cast<std::uint8_t>(i + 1);
  }
  return t;
}();

enum class Indexing { kIncremental, kWithout, kNever };

// Values that change from answer to answer would only push the lasting ones
// out of the table; a cookie is never indexed, here or by whoever passes it
// on.
Indexing indexingOf(std::string_view name) {
  switch (name.size()) {
    case 3:
      return name == "age" ? Indexing::kWithout : Indexing::kIncremental;
    case 4:
      return name == "etag" ? Indexing::kWithout : Indexing::kIncremental;
    case 5:
      return name == ":path" ? Indexing::kWithout : Indexing::kIncremental;
    case 8:
      return name == "location" ? Indexing::kWithout : Indexing::kIncremental;
    case 10:
      return name == "set-cookie" ? Indexing::kNever : Indexing::kIncremental;
    case 13:
      return name == "authorization" ? Indexing::kNever : Indexing::kIncremental;
    case 14:
      return name == "content-length" ? Indexing::kWithout : Indexing::kIncremental;
    case 19:
      return name == "proxy-authorization" ? Indexing::kNever : Indexing::kIncremental;
    default:
      return Indexing::kIncremental;
  }
}

// Appends to a string through a raw pointer, so that each byte costs a
// store rather than a push_back: room for a field is made before it is
// written, and the string is cut to what was written at the end.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out), at_(out.size()) {}
  ~Writer() { out_.resize(at_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Room for n more bytes, and some over for the small fields after.
  void Reserve(std::size_t n) {
    if (at_ + n > out_.size()) out_.resize(at_ + n + kSlack);
  }

  // An integer with an N-bit prefix (RFC 7541 5.1); first holds the bits
  // above the prefix. Takes at most 10 bytes.
  void Integer(std::uint8_t first, int prefixBits, std::size_t value) {
    char* p = out_.data() + at_;
    const std::size_t max = (std::size_t{1} << prefixBits) - 1;
    if (value < max) {
      *p = static_cast<char>(first | value);
      ++at_;
      return;
    }
    *p++ = static_cast<char>(first | max);
    value -= max;
    while (value >= 128) {
      *p++ = static_cast<char>(0x80 | (value & 0x7f));
      value >>= 7;
    }
    *p++ = static_cast<char>(value);
    at_ = static_cast<std::size_t>(p - out_.data());
  }

  // A string literal (RFC 7541 5.2), Huffman-coded when that is shorter.
  // Takes at most s.size() + 10 bytes.
  void String(std::string_view s) {
    std::size_t bits = 0;
    for (char c : s) bits += kHuffman[static_cast<unsigned char>(c)].length;
    const std::size_t coded = (bits + 7) / 8;
    if (coded >= s.size()) {
      Integer(0, 7, s.size());
      std::memcpy(out_.data() + at_, s.data(), s.size());
      at_ += s.size();
      return;
    }
    Integer(0x80, 7, coded);
    char* p = out_.data() + at_;
    // Codes are at most 30 bits and fewer than 8 stay pending, so the low
    // 38 bits of acc hold all that is not yet written.
    std::uint64_t acc = 0;
    unsigned pending = 0;
    for (char c : s) {
      const auto& code = kHuffman[static_cast<unsigned char>(c)];
      acc = (acc << code.length) | code.bits;
      pending += code.length;
      while (pending >= 8) {
        pending -= 8;
        *p++ = static_cast<char>(acc >> pending);
      }
    }
    // The padding is the start of EOS: all ones.
    if (pending > 0) *p = static_cast<char>((acc << (8 - pending)) | (0xffu >> pending));
    at_ += coded;
  }

 private:
  static constexpr std::size_t kSlack = 128;
  std::string& out_;
  std::size_t at_;
};

// Whether n bytes at a and b are the same: words compared in line, since
// fields are short and a call to memcmp costs more than the comparison.
[[gnu::always_inline]] inline bool sameBytes(const char* a, const char* b, std::size_t n) {
  auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  auto half = [](const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (n >= 8) {
    for (std::size_t at = 0; at + 8 < n; at += 8)
      if (word(a + at) != word(b + at)) return false;
    return word(a + n - 8) == word(b + n - 8);
  }
  if (n >= 4) return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size());
}

// The static table's entry of exactly this field, else the first of its
// name.
TableMatch staticMatch(std::string_view name, std::string_view value) {
  TableMatch match;
  if (name.empty() || name.size() > StaticByLength::kLongest) return match;
  // Every answer has a status, and most have one of the seven here.
  if (name.size() == 7 && sameBytes(name.data(), ":status", 7)) {
    constexpr std::uint32_t kStatus = 8;  // :status 200, then 204 ... 500
    for (std::uint32_t i = 0; i < 7; ++i)
      if (same(kStaticTable[kStatus - 1 + i].value, value)) return {kStatus + i, true};
    return {kStatus, false};
  }
  const auto& bucket = kStaticByLength.indices[name.size()];
  for (std::size_t i = 0; i < kStaticByLength.count[name.size()]; ++i) {
    const hpack::StaticEntry& e = kStaticTable[bucket[i] - 1];
    if (e.name[0] != name[0] || !sameBytes(e.name.data(), name.data(), name.size())) continue;
    if (match.index == 0) match.index = bucket[i];
    if (same(e.value, value)) return {bucket[i], true};
  }
  return match;
}

// A cheap hash of the bytes, eight at a time, the last word overlapping
// the one before (shorter strings in two overlapping halves); the cache
// tolerates collisions.
[[gnu::always_inline]] inline std::uint64_t hashBytes(std::string_view s, std::uint64_t h) {
  constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;
  const char* p = s.data();
  const std::size_t n = s.size();
  auto mix = [&](std::uint64_t w) { h = (h ^ w) * kMultiplier; };
  if (n >= 8) {
    std::uint64_t w;
    for (std::size_t at = 0; at + 8 < n; at += 8) {
      std::memcpy(&w, p + at, 8);
      mix(w);
    }
    std::memcpy(&w, p + n - 8, 8);
    mix(w);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    mix(a | (std::uint64_t{b} << 32));
  } else if (n > 0) {
    mix(static_cast<unsigned char>(p[0]) |
        (static_cast<unsigned>(static_cast<unsigned char>(p[n / 2])) << 8) |
        (static_cast<unsigned>(static_cast<unsigned char>(p[n - 1])) << 16));
  }
  h = (h ^ n) * kMultiplier;
  return h ^ (h >> 29);
}

std::size_t nameHash(std::string_view name) {
  return static_cast<std::size_t>(hashBytes(name, 1));
}

std::size_t fieldHash(std::string_view name, std::string_view value) {
  return static_cast<std::size_t>(hashBytes(value, hashBytes(name, 2)));
}

}  // namespace

void HeaderEncoder::SetPeerTableSize(std::size_t size) {
  size = std::min(size, kMaxTableSize);
  if (size == maxSize_) return;
  maxSize_ = size;
  evictTo(size);
  smallestSince_ = std::min(smallestSince_, size);
  sizeChanged_ = true;
}

void HeaderEncoder::Encode(std::span<const nghttp2_nv> fields, std::string& out) {
  Writer w(out);
  if (sizeChanged_) {
    // Dynamic table size updates (RFC 7541 6.3), before any field.
    w.Reserve(20);
    if (smallestSince_ < maxSize_) w.Integer(0x20, 5, smallestSince_);
    w.Integer(0x20, 5, maxSize_);
    sizeChanged_ = false;
    smallestSince_ = std::numeric_limits<std::size_t>::max();
  }
  for (const nghttp2_nv& nv : fields) {
    const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
    const std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
    // The most a field takes: its prefix, two lengths and both strings.
    w.Reserve(name.size() + value.size() + 30);
    Indexing indexing = indexingOf(name);
    // The dynamic table first: most fields of an answer are ones the answer
    // before had too. Only fields indexed incrementally enter it.
    TableMatch found;
    // A status is mostly one of the static table's.
    if (indexing == Indexing::kIncremental && (name.empty() || name[0] != ':')) {
      found = find(name, value);
      if (found.exact) {
        w.Integer(0x80, 7, found.index);
        continue;
      }
    }
    const TableMatch known = staticMatch(name, value);
    if (known.exact) {
      w.Integer(0x80, 7, known.index);
      continue;
    }
    const std::uint32_t nameIndex = known.index != 0 ? known.index : found.index;
    if (indexing == Indexing::kIncremental &&
        name.size() + value.size() + kEntryOverhead > maxSize_ / 4 * 3)
      indexing = Indexing::kWithout;
    switch (indexing) {
      case Indexing::kIncremental:
        w.Integer(0x40, 6, nameIndex);
        break;
      case Indexing::kWithout:
        w.Integer(0x00, 4, nameIndex);
        break;
      case Indexing::kNever:
        w.Integer(0x10, 4, nameIndex);
        break;
    }
    if (nameIndex == 0) w.String(name);
    w.String(value);
    if (indexing == Indexing::kIncremental) insert(name, value);
  }
}

const HeaderEncoder::Entry* HeaderEncoder::entryIn(std::uint32_t slot) const {
  if (slot == 0) return nullptr;
  const std::size_t number = slot - 1;
  if (number < dropped_ + first_ || number - dropped_ >= entries_.size())
    return nullptr;  // evicted since
  return &entries_[number - dropped_];
}

std::uint32_t HeaderEncoder::indexOf(const Entry& e) const {
  // The newest entry is 62.
  const auto newer = static_cast<std::size_t>(&entries_.back() - &e);
  return static_cast<std::uint32_t>(kStaticTable.size() + 1 + newer);
}

TableMatch HeaderEncoder::find(std::string_view name, std::string_view value) const {
  if (!slots_) return {};
  // The newest entry of the name mostly holds the value too (the Date of
  // this second, the one Server); else the entry of name and value, if the
  // cache has it; else the name alone. A name whose slot is empty or
  // evicted has no entry left: the table drops its oldest first.
  const Entry* newest = entryIn(slots_[nameHash(name) % kSlots]);
  if (!newest) return {};
  TableMatch found;
  if (same(nameOf(*newest), name)) {
    found.index = indexOf(*newest);
    if (same(valueOf(*newest), value)) {
      found.exact = true;
      return found;
    }
  }
  if (const Entry* e = entryIn(slots_[fieldHash(name, value) % kSlots]);
      e && same(nameOf(*e), name) && same(valueOf(*e), value))
    return {indexOf(*e), true};
  return found;
}

void HeaderEncoder::insert(std::string_view name, std::string_view value) {
  const std::size_t need = name.size() + value.size() + kEntryOverhead;
  if (need > maxSize_) {
    // An entry larger than the table empties it and is not kept.
    evictTo(0);
    return;
  }
  evictTo(maxSize_ - need);
  // Evicted entries are dropped from the front once they hold a table's
  // worth of bytes or of entries, so the storage stays within a few tables.
  if (first_ > 0 &&
      (first_ >= kMaxTableSize / kEntryOverhead / 4 || entries_[first_].at >= kMaxTableSize)) {
    const std::uint32_t shift = entries_[first_].at;
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(first_));
    for (Entry& e : entries_) e.at -= shift;
    bytes_.erase(0, shift);
    dropped_ += first_;
    first_ = 0;
  }
  if (!slots_) slots_ = std::make_unique<std::uint32_t[]>(kSlots);
  const auto slot = static_cast<std::uint32_t>(dropped_ + entries_.size() + 1);
  slots_[fieldHash(name, value) % kSlots] = slot;
  slots_[nameHash(name) % kSlots] = slot;
  entries_.push_back({static_cast<std::uint32_t>(bytes_.size()),
                      static_cast<std::uint32_t>(name.size()),
                      static_cast<std::uint32_t>(value.size())});
  bytes_.append(name);
  bytes_.append(value);
  size_ += need;
}

void HeaderEncoder::evictTo(std::size_t limit) {
  while (size_ > limit) {
    const Entry& e = entries_[first_++];
    size_ -= e.nameLength + e.valueLength + kEntryOverhead;
  }
  if (first_ == entries_.size()) {
    dropped_ += first_;
    entries_.clear();
    bytes_.clear();
    first_ = 0;
  }
}

std::string_view HeaderEncoder::nameOf(const Entry& e) const {
  return std::string_view(bytes_.data() + e.at, e.nameLength);
}

std::string_view HeaderEncoder::valueOf(const Entry& e) const {
  return std::string_view(bytes_.data() + e.at + e.nameLength, e.valueLength);
}

}  // namespace platform::http2::framing
