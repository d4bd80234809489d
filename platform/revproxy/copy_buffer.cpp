#include "platform/revproxy/copy_buffer.hpp"

#include <array>
#include <new>

namespace platform::revproxy {

namespace {

// At most this many released buffers wait per thread: enough to absorb the
// churn of a busy loop, little enough (512 KiB) to be no weight when quiet.
constexpr std::size_t kKept = 16;

struct Spare {
  std::array<char*, kKept> blocks{};
  std::size_t count = 0;
  ~Spare() {
    for (std::size_t i = 0; i < count; ++i) ::operator delete(blocks[i]);
  }
};

thread_local Spare spare;

}  // namespace

CopyBuffer::CopyBuffer()
    : block_(spare.count > 0 ? spare.blocks[--spare.count]
                             : static_cast<char*>(::operator new(kCopyBufferBytes))) {}

CopyBuffer::~CopyBuffer() {
  if (spare.count < kKept)
    spare.blocks[spare.count++] = block_;
  else
    ::operator delete(block_);
}

}  // namespace platform::revproxy
