// malloc, calloc, realloc, free and the aligned forms, replaced for the whole
// program: each forwards to glibc's allocator (__libc_*) and keeps two counters.
// The benchmark is single-threaded, the counters are plain.
#include "alloc_meter.h"

#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {
uint64_t g_allocations = 0;
int64_t g_liveBytes = 0;

void* Counted(void* p) {
  if (p != nullptr) {
    ++g_allocations;
    g_liveBytes += static_cast<int64_t>(malloc_usable_size(p));
  }
  return p;
}
void Uncount(void* p) {
  if (p != nullptr) g_liveBytes -= static_cast<int64_t>(malloc_usable_size(p));
}
}  // namespace

AllocSnapshot AllocMeterNow() { return AllocSnapshot{g_allocations, g_liveBytes}; }

extern "C" {
void* malloc(size_t n) { return Counted(__libc_malloc(n)); }
void* calloc(size_t n, size_t m) { return Counted(__libc_calloc(n, m)); }
void free(void* p) {
  Uncount(p);
  __libc_free(p);
}
void* realloc(void* p, size_t n) {
  if (p == nullptr) return malloc(n);
  if (n == 0) {
    free(p);
    return nullptr;
  }
  const int64_t old = static_cast<int64_t>(malloc_usable_size(p));
  void* q = __libc_realloc(p, n);
  if (q == nullptr) return nullptr;
  g_liveBytes += static_cast<int64_t>(malloc_usable_size(q)) - old;
  ++g_allocations;
  return q;
}
void* memalign(size_t a, size_t n) { return Counted(__libc_memalign(a, n)); }
void* aligned_alloc(size_t a, size_t n) { return Counted(__libc_memalign(a, n)); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = Counted(__libc_memalign(a, n));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}
