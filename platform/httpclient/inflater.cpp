#include "platform/httpclient/inflater.hpp"

namespace platform::httpclient {

Inflater::Inflater() {
  // 16 + MAX_WBITS: expect the gzip wrapper, not raw zlib.
  ready_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
}

Inflater::~Inflater() {
  if (ready_) inflateEnd(&zs_);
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
    inflateReset(&zs_);
    memberEnd_ = false;
  }
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs_.avail_in = static_cast<uInt>(input.size());
  zs_.next_out = reinterpret_cast<Bytef*>(output.data());
  zs_.avail_out = static_cast<uInt>(output.size());
  int rc = inflate(&zs_, Z_NO_FLUSH);
  step.consumed = input.size() - zs_.avail_in;
  step.produced = output.size() - zs_.avail_out;
  if (rc == Z_STREAM_END) {
    memberEnd_ = true;
    if (zs_.avail_in == 0) step.status = Status::kEnd;
  } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
    step.status = Status::kError;
  }
  return step;
}

}  // namespace platform::httpclient
