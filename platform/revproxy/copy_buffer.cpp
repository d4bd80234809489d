#include "platform/revproxy/copy_buffer.hpp"

#include "platform/memory/shelf_sweep.hpp"
#include "platform/memory/thread_spares.hpp"

namespace platform::revproxy {

namespace {

using Block = std::unique_ptr<char[]>;

// Enough to absorb the churn of a busy loop: small blocks for the answers
// in flight at once, large ones for the bulk answers among them.
struct SmallTag {};
struct BulkTag {};
using SmallSpares = memory::ThreadSpares<Block, 16, SmallTag>;
using BulkSpares = memory::ThreadSpares<Block, 8, BulkTag>;

// A quiet loop keeps a few small blocks and no large one.
constexpr std::size_t kQuietSmall = 4;

std::size_t trimSpares() noexcept {
  return SmallSpares::Trim(kQuietSmall) * kCopyBufferBytes +
         BulkSpares::Trim(0) * kBulkCopyBufferBytes;
}
[[maybe_unused]] const bool sparesSwept = (memory::AddSweepTrim(trimSpares), true);

template <typename Spares>
Block take(std::size_t size) {
  Block block;
  if (!Spares::Take(block)) block = std::make_unique_for_overwrite<char[]>(size);
  return block;
}

}  // namespace

CopyBuffer::CopyBuffer() : block_(take<SmallSpares>(kCopyBufferBytes)) {}

CopyBuffer::~CopyBuffer() {
  if (size_ == kCopyBufferBytes)
    SmallSpares::Give(block_);
  else
    BulkSpares::Give(block_);
}

void CopyBuffer::Widen() {
  if (size_ == kBulkCopyBufferBytes) return;
  SmallSpares::Give(block_);
  block_ = take<BulkSpares>(kBulkCopyBufferBytes);
  size_ = kBulkCopyBufferBytes;
}

}  // namespace platform::revproxy
