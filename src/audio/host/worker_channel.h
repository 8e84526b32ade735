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

#include "audio/graph_spec.h"
#include "audio/render_op.h"
#include "morva/shell/json.h"
#include "morva/shell/result.h"
#include "oneshot.h"

namespace morva::audio::host {

// When a timed command takes effect: absent or now (`now`), or seconds on the engine clock.
struct WhenArg {
  bool now = true;
  double seconds = 0;
};

struct StartCommand {};
struct ApplyCommand {
  WireGraphSpec spec;
};
// SetPlaying, Seek, SeekRelative, AlignPhase, AlignGrid, SeekAtBeat, SetLoop, SetParam and
// SetGrid: the render operation of the same name with its time.
struct TimedCommand {
  WhenArg when;
  RenderOp op;
};
struct ResumeCommand {};
struct CloseCommand {};
struct UploadPcmCommand {
  std::string buffer_id;
  std::optional<std::string> path;
  double sample_rate = 0;
  std::uint64_t channels = 0;
  std::vector<std::uint8_t> body;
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

// The worker's one answer: a JSON value (a record or null) or an error text.
using WorkerReply = shell::Result<shell::Json>;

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
