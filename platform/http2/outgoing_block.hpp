// An answer's header block on its way to the HPACK encoder, as the
// nghttp2_nv list both HTTP/2 cores hand it.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/header.hpp"
#include "platform/http2/h2_request_check.hpp"

namespace platform::http2 {

namespace detail {

inline bool connectionSpecific(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" ||
         lowerName == "proxy-connection" || lowerName == "transfer-encoding" ||
         lowerName == "upgrade";
}

inline std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace detail

// A header block on its way out: handler fields with lower-case names, and
// nothing HTTP/2 forbids (pseudo-headers of the handler's own, connection-
// specific fields, bytes that would end a field early).
class OutgoingBlock {
 public:
  explicit OutgoingBlock(std::size_t fields) {
    // Reserved once: nv entries point into these strings.
    names_.reserve(fields + 3);
    values_.reserve(2);
    nv_.reserve(fields + 3);
  }

  void Status(int status) {
    std::snprintf(status_, sizeof status_, "%03d", status);
    push(":status", std::string_view(status_, 3));
  }

  void Fields(const http::Header& header) {
    for (const auto& f : header) {
      std::string name = f.name;
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      std::string_view value = detail::trimBlanks(f.value);
      if (!ValidFieldName(name) || detail::connectionSpecific(name) || !ValidFieldValue(value))
        continue;
      names_.push_back(std::move(name));
      push(names_.back(), value);
    }
  }

  void Extra(std::string_view name, std::string value) {
    values_.push_back(std::move(value));
    push(name, values_.back());
  }

  nghttp2_nv* data() { return nv_.data(); }
  std::size_t size() const { return nv_.size(); }
  // As SETTINGS_MAX_HEADER_LIST_SIZE counts: name, value and 32 per field.
  std::size_t ListSize() const {
    std::size_t n = 0;
    for (const auto& nv : nv_) n += nv.namelen + nv.valuelen + 32;
    return n;
  }

 private:
  void push(std::string_view name, std::string_view value) {
    nghttp2_nv nv;
    nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()));
    nv.namelen = name.size();
    nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(value.data()));
    nv.valuelen = value.size();
    nv.flags = NGHTTP2_NV_FLAG_NONE;
    nv_.push_back(nv);
  }

  char status_[8] = {};
  std::vector<std::string> names_;
  std::vector<std::string> values_;
  std::vector<nghttp2_nv> nv_;
};

}  // namespace platform::http2
