// The device layer on its virtual backend: device tables, configuration queries, tick-driven
// callbacks, injected errors, slow and stuck opens, and the drop guarantee.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "alloc_counter.h"
#include "pcmio/host.h"
#include "pcmio/virtual.h"

using namespace pcmio;
using namespace std::chrono_literals;

namespace {

// An omitted buffer range stays nullopt, so an entry made here either states the frame counts it
// takes or says nothing about them.
SupportedConfig f32(std::uint16_t ch, std::uint32_t lo, std::uint32_t hi,
                    std::optional<BufferSizeRange> buf = std::nullopt) {
  return SupportedConfig{ch, lo, hi, buf, SampleFormat::F32};
}

// A channel count of zero leaves that direction without configurations and without a default, so
// duplex("Mic", 0, 2) is an input-only device. The output side states a buffer range of 14 to 4096
// frames and the input side states none, which is why the fixed-size checks below are made on
// output streams.
VirtualDeviceSpec duplex(std::string name, std::uint16_t out_ch = 2, std::uint16_t in_ch = 2) {
  VirtualDeviceSpec d;
  d.name = std::move(name);
  if (out_ch) {
    d.output_configs = {f32(out_ch, 8000, 96000, BufferSizeRange{14, 4096})};
    d.default_output = DefaultConfig{out_ch, 48000, BufferSizeRange{14, 4096}, SampleFormat::F32};
  }
  if (in_ch) {
    d.input_configs = {f32(in_ch, 8000, 96000)};
    d.default_input = DefaultConfig{in_ch, 48000, std::nullopt, SampleFormat::F32};
  }
  return d;
}

// A failed listing gives an empty vector, the same as a host without devices, so tests of listing
// errors must look at devices() itself. A device whose name cannot be read keeps its place in the
// list as its error text in angle brackets.
std::vector<std::string> names(const Host& host) {
  std::vector<std::string> out;
  auto list = host.devices();
  if (!list.ok()) return out;
  for (auto& d : list.value()) {
    auto n = d.name();
    out.push_back(n.ok() ? n.value() : "<" + n.error().text() + ">");
  }
  return out;
}

// Matches the name the handle reports, not the one in the table: a device called "default" has to
// be asked for as "default (virtual)". Of two devices with one name the first is meant. A miss
// records a test failure and falls back to the first device so that the caller can go on, which
// needs a list that is not empty.
Device device_named(const Host& host, const std::string& name) {
  for (auto& d : host.devices().value())
    if (d.name().ok() && d.name().value() == name) return d;
  ADD_FAILURE() << "no device " << name;
  return host.devices().value().front();
}

// An output stream whose callback writes a ramp and records what it saw.
struct Recorder {
  std::atomic<int> blocks{0};
  // Not atomic, unlike the block counter, so it may be read only when no callback can be running.
  // The tests read it after tick has returned on their own thread.
  BlockInfo last;
  std::vector<float> seen;  // input samples of the last block
  // The callback captures this, so the recorder must outlive the stream. The tests declare it
  // before the stream, and reverse destruction order does the rest.
  OutputCallback output() {
    return [this](std::span<float> s, const BlockInfo& info) {
      // The ramp counts interleaved samples, not frames: a stereo block of 256 frames holds 0 to
      // 511.
      for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i);
      last = info;
      blocks.fetch_add(1);
    };
  }
  InputCallback input() {
    return [this](std::span<const float> s, const BlockInfo& info) {
      // assign reuses the vector's capacity, so once enough is reserved this callback does not
      // allocate. The allocation test depends on that.
      seen.assign(s.begin(), s.end());
      last = info;
      blocks.fetch_add(1);
    };
  }
};

}  // namespace

TEST(VirtualDevices, ListsTheTableInOrderWithDefaultsAndReservedNames) {
  VirtualDeviceSpec unreadable = duplex("Broken");
  unreadable.name_error = Error{ErrorKind::Backend, "name query failed"};
  // Two devices share a name, two use reserved words and one cannot tell its name, so one table
  // covers each way a listed name can differ from a plain unique one.
  VirtualHost virt({duplex("Desk"), duplex("default"), duplex("none", 2, 0), unreadable, duplex("Desk")});
  Host host = virt.host();
  EXPECT_EQ(host.name(), "virtual");
  auto list = host.devices().value();
  EXPECT_EQ(list[0].uid(), "virtual:Desk");
  EXPECT_EQ(list[4].uid(), "virtual:Desk#2");  // two devices of one name stay apart
  EXPECT_EQ(names(host), (std::vector<std::string>{"Desk", "default (virtual)", "none (virtual)",
                                                   "<name query failed>", "Desk"}));
  EXPECT_TRUE(is_reserved_name("default"));
  EXPECT_TRUE(is_reserved_name("none"));
  // The comparison is case-sensitive, so a device may be called "Default" without being renamed.
  EXPECT_FALSE(is_reserved_name("Default"));

  // Without a choice, the first device with configurations of the direction is the default.
  EXPECT_EQ(host.default_device(Direction::Output)->name().value(), "Desk");
  // The choice is made by the table name "default", while the handle that comes back reports the
  // suffixed name.
  virt.set_default(Direction::Input, std::string("default"));
  EXPECT_EQ(host.default_device(Direction::Input)->name().value(), "default (virtual)");
  // An explicit nullopt means that there is no default. It differs from never choosing, where the
  // first suitable device is taken.
  virt.set_default(Direction::Output, std::nullopt);
  EXPECT_FALSE(host.default_device(Direction::Output).has_value());

  virt.set_device_list_error(Error{ErrorKind::HostUnavailable, "list unreadable"});
  ASSERT_FALSE(host.devices().ok());
  EXPECT_EQ(host.devices().error().text(), "list unreadable");
}

TEST(VirtualDevices, AnswersConfigurationQueries) {
  VirtualDeviceSpec d = duplex("Card", 8, 0);
  d.output_configs.push_back(f32(2, 44100, 44100));
  d.output_latency_frames = 64;
  VirtualDeviceSpec no_default = duplex("Bare", 2, 0);
  // Only the default goes; the supported configurations stay. The query below must then fail
  // instead of deriving a default from them.
  no_default.default_output.reset();
  VirtualDeviceSpec unreadable = duplex("Odd");
  unreadable.configs_error = Error{ErrorKind::Backend, "config query failed"};
  VirtualHost virt({d, no_default, unreadable});
  Host host = virt.host();

  Device card = device_named(host, "Card");
  auto out = card.supported_configs(Direction::Output);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(), (std::vector<SupportedConfig>{f32(8, 8000, 96000, BufferSizeRange{14, 4096}),
                                                       f32(2, 44100, 44100)}));
  // For a direction the device lacks, the list query succeeds with an empty list, while the
  // default query is an error because there is no value to give.
  EXPECT_TRUE(card.supported_configs(Direction::Input).value().empty());
  EXPECT_EQ(card.default_config(Direction::Output).value().sample_rate, 48000u);
  EXPECT_FALSE(card.default_config(Direction::Input).ok());
  EXPECT_EQ(card.latency_frames(Direction::Output), 64u);
  // An unknown latency is nullopt, not zero, so a caller can tell it from a device that reports no
  // delay.
  EXPECT_EQ(card.latency_frames(Direction::Input), std::nullopt);
  EXPECT_EQ(card.uid(), "virtual:Card");

  EXPECT_FALSE(device_named(host, "Bare").default_config(Direction::Output).ok());
  auto odd = device_named(host, "Odd").supported_configs(Direction::Output);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().text(), "config query failed");
}

TEST(VirtualStreams, BuildChecksTheConfigurationAgainstTheDevice) {
  VirtualHost virt({duplex("Desk")});
  Device desk = device_named(virt.host(), "Desk");
  Recorder r;
  struct Case {
    StreamConfig config;
    bool ok;
    // Compared only when the build fails; the accepted rows carry Other as filler. The rows sit on
    // and beyond the limits: 14 and 4096 frames pass, 8 is below the range, and one channel passes
    // on a two-channel device while three do not. A zero channel count or rate is an invalid
    // argument rather than an unsupported configuration.
    ErrorKind kind;
  } cases[] = {
      {{2, 48000, std::nullopt}, true, ErrorKind::Other},
      {{2, 48000, 4096}, true, ErrorKind::Other},
      {{1, 8000, 14}, true, ErrorKind::Other},
      {{3, 48000, std::nullopt}, false, ErrorKind::ConfigNotSupported},
      {{2, 192000, std::nullopt}, false, ErrorKind::ConfigNotSupported},
      {{2, 48000, 8}, false, ErrorKind::ConfigNotSupported},
      {{0, 48000, std::nullopt}, false, ErrorKind::InvalidArgument},
      {{2, 0, std::nullopt}, false, ErrorKind::InvalidArgument},
  };
  for (const auto& c : cases) {
    // The result lives for one pass of the loop, so each stream is closed before the next is
    // built. The count of zero after the loop relies on it.
    auto s = desk.build_output_stream(c.config, r.output());
    EXPECT_EQ(s.ok(), c.ok) << c.config.channels << " ch @ " << c.config.sample_rate;
    if (!s.ok()) {
      EXPECT_EQ(s.error().kind, c.kind);
    }
  }
  EXPECT_EQ(virt.open_streams("Desk"), 0u);  // every stream of the table was dropped again
  // The configuration is a valid one here, so the refusal can only come from the missing callback.
  EXPECT_FALSE(desk.build_output_stream({2, 48000, {}}, nullptr).ok());
}

TEST(VirtualStreams, TickPullsOutputBlocksWithTheirTimingFacts) {
  VirtualDeviceSpec d = duplex("Desk");
  d.output_latency_frames = 480;
  VirtualHost virt({d, duplex("Other")});
  Host host = virt.host();
  Recorder r, other;
  auto s = device_named(host, "Desk").build_output_stream({2, 48000, std::nullopt}, r.output());
  auto o = device_named(host, "Other").build_output_stream({2, 48000, std::nullopt}, other.output());
  ASSERT_TRUE(s.ok() && o.ok());
  EXPECT_EQ(virt.open_streams("Desk"), 1u);

  virt.tick(256);  // built streams are paused
  EXPECT_EQ(r.blocks.load(), 0);
  // Without a requested size the block length is unknown until the device has delivered one.
  EXPECT_EQ(s->buffer_frames(), std::nullopt);

  ASSERT_TRUE(s->play().ok());
  ASSERT_TRUE(o->play().ok());
  virt.tick(256);
  virt.tick(256);
  EXPECT_EQ(r.blocks.load(), 2);
  EXPECT_EQ(r.last.frames, 256u);
  EXPECT_EQ(r.last.channels, 2u);
  EXPECT_EQ(r.last.sample_rate, 48000u);
  // The clock ran through all three ticks, the paused one too.
  EXPECT_DOUBLE_EQ(r.last.callback_time, 512.0 / 48000.0);
  // The time at which the block is heard is the callback time plus the device latency: 512 frames
  // of clock and 480 of latency make 992 / 48000, about 20.7 ms.
  EXPECT_DOUBLE_EQ(r.last.device_time, (512.0 + 480.0) / 48000.0);
  EXPECT_FALSE(r.last.xrun);
  // The callback time marks the start of the block, while the clock has already moved past it: 512
  // at the start, 768 after the third tick of 256.
  EXPECT_DOUBLE_EQ(virt.now(), 768.0 / 48000.0);
  EXPECT_EQ(s->buffer_frames(), 256u);
  EXPECT_DOUBLE_EQ(s->latency_seconds().value(), 0.01);

  // The captured block is interleaved, so 256 stereo frames give 512 samples, the last of them 511
  // from the recorder's ramp.
  auto played = virt.last_output("Desk");
  ASSERT_EQ(played.size(), 512u);
  EXPECT_EQ(played[0], 0.0f);
  EXPECT_EQ(played[511], 511.0f);

  virt.tick("Other", 128);  // only the other device's stream runs
  EXPECT_EQ(r.blocks.load(), 2);
  // Two blocks came from the ticks for all devices and one from the tick by name.
  EXPECT_EQ(other.blocks.load(), 3);
  EXPECT_EQ(other.last.frames, 128u);

  ASSERT_TRUE(s->pause().ok());
  virt.tick(256);
  EXPECT_EQ(r.blocks.load(), 2);
  EXPECT_EQ(virt.callbacks("Desk"), 2u);

  // The mark lasts for one block: the next tick reports the xrun and the one after it is clear
  // again.
  virt.inject_xrun("Other");
  virt.tick(64);
  EXPECT_TRUE(other.last.xrun);
  virt.tick(64);
  EXPECT_FALSE(other.last.xrun);
}

TEST(VirtualStreams, TickPushesFedInputAndThenSilence) {
  VirtualHost virt({duplex("Mic", 0, 2)});
  Recorder r;
  auto s = device_named(virt.host(), "Mic").build_input_stream({2, 48000, 64}, r.input());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->play().ok());
  EXPECT_EQ(s->buffer_frames(), 64u);  // a fixed size is known before the first block
  // Six samples are three stereo frames. The first tick of two frames takes 1 to 4, the second
  // takes 5 and 6 and fills up with zeros, and the third finds nothing left. The tick decides the
  // block length, even though the stream was built for 64 frames.
  virt.feed_input("Mic", {1, 2, 3, 4, 5, 6});
  virt.tick(2);
  EXPECT_EQ(r.seen, (std::vector<float>{1, 2, 3, 4}));
  virt.tick(2);
  EXPECT_EQ(r.seen, (std::vector<float>{5, 6, 0, 0}));
  virt.tick(1);
  EXPECT_EQ(r.seen, (std::vector<float>{0, 0}));
}

TEST(VirtualStreams, TickAllocatesNothingOnceStreamsRun) {
  VirtualHost virt({duplex("Desk")});
  Device desk = device_named(virt.host(), "Desk");
  Recorder r;
  auto out = desk.build_output_stream({2, 48000, std::nullopt}, r.output());
  auto in = desk.build_input_stream({2, 48000, std::nullopt}, r.input());
  ASSERT_TRUE(out->play().ok() && in->play().ok());
  // Room for 4096 stereo frames, far above the 1024 samples of each block here, keeps the
  // recorder's own vector from being counted as an allocation of the device layer.
  r.seen.reserve(4096 * 2);
  // One block runs before counting starts, so buffers that are set up on first use do not count.
  // Creating the counter before this tick would change what the test promises.
  virt.tick(512);
  morva::test::AllocationCounter counter;
  for (int i = 0; i < 10; ++i) virt.tick(512);
  EXPECT_EQ(counter.allocations(), 0u);
  EXPECT_EQ(counter.frees(), 0u);
}

TEST(VirtualStreams, InjectedErrorsMarkDeadExactlyForTheFatalKinds) {
  const ErrorKind kinds[] = {
      ErrorKind::DeviceNotAvailable, ErrorKind::HostUnavailable,   ErrorKind::StreamInvalidated,
      ErrorKind::DeviceBusy,         ErrorKind::RouteChanged,      ErrorKind::InvalidArgument,
      ErrorKind::PermissionDenied,   ErrorKind::RealtimeDenied,    ErrorKind::ResourceLimit,
      ErrorKind::ConfigNotSupported, ErrorKind::OperationNotSupported, ErrorKind::BufferXrun,
      ErrorKind::Backend,            ErrorKind::Other,
  };
  for (ErrorKind kind : kinds) {
    // A fatal kind leaves the stream dead for good, so each kind gets a host and a stream of its
    // own.
    VirtualHost virt({duplex("Desk")});
    Recorder r;
    std::vector<Error> errors;
    auto s = device_named(virt.host(), "Desk")
                 .build_output_stream({2, 48000, std::nullopt}, r.output(),
                                      [&](const Error& e) { errors.push_back(e); });
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->play().ok());
    // The flag is taken before the error and read after it, which shows that a copy held by
    // someone else follows the stream's state.
    DeadFlag dead = s->dead();
    virt.inject_error("Desk", Error{kind, ""});
    const bool fatal = kind == ErrorKind::DeviceNotAvailable || kind == ErrorKind::HostUnavailable ||
                       kind == ErrorKind::StreamInvalidated;
    SCOPED_TRACE(describe(kind));
    EXPECT_EQ(marks_stream_dead(kind), fatal);
    EXPECT_EQ(dead->load(), fatal);
    // The vector is read without a lock straight after the injection, so the error callback must
    // have finished by the time inject_error returns.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].kind, kind);
    EXPECT_EQ(errors[0].text(), describe(kind));  // no message: the kind's description
    virt.tick(64);
    EXPECT_EQ(r.blocks.load(), fatal ? 0 : 1);  // a dead stream is never called again
    // Playing a stream that already runs is accepted, so for the other kinds this call succeeds a
    // second time.
    EXPECT_EQ(s->play().ok(), !fatal);
  }
}

TEST(VirtualStreams, WithoutAnErrorCallbackEachKindIsLoggedOnce) {
  VirtualHost virt({duplex("Desk")});
  Recorder r;
  auto s = device_named(virt.host(), "Desk").build_output_stream({2, 48000, std::nullopt}, r.output(), {}, "out:mix:out");
  ASSERT_TRUE(s.ok());
  // Capturing has to begin before the first injection, or its line would be missing from the
  // compared text.
  testing::internal::CaptureStderr();
  virt.inject_error("Desk", Error{ErrorKind::DeviceBusy, ""});
  virt.inject_error("Desk", Error{ErrorKind::DeviceBusy, "again"});
  virt.inject_error("Desk", Error{ErrorKind::HostUnavailable, "server gone"});
  // Repeats are recognised by kind, not by message: the second DeviceBusy stays silent although
  // its text is new. The first had no message, so its line shows the description of the kind.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pcmio: stream error on out:mix:out: device busy\n"
            "pcmio: stream error on out:mix:out: server gone\n");
  // Logging in place of a callback does not change the outcome; the fatal kind still ends the
  // stream.
  EXPECT_TRUE(s->is_dead());
}

TEST(VirtualStreams, ARemovedDeviceKillsItsStreamsAndLeavesTheList) {
  VirtualHost virt({duplex("USB"), duplex("Desk")});
  Host host = virt.host();
  Device usb = device_named(host, "USB");
  Recorder r;
  std::vector<Error> errors;
  auto s = usb.build_input_stream({2, 48000, std::nullopt}, r.input(), [&](const Error& e) { errors.push_back(e); });
  ASSERT_TRUE(s.ok() && s->play().ok());
  ASSERT_TRUE(virt.remove_device("USB"));
  EXPECT_TRUE(s->is_dead());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, ErrorKind::DeviceNotAvailable);
  EXPECT_EQ(errors[0].text(), "device \"USB\" was removed");
  EXPECT_EQ(names(host), (std::vector<std::string>{"Desk"}));
  // A handle taken before the removal can still be called, but its queries and builds now answer
  // that the device is not available.
  EXPECT_EQ(usb.supported_configs(Direction::Input).error().kind, ErrorKind::DeviceNotAvailable);
  EXPECT_EQ(usb.build_input_stream({2, 48000, std::nullopt}, r.input()).error().kind, ErrorKind::DeviceNotAvailable);

  virt.add_device(duplex("USB"));  // plugged in again: a fresh handle opens
  auto again = device_named(host, "USB").build_input_stream({2, 48000, std::nullopt}, r.input());
  EXPECT_TRUE(again.ok());
}

TEST(VirtualStreams, FailingBuildsAndPlaysFailOnce) {
  VirtualHost virt({duplex("Desk")});
  Device desk = device_named(virt.host(), "Desk");
  Recorder r;
  // The error is used up by the first build, so the same call with the same configuration succeeds
  // right after it.
  virt.fail_next_build("Desk", Error{ErrorKind::DeviceBusy, "busy"});
  auto first = desk.build_output_stream({2, 48000, std::nullopt}, r.output());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind, ErrorKind::DeviceBusy);
  auto second = desk.build_output_stream({2, 48000, std::nullopt}, r.output());
  ASSERT_TRUE(second.ok());
  // A refused play leaves the stream intact, and the second attempt on the same object starts it.
  virt.fail_next_play("Desk", Error{ErrorKind::PermissionDenied, "no"});
  EXPECT_EQ(second->play().error().kind, ErrorKind::PermissionDenied);
  EXPECT_TRUE(second->play().ok());
}

TEST(VirtualOpens, AHeldOpenBlocksItsCallerUntilReleased) {
  VirtualHost virt({duplex("Wedged"), duplex("Desk")});
  Host host = virt.host();
  Device wedged = device_named(host, "Wedged");
  virt.hold_opens("Wedged");
  Recorder r;
  // The build blocks its calling thread while opens are held, so it runs on another one. Only ok()
  // is returned, so the finished stream is dropped there as well.
  auto pending = std::async(std::launch::async, [&] {
    return wedged.build_output_stream({2, 48000, std::nullopt}, r.output()).ok();
  });
  while (virt.held_opens("Wedged") == 0) std::this_thread::yield();
  // A caller's timeout gives up while the open is still blocked...
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  // ...other devices open meanwhile...
  EXPECT_TRUE(device_named(host, "Desk").build_output_stream({2, 48000, std::nullopt}, r.output()).ok());
  // ...and the late open completes once released.
  virt.release_opens("Wedged");
  EXPECT_TRUE(pending.get());
  EXPECT_EQ(virt.held_opens("Wedged"), 0u);
}

TEST(VirtualOpens, AnOpenThatNeverReturnsIsReleasedWhenTheHostGoes) {
  // Declared outside the block so that the host is destroyed first. The destructor of a future
  // from std::async waits for its task; inside the block it would run before the host's destructor
  // and wait for an open that nothing releases.
  std::future<bool> pending;
  Recorder r;
  {
    VirtualHost virt({duplex("Wedged")});
    Device wedged = device_named(virt.host(), "Wedged");
    virt.hold_opens("Wedged");
    // The handle is captured by value because the local one dies with the block while the task may
    // still be running. The recorder is declared outside and can be captured by reference.
    pending = std::async(std::launch::async, [wedged, &r] {
      return wedged.build_output_stream({2, 48000, std::nullopt}, r.output()).ok();
    });
    while (virt.held_opens("Wedged") == 0) std::this_thread::yield();
    EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  }
  // The result is not checked, because the test asks only that the call comes back, not whether
  // the open succeeded.
  pending.get();  // returns: no thread stays blocked after the test
}

TEST(VirtualOpens, ASlowOpenTakesAtLeastItsDelay) {
  VirtualHost virt({duplex("Slow")});
  virt.set_open_delay("Slow", 30ms);
  Recorder r;
  const auto start = std::chrono::steady_clock::now();
  auto s = device_named(virt.host(), "Slow").build_output_stream({2, 48000, std::nullopt}, r.output());
  EXPECT_TRUE(s.ok());
  // Only the lower bound is tested, since scheduling can add any amount of time on top of the
  // delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(VirtualStreams, NoCallbackRunsAfterDropReturns) {
  VirtualHost virt({duplex("Desk")});
  Device desk = device_named(virt.host(), "Desk");
  std::atomic<bool> dropped{false};
  std::atomic<int> late{0};
  // Lets the test wait for twenty blocks, so the drop hits a stream that is running and not one
  // that has yet to start.
  std::atomic<int> calls{0};
  // Held by pointer so that the stream can be destroyed at a chosen line while the counters its
  // callbacks refer to live on.
  auto s = std::make_unique<Result<Stream>>(desk.build_output_stream(
      {2, 48000, std::nullopt},
      [&](std::span<float> out, const BlockInfo&) {
        calls.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // widen the window
        // The flag is read after the sleep, so a callback that was already running when the drop
        // began is counted too if the drop did not wait for it.
        if (dropped.load()) late.fetch_add(1);
        std::fill(out.begin(), out.end(), 0.0f);
      },
      [&](const Error&) {
        if (dropped.load()) late.fetch_add(1);
      }));
  ASSERT_TRUE((*s)->play().ok());
  std::atomic<bool> stop{false};
  // Ticks and errors alternate on this thread, so both the audio callback and the error callback
  // compete with the drop.
  std::thread device_thread([&] {
    while (!stop.load()) {
      virt.tick(64);
      virt.inject_error("Desk", Error{ErrorKind::DeviceBusy, ""});
    }
  });
  while (calls.load() < 20) std::this_thread::yield();
  s.reset();  // drop: stop and close
  dropped.store(true);
  // The device thread keeps ticking during this pause, which gives a late callback the chance to
  // show up before the loop is stopped.
  std::this_thread::sleep_for(20ms);
  stop.store(true);
  device_thread.join();
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(virt.open_streams("Desk"), 0u);
}
