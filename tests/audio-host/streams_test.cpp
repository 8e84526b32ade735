// Output and capture streams and their reconciliation, on the virtual device backend.
#include <gtest/gtest.h>

#include <atomic>

#include <map>

#include "audio/host/devices.h"
#include "audio/host/reconcile.h"
#include "audio/host/streams.h"
#include "host_fixture.h"

using namespace morva;
using namespace morva::audio;
using namespace morva::audio::host;
using morva::test::DebugLines;
using morva::test::eventually;
using morva::test::route;
using morva::test::virtual_device;

namespace {

struct Engine {
  pcmio::VirtualHost virt;
  std::shared_ptr<ManualMonotonic> clock = std::make_shared<ManualMonotonic>();
  std::shared_ptr<AudioEngine> engine;

  explicit Engine(std::vector<pcmio::VirtualDeviceSpec> devices) : virt(std::move(devices)) {
    engine = std::make_shared<AudioEngine>(HostEnvironment{virt.host(), clock, false});
  }
  ~Engine() { engine.reset(); }

  struct Out {
    const pcmio::Stream* stream;
    bool renderer;
    double rate;
    std::string device;
  };
  std::map<std::string, Out> outputs() {
    std::lock_guard lock(engine->output_streams_mutex);
    std::map<std::string, Out> out;
    for (auto& [bus, s] : engine->output_streams) out[bus] = {s.stream.get(), s.renderer, s.sample_rate, s.device};
    return out;
  }
  std::map<std::string, const pcmio::Stream*> inputs() {
    std::lock_guard lock(engine->input_streams_mutex);
    std::map<std::string, const pcmio::Stream*> out;
    for (auto& [a, s] : engine->input_streams) out[a] = s.stream.get();
    return out;
  }
  std::map<std::string, std::pair<double, double>> bus_rings() {
    const auto rings = engine->ctx->bus_rings.read();
    std::map<std::string, std::pair<double, double>> out;
    for (auto& [b, r] : rings.map()) out[b] = capture_ring_rates(*r);
    return out;
  }
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> channels() {
    std::lock_guard lock(engine->ctx->worker_mutex);
    return engine->ctx->worker.output_channels;
  }
  void reconcile(const std::vector<OutputSpec>& outs, const std::vector<InputSpec>& ins = {}) {
    ensure_streams(engine, outs, ins);
  }
};

using Pair = std::pair<double, double>;

TEST(Reconciliation, RouteChanges) {
  Engine e({virtual_device("A"), virtual_device("B", 44100), virtual_device("C")});
  DebugLines dbg;

  // mix:out renders; monitor plays its ring, written at mix:out's rate and read at its own.
  e.reconcile({route("mix:out", "A"), route("monitor", "B", 2, 3)});
  auto first = e.outputs();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first["mix:out"].renderer);
  EXPECT_FALSE(first["monitor"].renderer);
  EXPECT_EQ(first["monitor"].rate, 44100);
  EXPECT_EQ(e.bus_rings(), (std::map<std::string, Pair>{{"monitor", {48000, 44100}}}));
  EXPECT_EQ(e.channels().at("monitor"), (std::pair<std::size_t, std::size_t>{2, 3}));
  EXPECT_EQ(e.virt.open_streams("A"), 1u);
  EXPECT_EQ(e.virt.open_streams("B"), 1u);
  auto lines = dbg.with("ensure_streams: renderer=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[morva:dbg] ensure_streams: renderer=\"mix:out\" wanted=[(\"mix:out\", \"A\"), (\"monitor\", \"B\")] "
            "dropped=[]");

  // The same routes again reopen nothing; a new channel pair only changes the pair.
  e.reconcile({route("mix:out", "A"), route("monitor", "B", 0, 1)});
  auto again = e.outputs();
  EXPECT_EQ(again["mix:out"].stream, first["mix:out"].stream);
  EXPECT_EQ(again["monitor"].stream, first["monitor"].stream);
  EXPECT_EQ(e.channels().at("monitor"), (std::pair<std::size_t, std::size_t>{0, 1}));
  EXPECT_EQ(dbg.with("dropped=[]").size(), 1u);

  // monitor → none: its stream, its pair and its ring go.
  e.reconcile({route("mix:out", "A"), route("monitor", "none")});
  EXPECT_EQ(e.outputs().size(), 1u);
  EXPECT_EQ(e.virt.open_streams("B"), 0u);
  EXPECT_TRUE(e.bus_rings().empty());
  EXPECT_EQ(e.channels().count("monitor"), 0u);
  EXPECT_EQ(dbg.with("dropped=[\"monitor\"]").size(), 1u);

  // Moving a bus to another device reopens it there.
  e.reconcile({route("mix:out", "C")});
  EXPECT_EQ(e.outputs()["mix:out"].device, "C");
  EXPECT_EQ(e.virt.open_streams("A"), 0u);
  EXPECT_EQ(e.virt.open_streams("C"), 1u);

  // No routes: everything closes.
  e.reconcile({});
  EXPECT_TRUE(e.outputs().empty());
  EXPECT_TRUE(e.channels().empty());
  EXPECT_EQ(e.virt.open_streams("C"), 0u);
}

TEST(Reconciliation, TheRendererRoleMovesToMixOutWhenItAppears) {
  Engine e({virtual_device("A"), virtual_device("B")});
  e.reconcile({route("cue", "A")});
  auto before = e.outputs();
  EXPECT_TRUE(before["cue"].renderer);
  EXPECT_TRUE(e.bus_rings().empty());  // the renderer has no ring
  e.reconcile({route("cue", "A"), route("mix:out", "B")});
  auto after = e.outputs();
  EXPECT_TRUE(after["mix:out"].renderer);
  EXPECT_FALSE(after["cue"].renderer);
  EXPECT_NE(after["cue"].stream, before["cue"].stream);  // reopened as a ring consumer
  EXPECT_EQ(e.bus_rings().count("cue"), 1u);
}

TEST(Reconciliation, DeadStreamsAndNewBufferSizesReopen) {
  Engine e({virtual_device("A")});
  e.reconcile({route("mix:out", "A")});
  auto first = e.outputs()["mix:out"].stream;
  e.virt.inject_error("A", pcmio::Error{pcmio::ErrorKind::DeviceBusy, "busy"});  // only logged
  e.reconcile({route("mix:out", "A")});
  EXPECT_EQ(e.outputs()["mix:out"].stream, first);
  e.virt.inject_error("A", pcmio::Error{pcmio::ErrorKind::DeviceNotAvailable, "gone"});
  e.reconcile({route("mix:out", "A")});
  auto second = e.outputs()["mix:out"].stream;
  EXPECT_NE(second, first);
  {
    std::lock_guard lock(e.engine->ctx->worker_mutex);
    e.engine->ctx->worker.requested_buffer_frames = 128;
  }
  e.reconcile({route("mix:out", "A")});
  auto third = e.outputs()["mix:out"].stream;
  EXPECT_NE(third, second);
  EXPECT_EQ(third->config().buffer_frames, std::optional<std::uint32_t>(128));
  EXPECT_EQ(e.virt.open_streams("A"), 1u);
}

TEST(Reconciliation, AnUnlistedDeviceStaysSilentAndIsLoggedOnce) {
  Engine e({virtual_device("A")});
  testing::internal::CaptureStderr();
  e.reconcile({route("mix:out", "Gone")});
  e.reconcile({route("mix:out", "Gone")});
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line =
      "[morva] pcmio: output bus mix:out (Gone): device \"Gone\" not found \xE2\x80\x94 waiting for it to be listed "
      "again \xE2\x80\x94 the bus stays silent\n";
  const auto at = err.find(line);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find("[morva] pcmio: output bus", at + 1), std::string::npos);  // once only
  EXPECT_TRUE(e.outputs().empty());
  EXPECT_EQ(e.virt.open_streams("A"), 0u);  // never moved to the default device
  EXPECT_EQ(e.channels().count("mix:out"), 1u);  // the failed route keeps its pair
  // Listed again later: the next run opens it.
  e.virt.add_device(virtual_device("Gone"));
  e.reconcile({route("mix:out", "Gone")});
  EXPECT_EQ(e.outputs().size(), 1u);
}

TEST(Reconciliation, AnOpenThatNeverReturnsTimesOutAndTheLateStreamIsClosed) {
  Engine e({virtual_device("A"), virtual_device("Stuck")});
  e.virt.hold_opens("Stuck");
  testing::internal::CaptureStderr();
  std::thread run([&] { e.reconcile({route("mix:out", "A"), route("monitor", "Stuck")}); });
  ASSERT_TRUE(eventually([&] { return e.virt.held_opens("Stuck") == 1; }));
  e.clock->advance_ns(kOpenTimeoutNs - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(e.outputs().count("mix:out"), 0u);  // still waiting: nothing stored yet
  e.clock->advance_ns(1);
  run.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[morva] pcmio: output bus monitor (Stuck): open timed out after 10s (device wedged?) "
                     "\xE2\x80\x94 the bus stays silent"),
            std::string::npos);
  EXPECT_EQ(e.outputs().size(), 1u);  // mix:out went on
  // The open finishes late: its stream is closed by its own thread, never kept.
  e.virt.release_opens("Stuck");
  EXPECT_TRUE(eventually([&] { return e.virt.open_streams("Stuck") == 0; }));
  EXPECT_EQ(e.outputs().count("monitor"), 0u);
}

TEST(Reconciliation, StreamsAreDroppedWithoutHoldingTheStreamTable) {
  // A ring-consumer callback still reads the bus-ring table (held here) while reconciliation
  // drops its stream: the callbacks go on without waiting, reconciliation waits for the reader to
  // leave the table it replaced, and the stream table must be free meanwhile, else a thread that
  // wants it (the telemetry route check) waits for as long as the reader does.
  Engine e({virtual_device("A"), virtual_device("B")});
  e.reconcile({route("mix:out", "A"), route("monitor", "B")});
  std::atomic<bool> dropped{false};
  std::thread drop;
  bool table_free = false;
  {
    const auto held = e.engine->ctx->bus_rings.read();
    std::thread tick([&] { e.virt.tick("B", 256); });
    tick.join();  // the callback did not wait for the reader
    drop = std::thread([&] {
      e.reconcile({route("mix:out", "A")});
      dropped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the drop now waits for the reader
    for (int i = 0; i < 200 && !table_free; ++i) {
      if (e.engine->output_streams_mutex.try_lock()) {
        table_free = true;
        e.engine->output_streams_mutex.unlock();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    EXPECT_FALSE(dropped.load());
  }
  drop.join();
  EXPECT_TRUE(table_free);
  EXPECT_EQ(e.outputs().size(), 1u);
}

TEST(CaptureStreams, ChannelPairsRingsAndReopens) {
  auto mono = virtual_device("Mono", 48000, 1);
  Engine e({virtual_device("Out"), mono, virtual_device("Six", 48000, 6), virtual_device("Slow", 44100)});
  e.reconcile({route("mix:out", "Out")}, {route("deck-1:in", "Six", 1, 1), route("deck-2:in", "Mono", 0, 1)});
  ASSERT_EQ(e.inputs().size(), 2u);
  std::shared_ptr<StereoRing> six, mono_ring;
  {
    std::lock_guard lock(e.engine->ctx->capture_rings_mutex);
    six = e.engine->ctx->capture_rings.at("deck-1:in");
    mono_ring = e.engine->ctx->capture_rings.at("deck-2:in");
  }
  EXPECT_FALSE(six->resample);
  // Six channels, pair (1, 1): both sides carry channel 1. A block shorter than one frame is ignored.
  e.virt.feed_input("Six", {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15});
  e.virt.feed_input("Mono", {0.5f, 0.25f});
  e.virt.tick(2);
  std::vector<float> got(4);
  ASSERT_EQ(six->pop(got.data(), 8), 4u);
  EXPECT_EQ(got, (std::vector<float>{1, 1, 11, 11}));
  ASSERT_EQ(mono_ring->pop(got.data(), 8), 4u);
  EXPECT_EQ(got[0], 0.5f);
  EXPECT_EQ(got[1], 0.0f);  // right is beyond the device's one channel
  // A new pair on an input reopens its stream and continues its ring at unchanged rates.
  auto before = e.inputs()["deck-1:in"];
  e.reconcile({route("mix:out", "Out")}, {route("deck-1:in", "Six", 2, 3), route("deck-2:in", "Mono", 0, 1)});
  EXPECT_NE(e.inputs()["deck-1:in"], before);
  {
    std::lock_guard lock(e.engine->ctx->capture_rings_mutex);
    EXPECT_EQ(e.engine->ctx->capture_rings.at("deck-1:in"), six);
  }
  // Another device at another rate makes a fresh, resampling ring.
  e.reconcile({route("mix:out", "Out")}, {route("deck-1:in", "Slow")});
  {
    std::lock_guard lock(e.engine->ctx->capture_rings_mutex);
    auto ring = e.engine->ctx->capture_rings.at("deck-1:in");
    EXPECT_NE(ring, six);
    EXPECT_TRUE(ring->resample);
    EXPECT_EQ(capture_ring_rates(*ring), (Pair{44100, 48000}));
    EXPECT_EQ(e.engine->ctx->capture_rings.count("deck-2:in"), 0u);
  }
  EXPECT_EQ(e.virt.open_streams("Mono"), 0u);
}

TEST(CaptureStreams, TheCaptureCallbackKeepsTheNewest4096Samples) {
  auto ring = std::make_shared<StereoRing>(48000, 48000);
  InputCapture capture("a", ring, 2, 0, 1);
  std::vector<float> block(4100);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i);
  capture(block.data(), block.size());
  ASSERT_EQ(ring->available(), 4096u);
  float first = 0;
  ring->pop(&first, 1);
  EXPECT_EQ(first, 4.0f);  // a left sample first
}

TEST(Devices, ListingsAndLookups) {
  auto mono = virtual_device("Mono", 48000, 1);
  auto broken = virtual_device("Broken");
  broken.configs_error = pcmio::Error{pcmio::ErrorKind::Backend, "no"};
  auto twin = virtual_device("Twin", 48000, 4);
  auto in_only = virtual_device("Mic");
  in_only.output_configs.clear();
  pcmio::VirtualHost virt({virtual_device("Desk", 48000, 8), mono, twin, virtual_device("Twin"), in_only, broken});
  virt.set_default(pcmio::Direction::Output, "Mono");
  const pcmio::Host host = virt.host();
  EXPECT_EQ(device_list_json(list_output_devices(host), pcmio::Direction::Output).dump(),
            R"([{"id":"Desk","name":"Desk","isDefault":false,"outChannels":8},)"
            R"({"id":"Mono","name":"Mono","isDefault":true,"outChannels":1},)"
            R"({"id":"Twin","name":"Twin","isDefault":false,"outChannels":4},)"
            R"({"id":"Twin","name":"Twin","isDefault":false,"outChannels":2}])");
  EXPECT_EQ(list_input_devices(host).size(), 5u);  // Mic has only inputs
  auto twin_found = find_output_device(host, "Twin");
  ASSERT_TRUE(twin_found.ok());
  EXPECT_FALSE(twin_found->fallback);
  EXPECT_EQ(twin_found->device.supported_configs(pcmio::Direction::Output).value()[0].channels, 4);  // the first
  auto missing = find_output_device(host, "Nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->fallback);
  EXPECT_EQ(missing->device.name().value(), "Mono");
  EXPECT_EQ(find_input_device(host, "Nope").error(),
            "device \"Nope\" not found \xE2\x80\x94 waiting for it to be listed again");
  EXPECT_TRUE(find_input_device(host, "default").ok());

  virt.set_default(pcmio::Direction::Output, std::nullopt);
  EXPECT_EQ(find_output_device(host, "Desk").error(), "no output device available");
  virt.set_device_list_error(pcmio::Error{pcmio::ErrorKind::Backend, "x"});
  EXPECT_TRUE(list_output_devices(host).empty());
  EXPECT_EQ(device_list_json({}, pcmio::Direction::Input).dump(), "[]");
}

}  // namespace
