// The main render callback's latest telemetry, handed to the telemetry thread without a lock: a
// triple buffer. The writer fills its own slot and publishes it by one atomic exchange with the
// middle slot; the reader takes the middle slot by another when a newer one waits. Neither ever
// waits for the other, and the writer never allocates: a slot that is not yet shaped for the
// live graph (its source ids and deck labels) swaps storage with one of the graph's spares.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "audio/pcm.h"

namespace morva::audio {

struct RenderGraph;

class SnapshotExchange {
 public:
  // The slot the writer fills for this block, shaped for `graph`. Writer only (the main render
  // callback; render_main lets one renderer stream at a time through).
  // Realtime-safe: yes.
  TelemetrySnapshot& slot_for(RenderGraph& graph);
  // Publishes the slot just filled, or that there is no snapshot (no live graph). Writer only.
  // Realtime-safe: yes.
  void publish(bool present);

  // The latest published snapshot into `out`; false when there is none (or it predates the last
  // invalidate). Reader only (the telemetry thread; tests). Realtime-safe: no (copies).
  bool read(TelemetrySnapshot& out);
  // The latest published snapshot as the reader holds it, without copying; null when none. Reader only.
  const TelemetrySnapshot* latest();
  // What was published before now is no longer shown (the engine closed). Any thread.
  void invalidate() { epoch_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  struct Slot {
    TelemetrySnapshot value;
    bool present = false;
    std::uint64_t shape = 0;  // the generation of the graph the value is shaped for
    std::uint64_t epoch = 0;
  };
  static constexpr std::uint8_t kIndex = 3, kFresh = 4;

  std::array<Slot, 3> slots_;
  std::uint8_t back_ = 0;   // writer only
  std::uint8_t front_ = 1;  // reader only
  std::atomic<std::uint8_t> middle_{2};  // index, plus kFresh while the reader has not taken it
  std::atomic<std::uint64_t> epoch_{0};
};

}  // namespace morva::audio
