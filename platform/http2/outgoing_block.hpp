// An answer's header block on its way to the HPACK encoder, as the
// nghttp2_nv list both HTTP/2 cores hand it.
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/http/header.hpp"
#include "platform/http2/field_chars.hpp"

namespace platform::http2 {

namespace detail {

// Names HTTP/2 forbids in a header block (already lowered).
inline bool connectionSpecific(std::string_view lowerName) {
  switch (lowerName.size()) {
    case 7:
      return lowerName == "upgrade";
    case 10:
      return lowerName == "connection" || lowerName == "keep-alive";
    case 16:
      return lowerName == "proxy-connection";
    case 17:
      return lowerName == "transfer-encoding";
    default:
      return false;
  }
}

inline std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && fieldchars::IsBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && fieldchars::IsBlank(v.back())) v.remove_suffix(1);
  return v;
}

// Every status code as three digits, made once: the encoder takes the
// status without a copy.
inline constexpr std::array<char, 3 * 1000> kStatusDigits = [] {
  std::array<char, 3 * 1000> t{};
  for (int s = 0; s < 1000; ++s) {
    t[3 * s] = static_cast<char>('0' + s / 100);
    t[3 * s + 1] = static_cast<char>('0' + s / 10 % 10);
    t[3 * s + 2] = static_cast<char>('0' + s % 10);
  }
  return t;
}();

}  // namespace detail

// A header block on its way out: handler fields with lower-case names, and
// nothing HTTP/2 forbids (pseudo-headers of the handler's own, connection-
// specific fields, bytes that would end a field early). Built on the stack
// of the call that submits it: the entries and the lowered names live in
// the block itself unless an answer carries unusually many or long fields.
// nghttp2 copies what it needs at submission, except the names and status
// digits that are constants.
class OutgoingBlock {
 public:
  explicit OutgoingBlock(std::size_t fields) {
    // Sized once: the status, the fields and two added ones.
    if (fields + 3 > kInlineFields) {
      spill_.reserve(fields + 3);
      spilled_ = true;
    }
  }
  OutgoingBlock(const OutgoingBlock&) = delete;
  OutgoingBlock& operator=(const OutgoingBlock&) = delete;

  // status is 100..999 (a writer checks it before it gets here).
  void Status(int status) {
    const unsigned code = static_cast<unsigned>(status) % 1000;
    push(":status", std::string_view(&detail::kStatusDigits[3 * code], 3),
         NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE);
  }

  void Fields(const http::Header& header) {
    for (const auto& f : header) {
      std::string_view name = f.name;
      char* lowered = room(name.size());
      bool changed = false;
      if (!fieldchars::LowerName(name, lowered, changed)) continue;
      if (changed) name = std::string_view(lowered, name.size());
      // Noted whatever the value: a handler's own, even one dropped, stands
      // in for the server's.
      if (name == "date") hasDate_ = true;
      if (name == "content-length") hasContentLength_ = true;
      std::string_view value = detail::trimBlanks(f.value);
      if (detail::connectionSpecific(name) || !fieldchars::NoFieldBreak(value)) continue;
      // The lowered copy is kept only when it differs from the name.
      if (changed) keep(name.size());
      push(name, value, NGHTTP2_NV_FLAG_NONE);
    }
  }

  // A field of the server's own: name is a lower-case constant, value is
  // copied.
  void Extra(std::string_view name, std::string_view value) {
    char* copy = room(value.size());
    std::copy(value.begin(), value.end(), copy);
    keep(value.size());
    push(name, std::string_view(copy, value.size()), NGHTTP2_NV_FLAG_NO_COPY_NAME);
  }
  void ExtraNumber(std::string_view name, std::int64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    Extra(name, std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  // Whether the fields passed to Fields named a Date, a Content-Length.
  bool HasDate() const { return hasDate_; }
  bool HasContentLength() const { return hasContentLength_; }

  nghttp2_nv* data() { return nv_; }
  std::size_t size() const { return size_; }
  // As SETTINGS_MAX_HEADER_LIST_SIZE counts: name, value and 32 per field.
  std::size_t ListSize() const { return listSize_; }

 private:
  static constexpr std::size_t kInlineFields = 20;
  static constexpr std::size_t kInlineBytes = 512;

  void push(std::string_view name, std::string_view value, std::uint8_t flags) {
    if (!spilled_ && size_ == kInlineFields) {
      // More fields than the constructor was told of: the entries move.
      spill_.assign(inline_, inline_ + size_);
      spilled_ = true;
    }
    if (spilled_) {
      spill_.emplace_back();
      nv_ = spill_.data();
    }
    nghttp2_nv& nv = nv_[size_++];
    nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()));
    nv.namelen = name.size();
    nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(value.data()));
    nv.valuelen = value.size();
    nv.flags = flags;
    listSize_ += name.size() + value.size() + 32;
  }

  // Room for n bytes at the end of the block's byte store, taken for good
  // by keep(n).
  char* room(std::size_t n) {
    if (used_ + n <= kInlineBytes) return bytes_ + used_;
    if (!pendingChunk_ || pendingSize_ < n) {
      pendingChunk_ = std::make_unique<char[]>(n);
      pendingSize_ = n;
    }
    return pendingChunk_.get();
  }
  void keep(std::size_t n) {
    if (used_ + n <= kInlineBytes) {
      used_ += n;
      return;
    }
    chunks_.push_back(std::move(pendingChunk_));
    pendingSize_ = 0;
  }

  nghttp2_nv inline_[kInlineFields];
  std::vector<nghttp2_nv> spill_;
  bool spilled_ = false;
  nghttp2_nv* nv_ = inline_;
  std::size_t size_ = 0;
  std::size_t listSize_ = 0;
  bool hasDate_ = false;
  bool hasContentLength_ = false;
  char bytes_[kInlineBytes];
  std::size_t used_ = 0;
  // Names and values that did not fit bytes_, one allocation each.
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::unique_ptr<char[]> pendingChunk_;
  std::size_t pendingSize_ = 0;
};

}  // namespace platform::http2
