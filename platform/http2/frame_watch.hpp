// Follows the frame boundaries of the bytes a client sends, so that the core
// can judge each frame against the stream states before the protocol library
// sees it: the library ignores frames on streams it no longer keeps, and
// some rules (a stream's closed state, PRIORITY frames, the length of a
// header block) need the frame header alone. Pure, no I/O; owned by one
// core, touched only on its connection's loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform::http2 {

struct FrameHead {
  std::uint32_t length = 0;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t streamId = 0;
  // PRIORITY frames of the right size: the stream depended on.
  std::int32_t dependency = -1;
};

class FrameWatch {
 public:
  struct Step {
    std::size_t consumed = 0;
    // Set when the last consumed byte completed a frame's head: every byte
    // before that one belongs to earlier frames.
    std::optional<FrameHead> head;
  };

  // Consumes bytes up to and including the byte that completes the next
  // frame head, or all of them.
  Step Next(std::span<const char> bytes);

 private:
  enum class Phase { kPreface, kHead, kPrefix, kPayload };

  Phase phase_ = Phase::kPreface;
  std::size_t need_ = 24;  // bytes left of the current phase
  unsigned char buf_[9] = {};
  std::size_t have_ = 0;
  FrameHead head_;
};

}  // namespace platform::http2
