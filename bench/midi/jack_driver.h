// The driver of the MIDI round-trip benchmarks: a JACK client that sends message k at frame
// k * rate / 1000 through "driver:out" and stamps, in its process callback, every message that
// comes back on "driver:in". What a message looks like is the caller's (`encode`); after a run the
// arrivals are matched in order to the messages they answer.
#pragma once

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace morva::bench {

constexpr int kSeconds = 10;
constexpr int kPerSecond = 1000;
constexpr int kMessages = kSeconds * kPerSecond;

using Message = std::array<std::uint8_t, 3>;
using Encode = Message (*)(int k);

struct Driver {
  jack_client_t* client = nullptr;
  jack_port_t* out = nullptr;
  jack_port_t* in = nullptr;
  jack_nframes_t rate = 48000;
  Encode encode = nullptr;
  // Written by the process callback while running, read after the run.
  std::vector<jack_nframes_t> sent = std::vector<jack_nframes_t>(kMessages, 0);
  std::vector<jack_nframes_t> arrived_at = std::vector<jack_nframes_t>(2 * kMessages, 0);
  std::vector<Message> arrived = std::vector<Message>(2 * kMessages);
  std::atomic<int> arrivals{0};
  std::atomic<int> next{0};
  std::atomic<bool> running{false};
  jack_nframes_t start = 0;

  static int process(jack_nframes_t n, void* arg) {
    auto* d = static_cast<Driver*>(arg);
    const jack_nframes_t now = jack_last_frame_time(d->client);
    const bool running = d->running.load();
    void* ib = jack_port_get_buffer(d->in, n);
    for (std::uint32_t i = 0, c = jack_midi_get_event_count(ib); i < c; ++i) {
      jack_midi_event_t ev;
      if (jack_midi_event_get(&ev, ib, i) != 0 || ev.size != 3 || !running) continue;
      const int a = d->arrivals.load();
      if (a >= static_cast<int>(d->arrived.size())) continue;
      d->arrived[a] = {ev.buffer[0], ev.buffer[1], ev.buffer[2]};
      d->arrived_at[a] = now + ev.time;
      d->arrivals.store(a + 1);
    }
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

  bool open() {
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    client = jack_client_open("driver", JackNoStartServer, nullptr);
    if (!client) return false;
    rate = jack_get_sample_rate(client);
    out = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    in = jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client, process, this);
    return jack_activate(client) == 0;
  }
  ~Driver() {
    if (client) jack_client_close(client);
  }
};

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  int lost = 0;
};

// Sends kMessages at 1,000 a second, waits `drain` for the last answers, and matches each arrival
// to the first unanswered message at or after the last match that it equals.
inline Figures run(Driver& d, Encode encode, std::chrono::milliseconds drain = std::chrono::milliseconds(300)) {
  d.encode = encode;
  std::fill(d.sent.begin(), d.sent.end(), 0);
  d.arrivals = 0;
  d.next = 0;
  d.start = 0;
  d.running = true;
  while (d.next.load() < kMessages) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(drain);
  d.running = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a callback that saw running ends
  std::vector<double> ms;
  int cursor = 0;
  for (int a = 0, n = d.arrivals.load(); a < n; ++a) {
    for (int k = cursor; k < std::min(kMessages, cursor + 256); ++k) {
      if (encode(k) != d.arrived[a]) continue;
      // Signed, so an answer stamped before its message (a fault to see) does not read as a wrap.
      const auto frames = static_cast<std::int32_t>(d.arrived_at[a] - d.sent[k]);
      ms.push_back(1000.0 * frames / d.rate);
      cursor = k + 1;
      break;
    }
  }
  Figures f;
  f.lost = kMessages - static_cast<int>(ms.size());
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return f;
  f.p50 = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.max = ms.back();
  return f;
}

inline void print(const char* label, const Figures& f) {
  std::printf("%-30s p50 %6.2f ms   p99 %6.2f ms   max %6.2f ms   lost %d of %d\n", label, f.p50, f.p99, f.max, f.lost,
              kMessages);
}

}  // namespace morva::bench
