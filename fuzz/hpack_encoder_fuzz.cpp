// Drives the answers' HPACK encoder with header blocks and table size
// announcements read from the input, and decodes every block with
// nghttp2's decoder, as a client would: the fields must come back as they
// went in, and the two dynamic tables must agree after each block. Names
// are picked mostly from the static table's and a few repeated ones, so that
// static, dynamic and name-only indices all occur; values are mostly taken
// from earlier ones, so that fields repeat and evictions reach entries in
// use.
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http2/framing/header_encoder.hpp"

#include "fuzz/fuzz_checks.hpp"
#include "tests/unit/hpack_decode.hpp"

namespace {

using fuzz::check;
using hpacktest::List;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(std::size_t n) {
    std::string s;
    while (n-- > 0 && !Done()) s.push_back(static_cast<char>(Byte()));
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

const std::string_view kNames[] = {
    ":status",       "server",     "date",     "content-type", "content-length", "etag",
    "location",      "set-cookie", "age",      "vary",         "cache-control",  "x-request-id",
    "authorization", "link",       "x-custom", "x-other"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  nghttp2_hd_inflater* decoder = nullptr;
  if (nghttp2_hd_inflate_new(&decoder) != 0) return 0;
  platform::http2::framing::HeaderEncoder encoder;
  std::vector<std::string> values = {"", "200", "text/html"};
  while (!input.Done()) {
    const std::uint8_t op = input.Byte();
    if (op < 16) {
      // SETTINGS_HEADER_TABLE_SIZE, sometimes past the encoder's own bound.
      const std::size_t announced = (std::size_t{input.Byte()} << 8 | input.Byte()) * (op % 3 + 1);
      check(nghttp2_hd_inflate_change_table_size(decoder, announced) == 0);
      encoder.SetPeerTableSize(announced);
      continue;
    }
    List list;
    for (std::size_t fields = op % 8 + 1; fields > 0 && !input.Done(); --fields) {
      const std::uint8_t pick = input.Byte();
      std::string name =
          pick < 224 ? std::string(kNames[pick % std::size(kNames)]) : "x-" + input.Bytes(pick % 8);
      const std::uint8_t how = input.Byte();
      std::string value;
      if (how < 128) {
        value = values[how % values.size()];
      } else {
        // A new value, now and then a long one.
        value = input.Bytes(how % 32);
        if (how >= 250)
          value.append(static_cast<std::size_t>(how - 249) * 700, value.empty() ? 'v' : value[0]);
        values.push_back(value);
      }
      list.emplace_back(std::move(name), std::move(value));
    }
    std::vector<nghttp2_nv> nvs;
    for (auto& [name, value] : list)
      nvs.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                     reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    std::string block;
    encoder.Encode(nvs, block);
    check(hpacktest::DecodeBlock(decoder, block) == list);
    check(nghttp2_hd_inflate_get_dynamic_table_size(decoder) == encoder.TableSize());
  }
  nghttp2_hd_inflate_del(decoder);
  return 0;
}
