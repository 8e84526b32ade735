// midiio's JACK MIDI backend against a JACK dummy server of the test's own, with RtMidi clients
// as the devices.
#include <jack/jack.h>
#include <jack/thread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "alloc_counter.h"
#include "jackd_fixture.h"
#include "midiio/host.h"
#include "rtmidi_peer.h"

namespace morva::test {
namespace {

using midiio::Direction;
using namespace std::chrono_literals;

// Watches the allocation counters of the threads libjack makes while the host opens.
std::mutex g_watched_mutex;
std::vector<const volatile std::size_t*> g_watched;
struct Start {
  void* (*routine)(void*);
  void* arg;
};
void* watched_start(void* p) {
  auto start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  {
    std::lock_guard lock(g_watched_mutex);
    g_watched.push_back(thread_allocation_counter());
  }
  return start.routine(start.arg);
}
int watching_creator(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  return pthread_create(thread, attr, watched_start, new Start{routine, arg});
}
std::vector<std::size_t> watched_counts() {
  std::lock_guard lock(g_watched_mutex);
  std::vector<std::size_t> out;
  for (auto* c : g_watched) out.push_back(static_cast<std::size_t>(*c));
  return out;
}

struct Recorder {
  Recorder() { changes.reserve(4096); }  // libjack's notification thread must not allocate here either
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<midiio::SetupChange> changes;
  midiio::PacketCallback callback() {
    return [this](std::span<const std::uint8_t> p) {
      {
        std::lock_guard lock(mutex);
        packets.emplace_back(p.begin(), p.end());
      }
      cv.notify_all();
    };
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return pred(*this); });
  }
};

class JackMidi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnJackd::available()) GTEST_SKIP() << "jackd is not installed";
    ASSERT_TRUE(server.start());
  }
  std::unique_ptr<midiio::Host> open_host(bool watch = false) {
    midiio::HostOptions options;
    options.client_name = "midiio-test";
    options.on_setup = [this](midiio::SetupChange c) {
      {
        std::lock_guard lock(rec.mutex);
        rec.changes.push_back(c);
      }
      rec.cv.notify_all();
    };
    if (watch) jack_set_thread_creator(watching_creator);
    auto host = midiio::open_system_host(std::move(options));
    if (watch) jack_set_thread_creator(pthread_create);
    EXPECT_TRUE(host.ok()) << (host.ok() ? "" : host.error().message);
    return host.ok() ? std::move(host).value() : nullptr;
  }
  static std::optional<std::uint32_t> id_of(midiio::Host& host, Direction d, const std::string& name) {
    for (auto& e : host.endpoints(d))
      if (e.name == name) return e.id;
    return std::nullopt;
  }

  OwnJackd server;
  Recorder rec;
};

TEST_F(JackMidi, IdsStayWhenThePeerRestarts) {
  auto host = open_host();
  auto peer = std::make_unique<RtMidiPeer>();
  const auto source = id_of(*host, Direction::Source, "peer:out");
  const auto destination = id_of(*host, Direction::Destination, "peer-in:in");
  ASSERT_TRUE(source && destination);
  EXPECT_NE(*source, *destination);
  peer.reset();
  EXPECT_FALSE(id_of(*host, Direction::Source, "peer:out"));
  peer = std::make_unique<RtMidiPeer>();
  EXPECT_EQ(id_of(*host, Direction::Source, "peer:out"), source);
  EXPECT_EQ(id_of(*host, Direction::Destination, "peer-in:in"), destination);
  // The host's own ports are not endpoints.
  for (auto d : {Direction::Source, Direction::Destination})
    for (auto& e : host->endpoints(d)) EXPECT_EQ(e.name.rfind("midiio-test", 0), std::string::npos) << e.name;
}

TEST_F(JackMidi, PacketsArriveAndSendsLeaveInOrderWithoutAllocating) {
  auto host = open_host(true);
  RtMidiPeer peer;
  const auto source = id_of(*host, Direction::Source, "peer:out");
  const auto destination = id_of(*host, Direction::Destination, "peer-in:in");
  ASSERT_TRUE(source && destination);
  auto input = host->open_input(*source, rec.callback());
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(host->send(*destination, std::vector<std::uint8_t>{0xB0, 0, 0}).ok());  // the output port exists now
  ASSERT_EQ(peer.wait_for(1).size(), 1u);
  std::this_thread::sleep_for(50ms);

  const auto before = watched_counts();
  ASSERT_FALSE(before.empty());
  peer.play({0x90, 52, 127});
  peer.play({0xF0, 1, 2, 3, 0xF7});
  ASSERT_TRUE(rec.wait([](Recorder& r) { return r.packets.size() >= 2; }));
  EXPECT_EQ(rec.packets[0], (std::vector<std::uint8_t>{0x90, 52, 127}));
  EXPECT_EQ(rec.packets[1], (std::vector<std::uint8_t>{0xF0, 1, 2, 3, 0xF7}));

  // 1,000 alternating LED sends, each carrying its index in its channel and note number. A cycle
  // that a client misses under load makes the server drop a buffer or hand it on twice, which no
  // client can prevent: repeats of an index already seen are the server's, and a run with a gap is
  // tried again (five times at most). What the host sends must never arrive out of order.
  bool whole = false;
  for (int attempt = 0; attempt < 5 && !whole; ++attempt) {
    const std::size_t at = peer.wait_for(0).size();
    for (int i = 0; i < 1000; ++i) {
      const std::uint8_t bytes[] = {static_cast<std::uint8_t>(0x90 + i / 128), static_cast<std::uint8_t>(i % 128),
                                    static_cast<std::uint8_t>(i % 2 ? 127 : 0)};
      ASSERT_TRUE(host->send(*destination, bytes).ok());
    }
    peer.wait_for(at + 1000);
    std::this_thread::sleep_for(100ms);
    const auto got = peer.wait_for(0);
    std::vector<bool> seen(1000, false);
    int last = -1, count = 0;
    for (std::size_t k = at; k < got.size(); ++k) {
      const int i = (got[k][0] - 0x90) * 128 + got[k][1];
      ASSERT_TRUE(i >= 0 && i < 1000) << k;
      EXPECT_EQ(got[k][2], i % 2 ? 127 : 0) << i;
      if (seen[i]) continue;
      ASSERT_GT(i, last) << "sent out of order";
      seen[i] = true;
      last = i;
      ++count;
    }
    whole = count == 1000;
  }
  EXPECT_TRUE(whole) << "every run lost messages";
  EXPECT_EQ(watched_counts(), before) << "a JACK thread of the host allocated";
}

TEST_F(JackMidi, APeerThatQuitsIsAnnouncedAndDeliversAgainWhenBack) {
  auto host = open_host();
  auto peer = std::make_unique<RtMidiPeer>();
  const auto source = id_of(*host, Direction::Source, "peer:out");
  ASSERT_TRUE(source);
  auto input = host->open_input(*source, rec.callback());
  ASSERT_TRUE(input.ok());
  {
    std::lock_guard lock(rec.mutex);
    rec.changes.clear();
  }
  peer.reset();
  EXPECT_TRUE(rec.wait([](Recorder& r) {
    return std::count(r.changes.begin(), r.changes.end(), midiio::SetupChange::EndpointRemoved) > 0;
  }));
  peer = std::make_unique<RtMidiPeer>();
  EXPECT_TRUE(rec.wait([](Recorder& r) {
    return std::count(r.changes.begin(), r.changes.end(), midiio::SetupChange::EndpointAdded) > 0;
  }));
  // The reconnection happens on the host's reader thread; play until a note arrives.
  bool arrived = false;
  for (int i = 0; i < 100 && !arrived; ++i) {
    peer->play({0x90, 60, 100});
    arrived = rec.wait([](Recorder& r) { return !r.packets.empty(); }, 50ms);
  }
  EXPECT_TRUE(arrived);
}

// What the peer received after its first `from` messages, once `n` of them came or a moment passed.
std::vector<std::vector<unsigned char>> received_after(RtMidiPeer& peer, std::size_t from, std::size_t n) {
  peer.wait_for(from + n);
  std::this_thread::sleep_for(50ms);  // a repeat would come now
  const auto got = peer.wait_for(0);
  return {got.begin() + static_cast<std::ptrdiff_t>(from), got.end()};
}

// A cycle that a client misses under load makes the server drop a buffer or hand it on twice,
// which no client can prevent (see above): the two tests below try a run that did not arrive
// whole again, five times at most.

// A JACK MIDI event is one message: a packet of several (a burst of lamps) reaches the device as
// each of them, in order, with running status written out.
TEST_F(JackMidi, APacketOfSeveralMessagesArrivesAsEachOfThem) {
  auto host = open_host();
  RtMidiPeer peer;
  const auto destination = id_of(*host, Direction::Destination, "peer-in:in");
  ASSERT_TRUE(destination);
  const std::vector<std::uint8_t> packet = {0x9E, 52, 127, 0xB0, 4, 9, 4, 10, 0xF0, 0x7D, 1, 0xF7, 0x8E, 52, 0};
  const std::vector<std::vector<unsigned char>> want = {
      {0x9E, 52, 127}, {0xB0, 4, 9}, {0xB0, 4, 10}, {0xF0, 0x7D, 1, 0xF7}, {0x8E, 52, 0}};
  std::vector<std::vector<unsigned char>> got;
  for (int attempt = 0; attempt < 5 && got != want; ++attempt) {
    const std::size_t from = peer.wait_for(0).size();
    ASSERT_TRUE(host->send(*destination, packet).ok());
    got = received_after(peer, from, want.size());
  }
  EXPECT_EQ(got, want);
}

// A loaded server runs a new connection many cycles late: here a client holds one cycle for
// 700 ms, and the server keeps running the graph it had. The first sends to a device (the first
// makes its port and connection), a set-up dump and a thousand lamps, must wait for the
// connection rather than go out to nobody, and then go in order.
TEST_F(JackMidi, TheFirstSendsWaitForTheirConnection) {
  RtMidiPeer peer;
  struct Stall {
    std::atomic<bool> armed{false};
    static int process(jack_nframes_t, void* arg) {
      if (static_cast<Stall*>(arg)->armed.exchange(false)) std::this_thread::sleep_for(700ms);
      return 0;
    }
  } stall;
  jack_client_t* staller = jack_client_open("staller", JackNoStartServer, nullptr);
  ASSERT_NE(staller, nullptr);
  jack_set_process_callback(staller, &Stall::process, &stall);
  ASSERT_EQ(jack_activate(staller), 0);
  std::vector<std::vector<unsigned char>> sent = {std::vector<unsigned char>(20000, 0x55)};
  sent[0].front() = 0xF0;
  sent[0].back() = 0xF7;
  for (int i = 0; i < 1000; ++i)
    sent.push_back({static_cast<unsigned char>(0x90 + i / 128), static_cast<unsigned char>(i % 128), 100});
  std::vector<std::vector<unsigned char>> got;
  for (int attempt = 0; attempt < 5 && got != sent; ++attempt) {
    auto host = open_host();  // a host of its own, whose first send makes the port
    const auto destination = id_of(*host, Direction::Destination, "peer-in:in");
    ASSERT_TRUE(destination);
    const std::size_t from = peer.wait_for(0).size();
    stall.armed = true;
    std::this_thread::sleep_for(50ms);  // the stall has begun
    for (const auto& m : sent) ASSERT_TRUE(host->send(*destination, std::vector<std::uint8_t>(m.begin(), m.end())).ok());
    got = received_after(peer, from, sent.size());
  }
  jack_client_close(staller);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "not in the order sent";
}

TEST_F(JackMidi, RefusesWhatCannotGo) {
  auto host = open_host();
  RtMidiPeer peer;
  const auto destination = id_of(*host, Direction::Destination, "peer-in:in");
  ASSERT_TRUE(destination);
  EXPECT_EQ(host->send(12345, std::vector<std::uint8_t>{0x90, 1, 1}).error().kind, midiio::ErrorKind::EndpointNotFound);
  EXPECT_EQ(host->send(*destination, std::vector<std::uint8_t>(65536, 0)).error().kind,
            midiio::ErrorKind::MessageTooLong);
  EXPECT_EQ(host->open_input(*destination, rec.callback()).error().kind, midiio::ErrorKind::EndpointNotFound);
}

}  // namespace
}  // namespace morva::test
