/*
 * Walks the client's bytes as a state machine: the preface is counted off without checking its
 * content, then heads are gathered byte by byte and payloads skipped by length. The position lives
 * in the members, so input may be cut anywhere. The caller passes the unconsumed rest again until
 * a step comes back without a head.
 */
#include "platform/http2/frame_watch.hpp"

#include <algorithm>

namespace platform::http2 {

namespace {
constexpr std::uint8_t kPriority = 0x2;
constexpr std::size_t kHeadSize = 9;
constexpr std::size_t kPriorityPayload = 5;

// Each byte is widened to unsigned before shifting; a promoted int would overflow at 0x80 << 24.
std::uint32_t read32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}
}  // namespace

FrameWatch::Step FrameWatch::Next(std::span<const char> bytes) {
  Step step;
  while (step.consumed < bytes.size()) {
    std::span<const char> rest = bytes.subspan(step.consumed);
    switch (phase_) {
      case Phase::kPreface:
      case Phase::kPayload: {
        std::size_t n = std::min(need_, rest.size());
        step.consumed += n;
        need_ -= n;
        if (need_ == 0) {
          phase_ = Phase::kHead;
          have_ = 0;
        }
        break;
      }
      case Phase::kHead: {
        buf_[have_++] = static_cast<unsigned char>(rest[0]);
        ++step.consumed;
        if (have_ < kHeadSize) break;
        head_ = FrameHead{};
        head_.length = (std::uint32_t(buf_[0]) << 16) | (std::uint32_t(buf_[1]) << 8) | buf_[2];
        head_.type = buf_[3];
        head_.flags = buf_[4];
        // The mask drops the reserved top bit, so the id is never negative.
        head_.streamId = static_cast<std::int32_t>(read32(buf_ + 5) & 0x7fffffffu);
        need_ = head_.length;
        have_ = 0;
        // A PRIORITY frame is judged by the stream it depends on, the first
        // four bytes of its payload.
        if (head_.type == kPriority && head_.length == kPriorityPayload) {
          phase_ = Phase::kPrefix;
          break;
        }
        // A PRIORITY frame of another length also lands here, its dependency still -1.
        phase_ = need_ ? Phase::kPayload : Phase::kHead;
        step.head = head_;
        return step;
      }
      case Phase::kPrefix: {
        buf_[have_++] = static_cast<unsigned char>(rest[0]);
        ++step.consumed;
        // Falls from 5 to 1 over the four bytes, leaving the weight byte for kPayload to skip.
        --need_;
        if (have_ < 4) break;
        // The top bit is the exclusive flag: 0x80000003 gives stream 3.
        head_.dependency = static_cast<std::int32_t>(read32(buf_) & 0x7fffffffu);
        phase_ = Phase::kPayload;
        step.head = head_;
        return step;
      }
    }
  }
  return step;
}

}  // namespace platform::http2
