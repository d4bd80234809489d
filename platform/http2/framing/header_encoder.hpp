// The HPACK encoder of an HTTP/2 connection's answers (RFC 7541): one per
// connection, holding the dynamic table the client's decoder mirrors.
//
// A field already in a table goes out as its index; otherwise as a literal
// that names its field by index where a table has the name (the dynamic
// table is looked up through a small cache rather than searched, since a
// connection's table fills with a Date a second), and that enters
// the dynamic table unless its value is one that changes from answer to
// answer (Content-Length, ETag, Location...) or is too large to be worth a
// place. Set-Cookie is never indexed, and says so, so that no intermediary
// indexes it either. A string is Huffman-coded when that is shorter.
//
// The table's size follows the client's SETTINGS_HEADER_TABLE_SIZE (at most
// 4096): a change is announced at the start of the next block, the smallest
// size reached first when it went down and up again in between. The table
// holds no heap until its first entry. One loop thread.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http2::framing {

// Where a table holds a field: the HPACK index of the field itself (exact),
// else of an entry with its name; index 0 when the table has neither.
struct TableMatch {
  std::uint32_t index = 0;
  bool exact = false;
};

class HeaderEncoder {
 public:
  static constexpr std::size_t kMaxTableSize = 4096;

  // The client's SETTINGS_HEADER_TABLE_SIZE; values above kMaxTableSize
  // leave the table at kMaxTableSize.
  void SetPeerTableSize(std::size_t size);
  // Appends the header block of fields (lower-case names, values that a
  // block may carry) to out.
  void Encode(std::span<const nghttp2_nv> fields, std::string& out);

  // The dynamic table's size as RFC 7541 counts it, and its entries.
  std::size_t TableSize() const { return size_; }
  std::size_t TableEntries() const { return entries_.size() - first_; }

 private:
  struct Entry {
    std::uint32_t at;  // in bytes_: the name, then the value
    std::uint32_t nameLength;
    std::uint32_t valueLength;
  };
  // Slots of the lookup cache; a slot holds an entry's number + 1, 0 when
  // empty. An entry's number counts the insertions before it.
  static constexpr std::size_t kSlots = 256;

  // The dynamic table's entry of exactly this field, else the newest one of
  // this name, as far as the cache knows.
  TableMatch find(std::string_view name, std::string_view value) const;
  // The live entry a slot names, or null.
  const Entry* entryIn(std::uint32_t slot) const;
  std::uint32_t indexOf(const Entry& e) const;
  void insert(std::string_view name, std::string_view value);
  void evictTo(std::size_t limit);
  std::string_view nameOf(const Entry& e) const;
  std::string_view valueOf(const Entry& e) const;

  std::size_t maxSize_ = kMaxTableSize;
  std::size_t size_ = 0;
  // A change of maxSize_ not yet announced, and the smallest size since.
  bool sizeChanged_ = false;
  std::size_t smallestSince_ = static_cast<std::size_t>(-1);
  // Live entries are entries_[first_..], oldest first, with their names and
  // values in bytes_; evicted ones are dropped from the front now and then
  // (dropped_ counts them).
  std::vector<Entry> entries_;
  std::size_t first_ = 0;
  std::size_t dropped_ = 0;
  std::string bytes_;
  // Entries by a hash of their name and value, and by a hash of their name
  // (the newest of that name); a slot taken over by another entry only
  // costs a literal. Made with the first entry.
  std::unique_ptr<std::uint32_t[]> slots_;
};

}  // namespace platform::http2::framing
