/*
 * Asks Linux for transparent huge pages, either as a hint on an existing buffer or as one aligned
 * block that must be given back through free_huge_block. The hints' results are ignored, so the
 * memory works in ordinary pages too.
 */
#include "morva/shell/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace morva::shell {

void advise_huge_pages(const void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = kHugePageBytes;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Rounds inward, so neighbouring memory is not advised: with 2 MiB pages, a buffer from 1 to 5
  // MiB yields only 2 to 4 MiB.
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (begin + size) & ~(kHuge - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void* map_huge_block() {
  // Twice the size, so that an aligned block lies inside; the rest is unmapped again.
  void* p = mmap(nullptr, 2 * kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t block = (at + kHugePageBytes - 1) & ~(std::uintptr_t{kHugePageBytes} - 1);
  if (block > at) munmap(p, block - at);
  if (const std::uintptr_t end = at + 2 * kHugePageBytes; end > block + kHugePageBytes)
    munmap(reinterpret_cast<void*>(block + kHugePageBytes), end - block - kHugePageBytes);
  madvise(reinterpret_cast<void*>(block), kHugePageBytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(block);
}

void free_huge_block(void* block) { munmap(block, kHugePageBytes); }

}  // namespace morva::shell
