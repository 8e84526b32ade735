#include "morva/shell/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace morva::shell {

void advise_huge_pages(const void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = kHugePageBytes;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (begin + size) & ~(kHuge - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace morva::shell
