/*
 * Decompresses gzip data in steps sized by the caller's spans, remembering between calls whether a
 * member has just ended.
 */
#include "platform/httpclient/inflater.hpp"

#include <zlib.h>

namespace platform::httpclient {

struct Inflater::ZStream {
  z_stream zs{};
};

Inflater::Inflater() : zs_(std::make_unique<ZStream>()) {
  // 16 + MAX_WBITS: expect the gzip wrapper, not raw zlib.
  ready_ = inflateInit2(&zs_->zs, 16 + MAX_WBITS) == Z_OK;
}

Inflater::~Inflater() {
  if (ready_) inflateEnd(&zs_->zs);
}

Inflater::Step Inflater::Feed(std::span<const char> input, std::span<char> output) {
  Step step;
  if (!ready_) {
    step.status = Status::kError;
    return step;
  }
  if (memberEnd_) {
    if (input.empty()) {
      step.status = Status::kEnd;
      return step;
    }
    // Further input begins a new gzip header; without the reset, inflate would keep reporting the
    // old stream's end.
    inflateReset(&zs_->zs);
    memberEnd_ = false;
  }
  z_stream& zs = zs_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  zs.next_out = reinterpret_cast<Bytef*>(output.data());
  zs.avail_out = static_cast<uInt>(output.size());
  int rc = inflate(&zs, Z_NO_FLUSH);
  step.consumed = input.size() - zs.avail_in;
  step.produced = output.size() - zs.avail_out;
  if (rc == Z_STREAM_END) {
    memberEnd_ = true;
    // With input left over the status stays kOk, so the caller can feed the rest as the next
    // member.
    if (zs.avail_in == 0) step.status = Status::kEnd;
  } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
    // Z_BUF_ERROR is left out because it only means that no progress was possible with the given
    // spans.
    step.status = Status::kError;
  }
  return step;
}

}  // namespace platform::httpclient
