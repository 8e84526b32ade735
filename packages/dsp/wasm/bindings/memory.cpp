// Linear-memory blocks for the page-side loader (channel chunks in, results out).
#include <cstdint>
#include <cstdlib>

extern "C" {

// A block of `bytes`, or 0 when the memory cannot grow that far.
void* sonalith_alloc(std::uint32_t bytes) { return std::malloc(bytes); }
void sonalith_free(void* block) { std::free(block); }

}
