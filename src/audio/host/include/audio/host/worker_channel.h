// The audio worker's requests and the channel that carries them: many senders, one receiver,
// unbounded, in send order. A request carries the command, the page's sequence number, whether it
// bypasses the ordering, and the sending end of its own one-message reply channel.
//
// Header-only so that the managed state can hold a sender without linking the engine.
// Thread-safe: yes (every method). Realtime-safe: no.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/engine_state.h"
#include "audio/graph_spec.h"
#include "audio/timed_op.h"
#include "morva/shell/invocation.h"
#include "morva/shell/result.h"
#include "oneshot.h"

namespace morva::audio::host {

struct StartCommand {};
struct ApplyCommand {
  WireGraphSpec spec;
};
// SetPlaying, Seek, SeekRelative, AlignPhase, AlignGrid, SeekAtBeat, SetLoop, SetParam and
// SetGrid: the render operation of the same name with its time.
struct TimedCommand {
  When when;
  RenderOp op;
};
struct ResumeCommand {};
struct CloseCommand {};
struct UploadPcmCommand {
  std::string buffer_id;
  std::optional<std::string> path;
  double sample_rate = 0;
  std::uint64_t channels = 0;
  shell::BytesPieces body;  // planar little-endian float32, in the pieces it arrived in
};
struct PrimeCommand {
  std::string path;
};
struct SetBufferSizeCommand {
  std::optional<std::uint32_t> frames;
};
struct LatencyCommand {};

using WorkerCommand = std::variant<StartCommand, ApplyCommand, TimedCommand, ResumeCommand, CloseCommand,
                                   UploadPcmCommand, PrimeCommand, SetBufferSizeCommand, LatencyCommand>;

// The worker's answers, one record per kind of command; the commands turn them into the
// page's JSON in one place (worker_replies.h).
struct Done {};  // the command's reply is null
struct StartInfo {
  double clock = 0;
  std::uint32_t sample_rate = 0;
};
struct ApplyResult {
  std::vector<std::string> failed_buffers;
  std::vector<std::string> warm_buffers;
};
struct LatencyInfo {
  std::optional<std::uint32_t> buffer_frames;
  std::optional<double> buffer_ms;
  std::optional<double> sample_rate;
  std::optional<std::uint32_t> range_min, range_max;
  std::optional<double> device_latency_ms;
};
using WorkerValue = std::variant<Done, StartInfo, ApplyResult, LatencyInfo>;

// The worker's one answer: a typed value or an error text.
using WorkerReply = shell::Result<WorkerValue>;

struct WorkerRequest {
  OneShotSender<WorkerReply> reply;
  WorkerCommand command;
  std::uint64_t seq = 0;
  bool out_of_band = false;
};

namespace detail {
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<WorkerRequest> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool worker_ended = false;
  // Waits the worker has begun for a missing number (tests step the clock after one begins).
  std::uint64_t bounded_waits = 0;
};
}  // namespace detail

// A sending end. Copies count as senders; when the last one goes the channel closes.
class WorkerSender {
 public:
  explicit WorkerSender(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) { add(); }
  WorkerSender(const WorkerSender& o) : core_(o.core_) { add(); }
  WorkerSender& operator=(const WorkerSender& o) {
    if (this != &o) {
      release();
      core_ = o.core_;
      add();
    }
    return *this;
  }
  ~WorkerSender() { release(); }

  // False when the receiving end is gone (the request is dropped with its reply channel).
  bool send(WorkerRequest request) const {
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(request));
    }
    core_->cv.notify_all();
    return true;
  }
  const std::shared_ptr<detail::ChannelCore>& core() const { return core_; }

 private:
  void add() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void release() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      --core_->senders;
    }
    core_->cv.notify_all();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore> core_;
};

}  // namespace morva::audio::host
