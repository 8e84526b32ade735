// What the real-time threads could not fit in the room reserved for them. Each place that would
// otherwise allocate, free or grow on an audio thread counts an overflow here instead; the
// telemetry thread reports changed counts as "[morva:dbg]" lines, and the tests expect zero.
//
// count_overflow(): Thread-safe: yes. Realtime-safe: yes (one relaxed atomic add).
// The rest:         Thread-safe: yes. Realtime-safe: no.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace morva::audio {

enum class Overflow : std::size_t {
  SourceEndedEvents,  // more source-ended events waiting than the event list holds
  DueOps,             // more timed operations due in one block than reserved (the rest wait a block)
  Retired,            // the freeing thread's queue was full (the object was freed in place)
  SnapshotShapes,     // a snapshot slot found no shaped spare left in the live graph
  DebugLines,         // debug lines dropped because their queue was full
  kCount,
};

void count_overflow(Overflow what);

using OverflowCounts = std::array<std::uint64_t, static_cast<std::size_t>(Overflow::kCount)>;

// Every count since the process started (debug lines included).
OverflowCounts overflow_counts();
// "events=0 due_ops=0 retired=0 snapshot_shapes=0 debug_lines=0"
std::string describe_overflows(const OverflowCounts& counts);

}  // namespace morva::audio
