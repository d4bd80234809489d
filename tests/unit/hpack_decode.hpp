// A client's side of an HPACK exchange, for the tests and the fuzz target
// of the answers' encoder: one header block through nghttp2's decoder.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hpacktest {

using List = std::vector<std::pair<std::string, std::string>>;

// The fields of block, or nullopt when the decoder refuses it.
inline std::optional<List> DecodeBlock(nghttp2_hd_inflater* decoder, std::string_view block) {
  List out;
  auto in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    const ssize_t n = nghttp2_hd_inflate_hd2(decoder, &nv, &flags, in, left, 1);
    if (n < 0) return std::nullopt;
    in += n;
    left -= static_cast<std::size_t>(n);
    if (flags & NGHTTP2_HD_INFLATE_EMIT)
      out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                       std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
    if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
    if (left == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) break;
  }
  nghttp2_hd_inflate_end_headers(decoder);
  return out;
}

}  // namespace hpacktest
