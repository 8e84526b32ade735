/*
 * Runs the audio engine on a thread of its own and feeds it commands in the page's order.
 * ensure_worker starts the thread on first use, and the two request functions put commands on its
 * channel. serve_requests moves them through RequestOrder, executes those that are due and answers
 * each on its own reply channel. When no sender is left and the queue is empty, worker_loop drops
 * its engine and sets worker_ended, which wait_worker_ended waits for.
 */
#include "audio/host/worker.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <pthread.h>

#include "audio/debug_log.h"
#include "audio/host/engine.h"
#include "audio/host/execute.h"
#include "audio/host/pcm_jobs.h"
#include "audio/host/telemetry.h"
#include "audio/retire.h"

namespace morva::audio::host {

// Does not advance the number: executed must follow, or the next call looks for the same one
// again.
std::optional<WorkerRequest> RequestOrder::take_due() {
  if (!next_seq_) return std::nullopt;
  auto it = held_.find(*next_seq_);
  if (it == held_.end()) return std::nullopt;
  WorkerRequest r = std::move(it->second);
  held_.erase(it);
  return r;
}

void RequestOrder::executed(std::uint64_t seq, bool was_close) {
  // After a close the next accepted request sets the starting number, whatever it is; otherwise
  // running 7 makes 8 due.
  if (was_close) next_seq_.reset();
  else next_seq_ = seq + 1;
}

void RequestOrder::skip_missing() {
  // Waiting for 4 with only 6 held, this makes 6 due. Should 4 turn up after that, accept sees a
  // lower number and starts a new order from it.
  if (!held_.empty()) next_seq_ = held_.begin()->first;
}

// The first request fixes where counting starts. If 7 is due, 9 is held and 2 arrives, 9 is
// dropped and 2 becomes due.
void RequestOrder::accept(WorkerRequest request) {
  const std::uint64_t s = request.seq;
  if (!next_seq_) {
    next_seq_ = s;
  } else if (s < *next_seq_) {
    held_.clear();  // a new order: what was held for the old one is dropped unanswered
    next_seq_ = s;
  }
  held_.insert_or_assign(s, std::move(request));  // a duplicate replaces (and drops) the earlier one
}

namespace {

enum class Received { Request, Timeout, Closed };

Received receive(detail::ChannelCore& ch, const MonotonicSource& clock, bool bounded, WorkerRequest& out) {
  std::unique_lock lock(ch.mutex);
  auto ready = [&] { return !ch.queue.empty() || ch.senders == 0; };
  if (bounded) {
    const std::uint64_t deadline = clock.now_ns() + kOrderWaitNs;
    // Counted after the deadline is fixed and under the mutex, so whoever sees the new count knows
    // the deadline came from the earlier clock reading.
    ++ch.bounded_waits;
    ch.cv.notify_all();
    if (!wait_until(clock, ch.cv, lock, deadline, ready)) return Received::Timeout;
  } else {
    ch.cv.wait(lock, ready);
  }
  // An empty queue here means that no sender is left; requests still queued are handed out before
  // Closed is reported.
  if (ch.queue.empty()) return Received::Closed;
  out = std::move(ch.queue.front());
  ch.queue.pop_front();
  return Received::Request;
}

}  // namespace

void serve_requests(const std::shared_ptr<detail::ChannelCore>& channel, const MonotonicSource& clock,
                    const WorkerHandlers& handlers) {
  RequestOrder order;
  for (;;) {
    // One arrival can release several: with 4 and 5 held, receiving 3 runs all three before the
    // next receive.
    while (auto due = order.take_due()) {
      // Read before execute, which gets the command by mutable reference.
      const bool was_close = std::holds_alternative<CloseCommand>(due->command);
      WorkerReply reply = handlers.execute(due->command);
      due->reply.send(std::move(reply));
      order.executed(due->seq, was_close);
    }
    WorkerRequest request;
    const Received got = receive(*channel, clock, order.missing(), request);
    if (got == Received::Closed) break;
    if (got == Received::Timeout) {
      order.skip_missing();
      continue;
    }
    // Handled on receipt, without touching the order or looking at seq; only a prime may skip the
    // line.
    if (request.out_of_band) {
      if (auto* prime = std::get_if<PrimeCommand>(&request.command)) {
        handlers.prime(prime->path);
        request.reply.send(WorkerValue{Done{}});
      } else {
        request.reply.send(shell::err("ordered command sent out-of-band"));
      }
      continue;
    }
    order.accept(std::move(request));
  }
  order.clear();
  std::lock_guard lock(channel->mutex);
  // Set under the mutex that send takes, so no request can slip in after the queue is cleared.
  channel->receiver_alive = false;
  channel->queue.clear();
}

void worker_loop(std::shared_ptr<detail::ChannelCore> channel, std::shared_ptr<shell::EventEmitter> events,
                 std::shared_ptr<const HostEnvironment> environment) {
  start_debug_printer();
  start_retire_thread();
  HostEnvironment env = environment ? *environment : system_environment();
  // Copied out first, because env is moved into the engine on the next line.
  const bool telemetry = env.telemetry_thread;
  auto engine = std::make_shared<AudioEngine>(std::move(env));
  if (telemetry) {
    // The weak pointer lets the engine end while the telemetry thread sleeps.
    std::weak_ptr<AudioEngine> weak = engine;
    try {
      std::thread([weak, events] {
        name_this_thread("morva-telemetry");
        telemetry_loop(weak, events);
      }).detach();
    } catch (const std::system_error&) {
      // The engine runs without telemetry.
    }
  }
  WorkerHandlers handlers{
      [&](WorkerCommand& c) { return dispatch_command(engine, c); },
      [&](const std::string& path) { spawn_prime_thread(engine, path); },
  };
  serve_requests(channel, engine->clock(), handlers);
  // Released before worker_ended is set, so a waiter that sees the flag knows this thread no
  // longer holds the engine.
  engine.reset();
  {
    std::lock_guard lock(channel->mutex);
    channel->worker_ended = true;
  }
  channel->cv.notify_all();
}

shell::Result<WorkerSender> ensure_worker(AudioHostState& state, shell::App& app) {
  // Held across the check and the start, so two callers cannot both start a worker.
  std::lock_guard lock(state.mutex);
  if (state.worker) return *state.worker;
  auto core = std::make_shared<detail::ChannelCore>();
  // Must exist before the thread starts: with no senders and an empty queue, receive would report
  // Closed and the worker would end at once.
  WorkerSender sender(core);
  try {
    std::thread([core, events = app.event_emitter(), env = state.environment] {
      name_this_thread("morva-audio-worker");
      worker_loop(core, events, env);
    }).detach();
  } catch (const std::system_error& e) {
    // state.worker stays empty, so the next call tries again.
    return shell::err(std::string("spawn audio worker: ") + e.what());
  }
  // This stored copy keeps the channel open between requests.
  state.worker.emplace(sender);
  return sender;
}

void send_worker_request(AudioHostState& state, shell::App& app, std::uint64_t seq, WorkerCommand command,
                         std::function<void(WorkerReply)> done) {
  auto sender = ensure_worker(state, app);
  if (!sender) return done(shell::err(sender.error()));
  auto [tx, rx] = oneshot<WorkerReply>();
  if (!sender->send(WorkerRequest{std::move(tx), std::move(command), seq, false}))
    return done(shell::err("audio worker gone"));
  auto receiver = std::make_shared<OneShotReceiver<WorkerReply>>(std::move(rx));
  app.tasks().spawn_job<std::optional<WorkerReply>>(
      [receiver] { return receiver->recv(); },
      [done](std::optional<std::optional<WorkerReply>> out, std::optional<shell::JobAbort> abort) {
        if (abort) return done(shell::err("audio worker join: " + abort->description));
        // The outer optional is empty when the job gave no result, the inner one when no reply
        // came, as for a request that accept dropped.
        if (!out || !out->has_value()) return done(shell::err("audio worker dropped the response"));
        done(std::move(**out));
      });
}

shell::Result<void> post_worker_request(AudioHostState& state, shell::App& app, std::uint64_t seq,
                                        WorkerCommand command, bool out_of_band) {
  auto sender = ensure_worker(state, app);
  if (!sender) return shell::err(sender.error());
  // Nobody waits for this reply, so the receiving end is dropped at once; success means queued,
  // not executed.
  auto [tx, rx] = oneshot<WorkerReply>();
  { auto dropped = std::move(rx); }
  if (!sender->send(WorkerRequest{std::move(tx), std::move(command), seq, out_of_band}))
    return shell::err("audio worker gone");
  return {};
}

bool wait_worker_ended(const std::shared_ptr<detail::ChannelCore>& channel, double seconds) {
  std::unique_lock lock(channel->mutex);
  // Measures real time, not the engine's clock, and returns false if the worker has not ended by
  // then.
  return channel->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return channel->worker_ended; });
}

}  // namespace morva::audio::host
