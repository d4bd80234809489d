// Counts heap calls of a process tree, loaded with LD_PRELOAD by the harness.
//
// ALLOC_COUNT_FILE names a file that every process of the tree maps shared
// (forked children inherit the mapping, exec'd ones map the same file again),
// so the harness reads the whole tree's counts before and after a run and
// takes the difference. Each thread adds to one of SLOTS cache-line-sized
// slots chosen by its thread id, which keeps the counting itself from
// serialising the workers on one line.
//
// malloc, calloc, realloc, the aligned forms and free are counted, and so are
// C++'s operator new and delete: an allocator linked into the program (say
// mimalloc) may replace those without going through malloc.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { SLOTS = 64 };

struct Slot {
  _Atomic uint64_t allocs;  // malloc, calloc, aligned forms, new, realloc(NULL, n)
  _Atomic uint64_t reallocs;
  _Atomic uint64_t frees;  // free and delete of a non-null pointer
  char pad[64 - 3 * sizeof(uint64_t)];
};

static struct Slot* slots;
static _Atomic int mapping;  // 0 not tried, 1 in progress, 2 done
static __thread struct Slot* mine;

static void* (*next_malloc)(size_t);
static void* (*next_calloc)(size_t, size_t);
static void* (*next_realloc)(void*, size_t);
static void (*next_free)(void*);
static int (*next_posix_memalign)(void**, size_t, size_t);
static void* (*next_aligned_alloc)(size_t, size_t);
static void* (*next_memalign)(size_t, size_t);

// dlsym may itself call calloc before next_calloc is known; those few early
// blocks come from here and are never freed.
static char bootstrap[4096];
static size_t bootstrap_used;

static void* bootstrapAlloc(size_t n) {
  n = (n + 15) & ~(size_t)15;
  if (bootstrap_used + n > sizeof bootstrap) return NULL;
  void* p = bootstrap + bootstrap_used;
  bootstrap_used += n;
  return p;
}

static int fromBootstrap(void* p) {
  return (char*)p >= bootstrap && (char*)p < bootstrap + sizeof bootstrap;
}

static void resolve(void) {
  static _Atomic int resolving;
  if (next_free || atomic_exchange(&resolving, 1)) return;
  next_calloc = dlsym(RTLD_NEXT, "calloc");
  next_malloc = dlsym(RTLD_NEXT, "malloc");
  next_realloc = dlsym(RTLD_NEXT, "realloc");
  next_posix_memalign = dlsym(RTLD_NEXT, "posix_memalign");
  next_aligned_alloc = dlsym(RTLD_NEXT, "aligned_alloc");
  next_memalign = dlsym(RTLD_NEXT, "memalign");
  next_free = dlsym(RTLD_NEXT, "free");
}

static void mapCounters(void) {
  int expected = 0;
  if (!atomic_compare_exchange_strong(&mapping, &expected, 1)) return;
  const char* path = getenv("ALLOC_COUNT_FILE");
  if (path && *path) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      size_t size = sizeof(struct Slot) * SLOTS;
      // Growing to the same size keeps what another process already counted.
      if (ftruncate(fd, (off_t)size) == 0) {
        void* m = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m != MAP_FAILED) slots = m;
      }
      close(fd);
    }
  }
  atomic_store(&mapping, 2);
}

static struct Slot* slot(void) {
  if (mine) return mine;
  if (atomic_load(&mapping) != 2) mapCounters();
  if (!slots) return NULL;
  mine = &slots[(unsigned long)syscall(SYS_gettid) % SLOTS];
  return mine;
}

static void count(int what) {
  struct Slot* s = slot();
  if (!s) return;
  if (what == 0) atomic_fetch_add_explicit(&s->allocs, 1, memory_order_relaxed);
  if (what == 1) atomic_fetch_add_explicit(&s->reallocs, 1, memory_order_relaxed);
  if (what == 2) atomic_fetch_add_explicit(&s->frees, 1, memory_order_relaxed);
}

void* malloc(size_t n) {
  resolve();
  if (!next_malloc) return bootstrapAlloc(n);
  count(0);
  return next_malloc(n);
}

void* calloc(size_t k, size_t n) {
  resolve();
  if (!next_calloc) {
    if (n && k > SIZE_MAX / n) return NULL;
    return bootstrapAlloc(k * n);  // static storage starts zeroed
  }
  count(0);
  return next_calloc(k, n);
}

void* realloc(void* p, size_t n) {
  resolve();
  if (fromBootstrap(p)) {
    size_t held = (size_t)(bootstrap + sizeof bootstrap - (char*)p);
    void* q = malloc(n);
    if (q) memcpy(q, p, n < held ? n : held);
    return q;
  }
  count(p ? 1 : 0);
  return next_realloc(p, n);
}

void free(void* p) {
  if (!p || fromBootstrap(p)) return;
  resolve();
  count(2);
  next_free(p);
}

int posix_memalign(void** out, size_t align, size_t n) {
  resolve();
  count(0);
  return next_posix_memalign(out, align, n);
}

void* aligned_alloc(size_t align, size_t n) {
  resolve();
  count(0);
  return next_aligned_alloc(align, n);
}

void* memalign(size_t align, size_t n) {
  resolve();
  count(0);
  return next_memalign(align, n);
}

// C++ operators by their mangled names, so this stays a C file. They go to
// the counted malloc and free, which keeps new and delete paired whatever
// allocator sits below.
static void* newOrDie(size_t n) {
  void* p = malloc(n ? n : 1);
  if (!p) abort();
  return p;
}

static void* newAligned(size_t n, size_t align) {
  void* p = NULL;
  if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, n ? n : 1) != 0) abort();
  return p;
}

void* _Znwm(size_t n) {
  return newOrDie(n);
}
void* _Znam(size_t n) {
  return newOrDie(n);
}
void* _ZnwmRKSt9nothrow_t(size_t n, const void* t) {
  return (void)t, malloc(n ? n : 1);
}
void* _ZnamRKSt9nothrow_t(size_t n, const void* t) {
  return (void)t, malloc(n ? n : 1);
}
void* _ZnwmSt11align_val_t(size_t n, size_t a) {
  return newAligned(n, a);
}
void* _ZnamSt11align_val_t(size_t n, size_t a) {
  return newAligned(n, a);
}
void _ZdlPv(void* p) {
  free(p);
}
void _ZdaPv(void* p) {
  free(p);
}
void _ZdlPvm(void* p, size_t n) {
  (void)n, free(p);
}
void _ZdaPvm(void* p, size_t n) {
  (void)n, free(p);
}
void _ZdlPvSt11align_val_t(void* p, size_t a) {
  (void)a, free(p);
}
void _ZdaPvSt11align_val_t(void* p, size_t a) {
  (void)a, free(p);
}
void _ZdlPvmSt11align_val_t(void* p, size_t n, size_t a) {
  (void)n, (void)a, free(p);
}
void _ZdaPvmSt11align_val_t(void* p, size_t n, size_t a) {
  (void)n, (void)a, free(p);
}
void _ZdlPvRKSt9nothrow_t(void* p, const void* t) {
  (void)t, free(p);
}
void _ZdaPvRKSt9nothrow_t(void* p, const void* t) {
  (void)t, free(p);
}
