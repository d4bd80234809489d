// The memory of one HTTP/2 session's protocol state: the allocator nghttp2
// is given, and the per-loop sweep that gives a quiet session's frame buffer
// pages back to the kernel.
//
// nghttp2 keeps one 16 KiB frame buffer per session for its whole life,
// mostly untouched on a quiet connection; from the heap it would land on
// pages other connections' reads had already made resident. Blocks that
// large get pages of their own, so a quiet session holds only the pages it
// has written. While the connection is quiet even those go back: the
// buffer's contents mean nothing between frames, only the few bytes at its
// start (our block head and nghttp2's chain record) are kept aside and put
// back before nghttp2 looks again.
//
// The stream table nghttp2 makes with each session (a page of empty buckets)
// gets a page of its own as well. A quiet session that has no stream left
// has nothing but zeros there, and the kernel hands back a zeroed page on
// the next touch, so the sweep gives that page back without saving a byte.
//
// nghttp2 also allocates a few small blocks for every stream (the stream
// record, its outbound items, header buffers) and frees them when the stream
// closes. A busy session keeps a bounded number of those freed blocks in
// size classes and hands them to the next stream instead of the heap; the
// sweep gives the spares of a quiet session back with its pages.
//
// Each session owns its Pages; the sweep is one per io_context. Both are
// touched on that loop's thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace platform::http2::sessionmem {

struct alignas(16) BlockHead {
  std::size_t size;    // usable bytes
  std::size_t mapped;  // length of the mapping, 0 for a heap block
};

// The first own-page block of one session (its frame buffer) and, while its
// pages are given back, the bytes saved from its start.
struct Pages {
  // Small blocks are rounded up to these sizes so a freed one fits the next
  // request of its class; each class keeps at most kSpares of them, enough
  // for the blocks of the streams a busy session answers in one turn.
  static constexpr std::size_t kClasses = 4;
  static constexpr std::size_t kClassSize[kClasses] = {64, 128, 256, 512};
  static constexpr std::size_t kSpares = 64;

  Pages() = default;
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  ~Pages() { DropSpares(); }

  // The block head and nghttp2's buffer chain record (a link and five
  // pointers) with room to spare.
  static constexpr std::size_t kSaved = sizeof(BlockHead) + 64;

  // The size of the first calloc'd block that gets a page of its own and no
  // head: nghttp2's initial stream table.
  static constexpr std::size_t kTableBytes = 4096;

  BlockHead* block = nullptr;
  void* table = nullptr;
  // Some pages went back: the next call into nghttp2 restores first.
  bool released = false;
  // The frame buffer's first bytes are in saved.
  bool frameSaved = false;
  unsigned char saved[kSaved];
  // Freed small blocks by class, linked through their first bytes.
  BlockHead* spare[kClasses] = {};
  std::size_t spares[kClasses] = {};

  // Gives the frame buffer's pages, an empty stream table's page and the
  // spare blocks back.
  void Release();
  void DropSpares();
  // Every call into nghttp2 that may touch the frame buffer comes first.
  void Restore();
};

// The allocator's four functions, shaped as nghttp2's allocator record
// wants them; user is the session's Pages.
void* Malloc(std::size_t size, void* user);
void Free(void* ptr, void* user);
void* Calloc(std::size_t n, std::size_t size, void* user);
void* Realloc(void* ptr, std::size_t size, void* user);

// A session the sweep may visit.
class QuietMember {
 public:
  // Still quiet since it was listed: its pages go.
  virtual void ReleaseIfQuiet() = 0;

 protected:
  ~QuietMember() = default;
};

// Sessions of one loop that went quiet, visited once a while to give their
// frame buffer pages back if they still are. Giving pages back at every quiet
// moment would cost a busy connection a system call, TLB shootdowns and page
// faults per burst of requests; a session quiet for a whole sweep period is
// most likely idle.
class QuietSweep final : public boost::asio::execution_context::service {
 public:
  using key_type = QuietSweep;
  static inline boost::asio::execution_context::id id;

  explicit QuietSweep(boost::asio::execution_context& context) : service(context) {}

  void Add(std::weak_ptr<QuietMember> session, const boost::asio::any_io_executor& executor,
           std::chrono::milliseconds period);

 private:
  void shutdown() override {
    listed_.clear();
    timer_.reset();
  }
  void sweep();

  std::vector<std::weak_ptr<QuietMember>> listed_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  bool armed_ = false;
};

}  // namespace platform::http2::sessionmem
