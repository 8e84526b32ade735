/*
 * Hands messages and graphs from a writer thread to the render callback without locks. Messages
 * pass through a fixed ring, overflowing into a writer-side backlog; a graph sits in one atomic
 * slot, where a newer one displaces it. Sequence counts tie the two paths together.
 */
#include "audio/render_handover.h"

#include <utility>

namespace morva::audio {

RenderHandover::~RenderHandover() {
  delete pending_.exchange(nullptr);
  while (pop()) {
  }
}

bool RenderHandover::try_push(std::unique_ptr<RenderMessage>& message) {
  const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  // Counters only grow, so tail 9 minus head 5 means four messages queued.
  if (tail - head_.load(std::memory_order_acquire) == kQueueSlots) return false;
  slots_[tail % kQueueSlots] = message.release();
  tail_.store(tail + 1, std::memory_order_release);
  return true;
}

void RenderHandover::flush_backlog() {
  while (!backlog_.empty() && try_push(backlog_.front())) backlog_.pop_front();
}

void RenderHandover::push(RenderMessage message) {
  auto owned = std::make_unique<RenderMessage>(std::move(message));
  ++pushed_;
  flush_backlog();
  // A message must not overtake older ones still in the backlog.
  if (!backlog_.empty() || !try_push(owned)) backlog_.push_back(std::move(owned));
}

std::unique_ptr<RenderGraph> RenderHandover::publish(std::unique_ptr<RenderGraph> graph) {
  flush_backlog();
  // Stamped before the exchange, after which the reader may own the graph. With 3 pushed, backlog
  // included, it takes over once 3 are consumed.
  graph->handover_seq = pushed_;
  return std::unique_ptr<RenderGraph>(pending_.exchange(graph.release(), std::memory_order_acq_rel));
}

std::unique_ptr<RenderGraph> RenderHandover::withdraw() {
  return std::unique_ptr<RenderGraph>(pending_.exchange(nullptr, std::memory_order_acq_rel));
}

RenderMessage* RenderHandover::front() {
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return nullptr;
  return slots_[head % kQueueSlots];
}

std::unique_ptr<RenderMessage> RenderHandover::pop() {
  RenderMessage* m = front();
  if (!m) return nullptr;
  // Release order lets the writer reuse the slot only after its pointer was read.
  head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  return std::unique_ptr<RenderMessage>(m);
}

}  // namespace morva::audio
