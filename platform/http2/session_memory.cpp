/*
 * Serves an HTTP/2 session's allocations from three places: spare small blocks in size classes,
 * the heap, and mappings of their own for large blocks. A BlockHead in front of each block, except
 * the stream table, records how it must be freed. Release hands a quiet session's pages to the
 * kernel, and Restore must run before the frame buffer is read or written again. The sweep at the
 * end visits listed sessions once per timer run and holds them weakly, so listing a session
 * doesn't keep it alive.
 */
#include "platform/http2/session_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/memory/shelf_sweep.hpp"

namespace platform::http2::sessionmem {

namespace {

constexpr std::size_t kOwnPages = 16 * 1024;

// The class a size is rounded up to, kClasses when none fits.
std::size_t classOf(std::size_t size) {
  // 64 gives class 0, 65 gives class 1, and 513 gives kClasses.
  std::size_t c = 0;
  while (c < Pages::kClasses && Pages::kClassSize[c] < size) ++c;
  return c;
}

// The link lies in the block's own user bytes, so it is valid only while the block is a spare;
// even the smallest class has room for it.
BlockHead*& nextOf(BlockHead* head) {
  return *reinterpret_cast<BlockHead**>(head + 1);
}

void* allocate(std::size_t size, Pages* pages) {
  if (const std::size_t c = classOf(size); pages && c < Pages::kClasses) {
    if (BlockHead* head = pages->spare[c]) {
      pages->spare[c] = nextOf(head);
      --pages->spares[c];
      return head + 1;
    }
    // Rounded up so the block can serve its whole class once freed.
    size = Pages::kClassSize[c];
  }
  const std::size_t total = sizeof(BlockHead) + size;
  BlockHead* head = nullptr;
  std::size_t mapped = 0;
  if (size >= kOwnPages) {
    // With a 16-byte head, a request of 16384 bytes makes a total of 16400, which rounds up to
    // 20480, five 4 KiB pages.
    mapped = (total + 4095) & ~std::size_t(4095);
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      mapped = 0;
    } else {
      head = static_cast<BlockHead*>(p);
    }
  }
  // Also reached when mmap fails; mapped is then 0, so release uses free.
  if (!head) head = static_cast<BlockHead*>(std::malloc(total));
  if (!head) return nullptr;
  head->size = size;
  head->mapped = mapped;
  if (mapped && pages && !pages->block) pages->block = head;
  return head + 1;
}

void release(void* ptr, Pages* pages) {
  if (!ptr) return;
  // The table has no head, so it must be recognised by its address before anything reads in front
  // of it.
  if (pages && ptr == pages->table) {
    munmap(ptr, Pages::kTableBytes);
    pages->table = nullptr;
    return;
  }
  BlockHead* head = static_cast<BlockHead*>(ptr) - 1;
  // After a page release the head reads as zeros. Without restoring it first, mapped would be 0
  // and the mapping would be passed to free.
  if (pages && pages->block == head) {
    pages->Restore();
    pages->block = nullptr;
  }
  if (head->mapped) {
    munmap(head, head->mapped);
    return;
  }
  // Only a block of exactly a class's size can serve that whole class.
  if (const std::size_t c = classOf(head->size); pages && c < Pages::kClasses &&
                                                 Pages::kClassSize[c] == head->size &&
                                                 pages->spares[c] < Pages::kSpares) {
    nextOf(head) = pages->spare[c];
    pages->spare[c] = head;
    ++pages->spares[c];
    return;
  }
  std::free(head);
}

Pages* pagesOf(void* user) {
  return static_cast<Pages*>(user);
}

bool allZero(const void* bytes, std::size_t size) {
  const auto* words = static_cast<const std::uint64_t*>(bytes);
  std::uint64_t any = 0;
  for (std::size_t i = 0; i < size / sizeof *words; ++i) any |= words[i];
  return any == 0;
}

}  // namespace

void Pages::DropSpares() {
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (BlockHead* head = spare[c]) {
      spare[c] = nextOf(head);
      std::free(head);
    }
    spares[c] = 0;
  }
}

void Pages::Release() {
  DropSpares();
  // A second pass before Restore would copy the zeroed head over the good bytes in saved.
  if (released) return;
  // Only a table with no stream in it: any other content must stay.
  if (table && allZero(table, kTableBytes) && madvise(table, kTableBytes, MADV_DONTNEED) == 0)
    released = true;
  if (block && block->mapped >= kSaved) {
    // The copy must come before madvise, which discards the contents. If madvise fails, frameSaved
    // stays false and the block is still intact.
    std::memcpy(saved, block, kSaved);
    if (madvise(block, block->mapped, MADV_DONTNEED) == 0) released = frameSaved = true;
  }
}

// The table needs no copying back, since it was given up only when all zero.
void Pages::Restore() {
  if (!released) return;
  if (frameSaved) std::memcpy(block, saved, kSaved);
  released = frameSaved = false;
}

void* Malloc(std::size_t size, void* user) {
  return allocate(size, pagesOf(user));
}

void Free(void* ptr, void* user) {
  release(ptr, pagesOf(user));
}

void* Calloc(std::size_t n, std::size_t size, void* user) {
  // Refuses a product that would wrap round to a small size.
  if (size && n > SIZE_MAX / size) return nullptr;
  if (Pages* pages = pagesOf(user); pages && !pages->table && n * size == Pages::kTableBytes) {
    void* p = mmap(nullptr, Pages::kTableBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p != MAP_FAILED) return pages->table = p;
  }
  void* p = allocate(n * size, pagesOf(user));
  // Fresh mappings are zero already; leaving them untouched is the point.
  if (p && !(static_cast<BlockHead*>(p) - 1)->mapped) std::memset(p, 0, n * size);
  return p;
}

void* Realloc(void* ptr, std::size_t size, void* user) {
  if (!ptr) return allocate(size, pagesOf(user));
  Pages* pages = pagesOf(user);
  // Both the head and the bytes to be copied may be in released pages.
  if (pages) pages->Restore();
  if (pages && ptr == pages->table) {
    void* moved = allocate(size, pages);
    if (!moved) return nullptr;
    std::memcpy(moved, ptr, std::min(size, Pages::kTableBytes));
    release(ptr, pages);
    return moved;
  }
  BlockHead* head = static_cast<BlockHead*>(ptr) - 1;
  // A 20480-byte mapping with a 16-byte head can grow in place up to 20464 bytes.
  if (head->mapped && size <= head->mapped - sizeof(BlockHead)) {
    head->size = size;
    return ptr;
  }
  void* bigger = allocate(size, pagesOf(user));
  // The old block stays valid and owned by the caller on failure.
  if (!bigger) return nullptr;
  std::memcpy(bigger, ptr, std::min(size, head->size));
  release(ptr, pagesOf(user));
  return bigger;
}

// A session added while the timer is armed joins that run, and its own period is not used.
void QuietSweep::Add(std::weak_ptr<QuietMember> session,
                     const boost::asio::any_io_executor& executor,
                     std::chrono::milliseconds period) {
  listed_.push_back(std::move(session));
  memory::SweepShelvesSoon([&] { return executor; });
  if (armed_) return;
  if (!timer_) timer_ = std::make_unique<boost::asio::steady_timer>(executor);
  armed_ = true;
  timer_->expires_after(period);
  timer_->async_wait([this](boost::system::error_code ec) {
    // Cleared before the sweep, so that an Add made during a visit can arm the next run.
    armed_ = false;
    if (!ec) sweep();
  });
}

void QuietSweep::sweep() {
  // Iterating over a moved-out list keeps the loop valid if a visited session lists itself again.
  auto listed = std::move(listed_);
  listed_.clear();
  for (auto& weak : listed)
    if (auto session = weak.lock()) session->ReleaseIfQuiet();
}

}  // namespace platform::http2::sessionmem
