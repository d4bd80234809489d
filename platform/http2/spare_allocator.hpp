// A recycling allocator for objects one loop thread makes and frees at a
// steady pace (a stream's exchange): freed blocks wait on a per-thread list
// for the next one instead of going back to the heap.
#pragma once

#include <cstddef>
#include <new>

namespace platform::http2 {

// Memory for the exchanges of one loop thread: a stream's exchange is freed
// when its stream closes and the next stream's takes its block instead of
// the heap. A few spares cover a busy loop's turnover; more go back.
template <class T>
struct SpareAllocator {
  using value_type = T;
  static constexpr std::size_t kSpares = 64;

  SpareAllocator() = default;
  template <class U>
  SpareAllocator(const SpareAllocator<U>&) {}

  struct Spares {
    void* head = nullptr;
    std::size_t count = 0;
    ~Spares() {
      while (void* p = head) {
        head = *static_cast<void**>(p);
        ::operator delete(p);
      }
    }
  };
  static Spares& spares() {
    static thread_local Spares list;
    return list;
  }

  T* allocate(std::size_t n) {
    Spares& list = spares();
    if (n == 1 && list.head) {
      void* p = list.head;
      list.head = *static_cast<void**>(p);
      --list.count;
      return static_cast<T*>(p);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    Spares& list = spares();
    if (n == 1 && list.count < kSpares) {
      *reinterpret_cast<void**>(p) = list.head;
      list.head = p;
      ++list.count;
      return;
    }
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const SpareAllocator<U>&) const {
    return true;
  }
};

}  // namespace platform::http2
