/*
 * Tallies overflows in process-wide atomic counters, which threads bump without a lock. A reader
 * copies them into a plain array, and that copy can be formatted as one line of name=count pairs.
 */
#include "audio/overflow.h"

#include <atomic>

#include "audio/debug_log.h"

namespace morva::audio {

namespace {

std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Overflow::kCount)> g_counts{};

}  // namespace

void count_overflow(Overflow what) {
  g_counts[static_cast<std::size_t>(what)].fetch_add(1, std::memory_order_relaxed);
}

OverflowCounts overflow_counts() {
  OverflowCounts out{};
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = g_counts[k].load(std::memory_order_relaxed);
  // The debug log counts its own dropped lines, so they join this slot only in the copy.
  out[static_cast<std::size_t>(Overflow::DebugLines)] += dropped_debug_lines();
  return out;
}

std::string describe_overflows(const OverflowCounts& c) {
  auto at = [&](Overflow o) { return std::to_string(c[static_cast<std::size_t>(o)]); };
  return "events=" + at(Overflow::SourceEndedEvents) + " due_ops=" + at(Overflow::DueOps) +
         " retired=" + at(Overflow::Retired) + " snapshot_shapes=" + at(Overflow::SnapshotShapes) +
         " debug_lines=" + at(Overflow::DebugLines);
}

}  // namespace morva::audio
