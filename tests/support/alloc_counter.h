// Counts heap allocations and frees made on the calling thread while a scope is open, so a test
// can prove that a real-time path allocates nothing:
//
//   morva::test::AllocationCounter counter;
//   stream.process(reader, out);
//   EXPECT_EQ(counter.allocations(), 0u);
//
// Linking morva_test_support replaces the global operator new/delete with counting versions.
// Counting is per thread, so work that other threads do at the same time does not disturb it.
#pragma once

#include <cstddef>

namespace morva::test {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  std::size_t allocations() const;
  std::size_t frees() const;

 private:
  std::size_t start_allocations_;
  std::size_t start_frees_;
};

// Counters of the calling thread since it started.
std::size_t thread_allocations();
std::size_t thread_frees();
// The calling thread's allocation counter, for reading it from another thread while this one lives
// (a thread made by a library, watched from the test).
const volatile std::size_t* thread_allocation_counter();

}  // namespace morva::test
