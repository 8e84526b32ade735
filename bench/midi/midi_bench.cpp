// The round trip of a note, 1,000 a second for 10 s: a driver client stamps each note with the
// frame it leaves at and the frame it comes back at, through an echo that is either midiio's
// (an Input whose callback sends to the driver) or RtMidi's (an input callback that sends through
// an RtMidiOut). Both cross the same two JACK hops. Prints p50, p99 and max in ms and the ratio.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <rtmidi/RtMidi.h>

#include <algorithm>
#include <optional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "jackd_fixture.h"
#include "midiio/host.h"

namespace {

constexpr int kSeconds = 10;
constexpr int kPerSecond = 1000;
constexpr int kNotes = kSeconds * kPerSecond;

// The driver: sends note k at frame k * rate / 1000 and notes when it comes back (process thread).
struct Driver {
  jack_client_t* client = nullptr;
  jack_port_t* out = nullptr;
  jack_port_t* in = nullptr;
  jack_nframes_t rate = 48000;
  std::vector<jack_nframes_t> sent = std::vector<jack_nframes_t>(kNotes, 0);
  std::vector<jack_nframes_t> back = std::vector<jack_nframes_t>(kNotes, 0);
  std::atomic<int> next{0};
  std::atomic<bool> running{false};
  jack_nframes_t start = 0;

  static int process(jack_nframes_t n, void* arg) {
    auto* d = static_cast<Driver*>(arg);
    const jack_nframes_t now = jack_last_frame_time(d->client);
    void* ib = jack_port_get_buffer(d->in, n);
    for (std::uint32_t i = 0, c = jack_midi_get_event_count(ib); i < c; ++i) {
      jack_midi_event_t ev;
      if (jack_midi_event_get(&ev, ib, i) != 0 || ev.size != 3) continue;
      const int k = ((ev.buffer[0] & 0x0F) << 14) | (ev.buffer[1] << 7) | ev.buffer[2];
      if (k < kNotes && d->back[k] == 0) d->back[k] = now + ev.time;
    }
    void* ob = jack_port_get_buffer(d->out, n);
    jack_midi_clear_buffer(ob);
    if (!d->running.load()) return 0;
    if (d->start == 0) d->start = now;
    for (;;) {
      const int k = d->next.load();
      if (k >= kNotes) break;
      const jack_nframes_t at = d->start + static_cast<jack_nframes_t>(std::uint64_t(k) * d->rate / kPerSecond);
      if (at >= now + n) break;
      const jack_nframes_t offset = at > now ? at - now : 0;
      jack_midi_data_t* p = jack_midi_event_reserve(ob, offset, 3);
      if (!p) break;
      p[0] = static_cast<jack_midi_data_t>(0x90 | ((k >> 14) & 0x0F));
      p[1] = (k >> 7) & 0x7F;
      p[2] = k & 0x7F;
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
  void reset() {
    std::fill(sent.begin(), sent.end(), 0);
    std::fill(back.begin(), back.end(), 0);
    next = 0;
    start = 0;
  }
  ~Driver() {
    if (client) jack_client_close(client);
  }
};

struct Figures {
  double p50, p99, max;
  int lost;
};

Figures run(Driver& d) {
  d.reset();
  d.running = true;
  while (d.next.load() < kNotes) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  d.running = false;
  std::vector<double> ms;
  int lost = 0;
  for (int k = 0; k < kNotes; ++k) {
    if (d.back[k] == 0) ++lost;
    else ms.push_back(1000.0 * (d.back[k] - d.sent[k]) / d.rate);
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {0, 0, 0, lost};
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back(), lost};
}

void print(const char* label, const Figures& f) {
  std::printf("%-22s p50 %6.2f ms   p99 %6.2f ms   max %6.2f ms   lost %d of %d\n", label, f.p50, f.p99, f.max, f.lost,
              kNotes);
}

std::optional<std::uint32_t> id_of(midiio::Host& h, midiio::Direction d, const std::string& name) {
  for (auto& e : h.endpoints(d))
    if (e.name == name) return e.id;
  return std::nullopt;
}

}  // namespace

int main() {
  // A server that already answers (scripts/with-services.sh starts one) is used as it is.
  std::optional<morva::test::OwnJackd> own;
  Driver driver;
  if (!driver.open()) {
    own.emplace();
    if (!morva::test::OwnJackd::available() || !own->start() || !driver.open()) {
      std::fprintf(stderr, "midi_bench: no JACK dummy server\n");
      return 1;
    }
  }

  Figures ours{}, theirs{};
  {
    auto host = midiio::open_system_host({"midiio-echo", {}});
    if (!host.ok()) return 1;
    midiio::Host& h = *host.value();
    const auto src = id_of(h, midiio::Direction::Source, "driver:out");
    const auto dst = id_of(h, midiio::Direction::Destination, "driver:in");
    if (!src || !dst) return 1;
    (void)h.send(*dst, std::vector<std::uint8_t>{0xB0, 0, 0});  // the output port exists before timing
    auto input = h.open_input(*src, [&h, dst = *dst](std::span<const std::uint8_t> p) { (void)h.send(dst, p); });
    if (!input.ok()) return 1;
    ours = run(driver);
  }
  {
    RtMidiOut out(RtMidi::UNIX_JACK, "rtmidi-echo-out");
    RtMidiIn in(RtMidi::UNIX_JACK, "rtmidi-echo-in", 4096);
    out.openVirtualPort("out");
    jack_connect(driver.client, "rtmidi-echo-out:out", "driver:in");
    struct Echo {
      RtMidiOut* out;
    } echo{&out};
    in.setCallback([](double, std::vector<unsigned char>* m, void* e) { static_cast<Echo*>(e)->out->sendMessage(m); }, &echo);
    in.openVirtualPort("in");
    jack_connect(driver.client, "driver:out", "rtmidi-echo-in:in");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    theirs = run(driver);
  }
  print("midiio echo", ours);
  print("RtMidi echo (reference)", theirs);
  std::printf("midiio / RtMidi: p50 %.2fx, p99 %.2fx (goal <= 1.0x)\n", ours.p50 / theirs.p50, ours.p99 / theirs.p99);
  return 0;
}
