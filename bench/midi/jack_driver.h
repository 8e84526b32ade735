// The driver of the MIDI round-trip benchmarks: JACK ports that send message k at frame
// k * rate / 1000 through "driver:out" and stamp, in the process callback, every message that
// comes back on the return port. What a message looks like is the caller's (`encode`); after a run
// the arrivals are matched in order to the messages they answer.
//
// Two shapes of peer (`Peer`):
// - `Peer::OneClient`: both ports on one client "driver" ("driver:out", "driver:in"), as a software
//   peer that plays and listens in one client. An echo that also reads and writes through one
//   client closes a cycle with it (driver -> echo -> driver), which JACK breaks by running one of
//   the two ahead of the other: one direction waits a cycle more than the ports alone ask.
// - `Peer::Device`: the sending and the returning port on clients of their own ("driver:out",
//   "driver-return:in"), as a device's capture and playback ends are (the server's driver reads one
//   at the start of a cycle and writes the other at its end): no cycle, each hop takes the cycles
//   its own clients take.
#pragma once

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace morva::bench {

constexpr int kSeconds = 10;
constexpr int kPerSecond = 1000;
constexpr int kMessages = kSeconds * kPerSecond;

using Message = std::array<std::uint8_t, 3>;
using Encode = Message (*)(int k);

enum class Peer { OneClient, Device };

struct Driver {
  jack_client_t* client = nullptr;  // sends through `out`; with `Peer::OneClient` also reads `in`
  jack_client_t* returns = nullptr;  // `Peer::Device` only: the client of `in`
  jack_port_t* out = nullptr;
  jack_port_t* in = nullptr;
  jack_nframes_t rate = 48000;
  Encode encode = nullptr;
  // Written by the process callback while running, read after the run.
  std::vector<jack_nframes_t> sent = std::vector<jack_nframes_t>(kMessages, 0);
  std::vector<jack_nframes_t> arrived_at = std::vector<jack_nframes_t>(2 * kMessages, 0);
  std::vector<Message> arrived = std::vector<Message>(2 * kMessages);
  std::atomic<int> arrivals{0};
  std::atomic<std::uint32_t> heard{0};  // every message that came back, running or not
  std::atomic<int> next{0};
  std::atomic<bool> running{false};
  // Cycles the server reports some client of the graph missed while running: a client that misses
  // one leaves the buffers of its output ports as they were, so a reader sees their events twice or
  // a writer's events of a cycle are never read. Such losses are the server's, not a peer's.
  std::atomic<int> xruns{0};
  jack_nframes_t start = 0;

  // The name an echo sends its answers to.
  const char* return_port() const { return returns ? "driver-return:in" : "driver:in"; }

  // Process callbacks (the server's threads): a `Peer::OneClient` driver stamps and sends in one;
  // a `Peer::Device` driver's two clients run `stamp` and `send` each on their own.
  static int process(jack_nframes_t n, void* arg) {
    stamp(n, arg);
    return send(n, arg);
  }

  static int stamp(jack_nframes_t n, void* arg) {
    auto* d = static_cast<Driver*>(arg);
    const jack_nframes_t now = jack_last_frame_time(d->returns ? d->returns : d->client);
    const bool running = d->running.load();
    void* ib = jack_port_get_buffer(d->in, n);
    for (std::uint32_t i = 0, c = jack_midi_get_event_count(ib); i < c; ++i) {
      jack_midi_event_t ev;
      if (jack_midi_event_get(&ev, ib, i) != 0 || ev.size != 3) continue;
      d->heard.fetch_add(1, std::memory_order_relaxed);
      if (!running) continue;
      const int a = d->arrivals.load();
      if (a >= static_cast<int>(d->arrived.size())) continue;
      d->arrived[a] = {ev.buffer[0], ev.buffer[1], ev.buffer[2]};
      d->arrived_at[a] = now + ev.time;
      d->arrivals.store(a + 1);
    }
    return 0;
  }

  static int send(jack_nframes_t n, void* arg) {
    auto* d = static_cast<Driver*>(arg);
    const jack_nframes_t now = jack_last_frame_time(d->client);
    const bool running = d->running.load();
    void* ob = jack_port_get_buffer(d->out, n);
    jack_midi_clear_buffer(ob);
    if (!running) return 0;
    if (d->start == 0) d->start = now;
    for (;;) {
      const int k = d->next.load();
      if (k >= kMessages) break;
      const jack_nframes_t at = d->start + static_cast<jack_nframes_t>(std::uint64_t(k) * d->rate / kPerSecond);
      if (at >= now + n) break;
      const jack_nframes_t offset = at > now ? at - now : 0;
      jack_midi_data_t* p = jack_midi_event_reserve(ob, offset, 3);
      if (!p) break;
      const Message m = d->encode(k);
      std::copy(m.begin(), m.end(), p);
      d->sent[k] = now + offset;
      d->next.store(k + 1);
    }
    return 0;
  }

  bool open(Peer peer = Peer::OneClient) {
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    client = jack_client_open("driver", JackNoStartServer, nullptr);
    if (!client) return false;
    rate = jack_get_sample_rate(client);
    out = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (peer == Peer::Device) {
      returns = jack_client_open("driver-return", JackNoStartServer, nullptr);
      if (!returns) return false;
      in = jack_port_register(returns, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
      jack_set_process_callback(client, send, this);
      jack_set_process_callback(returns, stamp, this);
    } else {
      in = jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
      jack_set_process_callback(client, process, this);
    }
    jack_set_xrun_callback(
        client,
        [](void* arg) {
          auto* d = static_cast<Driver*>(arg);
          if (d->running.load()) d->xruns.fetch_add(1);
          return 0;
        },
        this);
    return jack_activate(client) == 0 && (!returns || jack_activate(returns) == 0);
  }
  ~Driver() {
    if (returns) jack_client_close(returns);
    if (client) jack_client_close(client);
  }
};

// A stall: a run of late answers (kStallMs or later, less than 100 ms apart), told with the time
// of its first message on CLOCK_MONOTONIC, so it can be found in a trace of the same run.
constexpr double kStallMs = 30;
struct Stall {
  double at_s = 0;         // the first late message's send, seconds into the run
  double monotonic_s = 0;  // the same on CLOCK_MONOTONIC
  double worst_ms = 0;
  int messages = 0;
};

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  // Answers that came more than one period after their message (which missed the cycle it came
  // in), in per cent of the answers: what p99 counts in steps of a period, finer.
  double late_pct = 0;
  int lost = 0;
  int reordered = 0;  // answers that came after the answer to a later message
  int xruns = 0;      // cycles missed by some client of the graph during the run
  std::vector<Stall> stalls;
};

// With MORVA_MIDI_TRACE=PATH, each run writes PATH.N (N counting the runs from 1): a line per
// message with the start of the cycle it was sent in (s, JACK's estimate from its frame clock,
// which on the dummy server stood some 4 ms before CLOCK_MONOTONIC's reading of the same cycle),
// its frame offset in that cycle and its round trip (ms, -1 when lost), to be matched with a
// trace of the same run (perf record -k mono; a probe on the host's process callback gives the
// cycles' own times).
inline void write_trace(const Driver& d, const std::vector<double>& latency) {
  static int runs = 0;
  const char* path = std::getenv("MORVA_MIDI_TRACE");
  if (path == nullptr) return;
  const std::string name = std::string(path) + "." + std::to_string(++runs);
  std::FILE* out = std::fopen(name.c_str(), "w");
  if (out == nullptr) return;
  const jack_nframes_t period = jack_get_buffer_size(d.client);
  for (int k = 0; k < kMessages; ++k) {
    const jack_nframes_t offset = (d.sent[k] - d.start) % period;
    const double cycle = jack_frames_to_time(d.client, d.sent[k] - offset) * 1e-6;
    std::fprintf(out, "%.6f %u %.3f\n", cycle, offset, latency[k]);
  }
  std::fclose(out);
}

// Waits until no answer has come back for `quiet` (at most `limit`): a slow peer still answering
// an earlier run would have its answers matched to this one's messages.
inline void wait_quiet(Driver& d, std::chrono::milliseconds quiet, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto last = d.heard.load();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto now = d.heard.load();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      return;
    }
  }
}

// Sends kMessages at 1,000 a second once the peer is quiet, takes answers until it is quiet again
// for `drain` (so a late answer counts as late, not lost), and matches each arrival to the first
// unanswered message at or after the last match that it equals.
inline Figures run(Driver& d, Encode encode, std::chrono::milliseconds drain = std::chrono::milliseconds(300)) {
  constexpr auto kLimit = std::chrono::seconds(60);
  wait_quiet(d, drain, kLimit);
  d.encode = encode;
  std::fill(d.sent.begin(), d.sent.end(), 0);
  d.arrivals = 0;
  d.xruns = 0;
  d.next = 0;
  d.start = 0;
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const jack_nframes_t frame0 = jack_frame_time(d.client);
  d.running = true;
  while (d.next.load() < kMessages) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  wait_quiet(d, drain, kLimit);
  d.running = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a callback that saw running ends
  std::vector<double> ms;
  std::vector<double> latency(kMessages, -1);
  std::vector<bool> answered(kMessages, false);
  int cursor = 0;
  int reordered = 0;
  // Where the arrival answers: the first unanswered equal message at or after the last match, or
  // else one before it (an answer overtaken by a later one), so an answer out of order counts as
  // such rather than making every message between the two look lost.
  // A message sent after the arrival cannot be what it answers.
  const auto answers = [&](int a) {
    const auto fits = [&](int k) {
      return !answered[k] && encode(k) == d.arrived[a] && static_cast<std::int32_t>(d.arrived_at[a] - d.sent[k]) >= 0;
    };
    for (int k = cursor; k < std::min(kMessages, cursor + 256); ++k)
      if (fits(k)) return k;
    for (int k = cursor - 1; k >= std::max(0, cursor - 256); --k)
      if (fits(k)) return k;
    return -1;
  };
  for (int a = 0, n = d.arrivals.load(); a < n; ++a) {
    const int k = answers(a);
    if (k < 0) continue;
    answered[k] = true;
    // Signed, so an answer stamped before its message (a fault to see) does not read as a wrap.
    const auto frames = static_cast<std::int32_t>(d.arrived_at[a] - d.sent[k]);
    ms.push_back(1000.0 * frames / d.rate);
    latency[k] = ms.back();
    if (k < cursor) ++reordered;
    else cursor = k + 1;
  }
  Figures f;
  f.lost = kMessages - static_cast<int>(ms.size());
  f.reordered = reordered;
  f.xruns = d.xruns.load();
  const double mono0 = mono.tv_sec + mono.tv_nsec * 1e-9;
  for (int k = 0, last = -kPerSecond; k < kMessages; ++k) {
    if (latency[k] < kStallMs) continue;
    const double at = static_cast<std::int32_t>(d.sent[k] - d.start) / double(d.rate);
    if (f.stalls.empty() || k - last >= kPerSecond / 10) {  // 100 ms
      const double since0 = static_cast<std::int32_t>(d.sent[k] - frame0) / double(d.rate);
      f.stalls.push_back({at, mono0 + since0, 0, 0});
    }
    f.stalls.back().worst_ms = std::max(f.stalls.back().worst_ms, latency[k]);
    ++f.stalls.back().messages;
    last = k;
  }
  write_trace(d, latency);
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return f;
  const double period_ms = 1000.0 * jack_get_buffer_size(d.client) / d.rate;
  const auto in_time = std::upper_bound(ms.begin(), ms.end(), period_ms);
  f.late_pct = 100.0 * static_cast<double>(ms.end() - in_time) / static_cast<double>(ms.size());
  f.p50 = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.max = ms.back();
  return f;
}

inline void print(const char* label, const Figures& f) {
  std::printf("%-30s p50 %6.2f ms   p99 %6.2f ms   max %6.2f ms   a period late %5.2f %%   lost %d of %d   out of order %d   xruns %d\n",
              label, f.p50, f.p99, f.max, f.late_pct, f.lost, kMessages, f.reordered, f.xruns);
  if (f.stalls.empty()) return;
  // The worst three, in run order.
  std::vector<Stall> worst = f.stalls;
  std::sort(worst.begin(), worst.end(), [](const Stall& a, const Stall& b) { return a.worst_ms > b.worst_ms; });
  worst.resize(std::min<std::size_t>(worst.size(), 3));
  std::sort(worst.begin(), worst.end(), [](const Stall& a, const Stall& b) { return a.at_s < b.at_s; });
  std::printf("%-30s %zu stall(s) of answers %.0f ms late or more; the worst:", "", f.stalls.size(), kStallMs);
  for (const Stall& s : worst)
    std::printf("  %.0f ms at %.2f s (monotonic %.3f, %d late)", s.worst_ms, s.at_s, s.monotonic_s, s.messages);
  std::printf("\n");
}

}  // namespace morva::bench
