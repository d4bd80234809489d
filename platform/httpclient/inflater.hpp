// Streaming gzip decompression of an answer body (several gzip members in a
// row are one body). No I/O: fed compressed bytes, fills an output span. One
// per decompressed answer, on its exchange's task.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace platform::httpclient {

class Inflater {
 public:
  enum class Status { kOk, kEnd, kError };
  struct Step {
    Status status = Status::kOk;
    std::size_t consumed = 0;
    std::size_t produced = 0;
  };

  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // kEnd once a member ended and no input is left after it; a later Feed with
  // more input starts the next member.
  Step Feed(std::span<const char> input, std::span<char> output);
  // True between members (the body may end here without loss).
  bool AtMemberEnd() const { return memberEnd_; }

 private:
  // zlib's stream, kept out of this header so that its users need no zlib.
  struct ZStream;
  std::unique_ptr<ZStream> zs_;
  bool ready_ = false;
  bool memberEnd_ = false;
};

}  // namespace platform::httpclient
