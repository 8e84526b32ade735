// Huge pages for large buffers that are filled at once. A fresh buffer takes a page fault for
// every page its first writer touches; in 4 KiB pages a buffer of a hundred MiB is some 35,000
// faults, which on a virtual machine can cost more than the copy that fills it.
//
// Thread-safe: yes. Realtime-safe: no (a system call).
#pragma once

#include <cstddef>

namespace morva::shell {

inline constexpr std::size_t kHugePageBytes = 2 << 20;

// Asks the kernel to back the whole huge pages inside [data, data + size) with huge pages when
// they are first touched (a range that holds none is left alone, and so are pages already
// touched).
void advise_huge_pages(const void* data, std::size_t size);

// One block of kHugePageBytes, aligned to its size and mapped on its own (null when no memory is
// left): freed with free_huge_block, its page goes straight back to the system, whatever the
// allocator would keep, and the next fresh page the process takes can be made from it.
void* map_huge_block();
void free_huge_block(void* block);

}  // namespace morva::shell
