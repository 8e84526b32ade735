/*
 * Replaces the global operator new and delete so that each call adds to a counter of the calling
 * thread. An AllocationCounter stores both counters when built and later reports the difference,
 * so scopes can nest. Direct malloc and free calls are not counted, and a free counts on the
 * thread that makes it, not the one that allocated.
 */
#include "alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t g_allocations = 0;
thread_local std::size_t g_frees = 0;

void* counted_alloc(std::size_t size, std::size_t align) {
  ++g_allocations;
  // malloc(0) may return null, which would pass for a failure here, while operator new must return
  // a real pointer.
  if (size == 0) size = 1;
  // aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes at 64 become
  // 128. Memory from either branch can go to std::free, so one counted_free serves every delete.
  void* p = align > alignof(std::max_align_t)
                ? std::aligned_alloc(align, (size + align - 1) / align * align)
                : std::malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}
void counted_free(void* p) {
  if (!p) return;
  ++g_frees;
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n, 0); }
void* operator new[](std::size_t n) { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try { return counted_alloc(n, 0); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try { return counted_alloc(n, 0); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace morva::test {

AllocationCounter::AllocationCounter()
    : start_allocations_(g_allocations), start_frees_(g_frees) {}
AllocationCounter::~AllocationCounter() = default;
// Call it on the thread that built the counter, since g_allocations is the caller's own.
std::size_t AllocationCounter::allocations() const { return g_allocations - start_allocations_; }
std::size_t AllocationCounter::frees() const { return g_frees - start_frees_; }
std::size_t thread_allocations() { return g_allocations; }
std::size_t thread_frees() { return g_frees; }
const volatile std::size_t* thread_allocation_counter() { return &g_allocations; }

}  // namespace morva::test
