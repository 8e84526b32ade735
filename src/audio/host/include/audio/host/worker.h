// The audio worker: the one thread that executes engine requests, in the order of the page's
// sequence numbers. Requests that arrive ahead of a missing number wait in a reorder buffer; the
// worker waits at most 50 ms (counted afresh with every wait) for the missing number, then skips
// it. A number below the expected one starts a new order and drops what was held; after a Close
// the next request sets the expected number afresh. Only Prime travels out of band.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "audio/engine_clock.h"
#include "audio/host/worker_channel.h"
#include "audio/host/host_state.h"
#include "morva/shell/app.h"

namespace morva::audio::host {

constexpr std::uint64_t kOrderWaitNs = 50'000'000;

// The worker's ordering state. Thread-safe: no (the worker thread only).
class RequestOrder {
 public:
  // The request due now (the expected number is held), removed from the buffer.
  std::optional<WorkerRequest> take_due();
  // After executing request `seq`: the next number, or none after a Close.
  void executed(std::uint64_t seq, bool was_close);
  // A number is missing: requests are held but the expected one is not among them.
  bool missing() const { return next_seq_.has_value() && !held_.empty(); }
  // The 50 ms passed: jump to the smallest held number.
  void skip_missing();
  // An ordered request arrived.
  void accept(WorkerRequest request);
  // Drops everything held (unanswered).
  void clear() { held_.clear(); }

  std::size_t held() const { return held_.size(); }

 private:
  std::optional<std::uint64_t> next_seq_;
  std::map<std::uint64_t, WorkerRequest> held_;
};

// What the loop calls: executes one ordered command, and hands an out-of-band prime's path on.
struct WorkerHandlers {
  std::function<WorkerReply(WorkerCommand&)> execute;
  std::function<void(const std::string& path)> prime;
};

// Serves the channel until every sender is gone. Thread-safe: the worker thread only.
void serve_requests(const std::shared_ptr<detail::ChannelCore>& channel, const MonotonicSource& clock,
                    const WorkerHandlers& handlers);

// The body of "morva-audio-worker": creates the engine, starts telemetry, serves requests. The
// engine's threads may outlive the application: they send events through `events`, never the App.
void worker_loop(std::shared_ptr<detail::ChannelCore> channel, std::shared_ptr<shell::EventEmitter> events,
                 std::shared_ptr<const HostEnvironment> environment);

// The sender of the running worker, starting it first when there is none.
shell::Result<WorkerSender> ensure_worker(AudioHostState& state, shell::App& app);

// Sends an ordered request and awaits the reply on the blocking pool; `done` gets the outcome
// (the reply's value or one of the fixed errors). Returns at once.
void send_worker_request(AudioHostState& state, shell::App& app, std::uint64_t seq, WorkerCommand command,
                         std::function<void(WorkerReply)> done);

// Posts a request whose answer nobody reads (uploads in order, primes out of band).
shell::Result<void> post_worker_request(AudioHostState& state, shell::App& app, std::uint64_t seq,
                                        WorkerCommand command, bool out_of_band);

// Test hook: waits (real time) until the worker of this channel has ended; false on timeout.
bool wait_worker_ended(const std::shared_ptr<detail::ChannelCore>& channel, double seconds);

}  // namespace morva::audio::host
