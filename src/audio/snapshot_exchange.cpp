#include "audio/snapshot_exchange.h"

#include <utility>

#include "audio/overflow.h"
#include "audio/render_graph.h"

namespace morva::audio {

TelemetrySnapshot& SnapshotExchange::slot_for(RenderGraph& graph) {
  Slot& slot = slots_[back_];
  if (slot.shape != graph.generation) {
    // Each of the three slots takes one spare at most once per graph; the old storage stays with
    // the graph and is freed with it, off the audio thread.
    if (graph.snapshot_spares_used < graph.snapshot_spares.size()) {
      std::swap(slot.value, graph.snapshot_spares[graph.snapshot_spares_used++]);
      slot.shape = graph.generation;
    } else {
      count_overflow(Overflow::SnapshotShapes);
    }
  }
  return slot.value;
}

void SnapshotExchange::publish(bool present) {
  Slot& slot = slots_[back_];
  slot.present = present;
  slot.epoch = epoch_.load(std::memory_order_acquire);
  back_ = middle_.exchange(static_cast<std::uint8_t>(back_ | kFresh), std::memory_order_acq_rel) & kIndex;
}

const TelemetrySnapshot* SnapshotExchange::latest() {
  if (middle_.load(std::memory_order_acquire) & kFresh)
    front_ = middle_.exchange(front_, std::memory_order_acq_rel) & kIndex;
  const Slot& slot = slots_[front_];
  if (!slot.present || slot.epoch != epoch_.load(std::memory_order_acquire)) return nullptr;
  return &slot.value;
}

bool SnapshotExchange::read(TelemetrySnapshot& out) {
  const TelemetrySnapshot* s = latest();
  if (!s) return false;
  out = *s;
  return true;
}

}  // namespace morva::audio
