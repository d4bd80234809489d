// A thread's shelf of spare objects (buffers, vectors) that finished work
// leaves for the next, so that a busy loop reuses their storage instead of
// asking the heap each time. Each user decides what is worth keeping; the
// shelf only bounds how many wait.
//
// Objects are exchanged by swap, so T needs a cheap swap and a cheap empty
// state. Once the thread's shelf is destroyed (thread exit), Take finds
// nothing and Give keeps nothing, so objects ended by later destructors free
// their storage as usual.
#pragma once

#include <cstddef>
#include <utility>

namespace platform::memory {

// Tag tells apart shelves of the same T kept for different uses.
template <typename T, std::size_t N, typename Tag>
class ThreadSpares {
 public:
  // Swaps a spare into into, which should be empty; false when none waits.
  static bool Take(T& into) {
    if (gone_ || shelf_.count == 0) return false;
    using std::swap;
    swap(into, shelf_.items[--shelf_.count]);
    return true;
  }

  // Swaps from onto the shelf, leaving from with the shelf's empty slot;
  // false (from untouched) when the shelf is full or gone.
  static bool Give(T& from) {
    if (gone_ || shelf_.count == N) return false;
    using std::swap;
    swap(from, shelf_.items[shelf_.count++]);
    return true;
  }

  // Frees the spares beyond keep (for a quiet loop); how many it freed.
  static std::size_t Trim(std::size_t keep) {
    if (gone_ || shelf_.count <= keep) return 0;
    const std::size_t freed = shelf_.count - keep;
    while (shelf_.count > keep) shelf_.items[--shelf_.count] = T();
    return freed;
  }

 private:
  struct Shelf {
    T items[N];
    std::size_t count = 0;
    ~Shelf() { gone_ = true; }
  };
  static inline thread_local constinit bool gone_ = false;
  static inline thread_local Shelf shelf_;
};

}  // namespace platform::memory
