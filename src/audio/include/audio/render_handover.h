// What the worker side hands to the main render callback without a lock the callback could wait
// on: prepared messages through a single-producer/single-consumer queue, and the next render
// graph through an atomic swap of the pending slot.
//
// Producers (the worker, the decode and resample jobs) hold the worker lock while they push or
// publish, so the queue has one producer at a time; the main render callback is the consumer.
// A graph is stamped with the number of messages pushed before it was published: the callback
// applies the messages before that number to the graph it replaces and the rest to the new one,
// and a source's audio installed by a message the new graph's build did not see moves over to it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <sonalith/vocoder.h>

#include "audio/pcm.h"
#include "audio/render_graph.h"
#include "audio/timed_op.h"

namespace morva::audio {

// Decoded audio for the sources that wait for it: those whose buffer key (a path) or buffer id
// (an upload) is `key`. The worker makes one spare vocoder for each source of the graph it handed
// over that may take the audio, so installing allocates nothing; what the sources let go of
// leaves with the message to the freeing thread.
struct InstallPcm {
  enum class Match { BufferKey, BufferId };
  Match match = Match::BufferKey;
  std::string key;
  std::shared_ptr<const DecodedPcm> pcm;
  std::vector<std::unique_ptr<sonalith::StereoPeakLockStream>> spares;
  std::vector<std::unique_ptr<sonalith::StereoPeakLockStream>> released;
};
// One timed operation for the schedule.
struct ScheduleEntry {
  std::unique_ptr<ScheduledOp> entry;
};
// The engine closed: the live graph and the schedule go.
struct CloseRender {};

using RenderMessage = std::variant<InstallPcm, ScheduleEntry, CloseRender>;

class RenderHandover {
 public:
  static constexpr std::size_t kQueueSlots = 1024;

  RenderHandover() = default;
  ~RenderHandover();
  RenderHandover(const RenderHandover&) = delete;
  RenderHandover& operator=(const RenderHandover&) = delete;

  // Producer side, worker lock held. Realtime-safe: no.
  // Queues a message; when the queue is full it waits in a backlog that the next push, publish or
  // flush moves on, in order.
  void push(RenderMessage message);
  void flush_backlog();
  // Publishes the next graph; returns the one it replaces if the render thread had not taken it.
  std::unique_ptr<RenderGraph> publish(std::unique_ptr<RenderGraph> graph);
  // Takes the pending graph back (the engine closed).
  std::unique_ptr<RenderGraph> withdraw();
  // The pending graph, for tests that look at what an apply stored before any block runs.
  RenderGraph* peek_pending() const { return pending_.load(std::memory_order_acquire); }

  // Consumer side: the main render callback. Realtime-safe: yes.
  RenderGraph* take_pending() { return pending_.exchange(nullptr, std::memory_order_acq_rel); }
  // The oldest message not yet popped, or none.
  RenderMessage* front();
  // Drops the front message; the caller hands it to the freeing thread.
  std::unique_ptr<RenderMessage> pop();

 private:
  bool try_push(std::unique_ptr<RenderMessage>& message);

  std::array<RenderMessage*, kQueueSlots> slots_{};
  alignas(64) std::atomic<std::uint64_t> head_{0};  // consumer writes
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // producer writes
  std::atomic<RenderGraph*> pending_{nullptr};
  // Producer only.
  std::deque<std::unique_ptr<RenderMessage>> backlog_;
  std::uint64_t pushed_ = 0;
};

}  // namespace morva::audio
