// The system host against real components: a JACK dummy server of this test's own (device
// "system", 2 in and 2 out, 48000 Hz, blocks of 256) and PortAudio's ALSA host API on a machine
// without a sound card.
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "alloc_counter.h"
#include "jackd_fixture.h"
#include "pcmio/host.h"

using namespace pcmio;
using namespace std::chrono_literals;

namespace {

const SystemHostOptions kTestHost{.client_name = "pcmio-test"};

class SystemHost : public testing::Test {
 protected:
  void SetUp() override {
    if (!morva::test::OwnJackd::available()) GTEST_SKIP() << "jackd is not installed";
    ASSERT_TRUE(jackd_.start());
  }

  std::optional<Device> find(const std::string& name) {
    auto list = system_host(kTestHost).devices();
    if (!list.ok()) return std::nullopt;
    for (auto& d : list.value())
      if (d.name().ok() && d.name().value() == name) return d;
    return std::nullopt;
  }

  // Waits (loosely: callbacks run at the real rate) until the counter reaches n.
  static bool wait_for(const std::atomic<int>& counter, int n, std::chrono::seconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (counter.load() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  morva::test::OwnJackd jackd_;
};

}  // namespace

TEST_F(SystemHost, ListsTheJackDeviceQuietlyWithoutASoundCard) {
  testing::internal::CaptureStderr();
  auto list = system_host(kTestHost).devices();  // the first use starts PortAudio and probes ALSA
  auto out = system_host(kTestHost).default_device(Direction::Output);
  auto in = system_host(kTestHost).default_device(Direction::Input);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "");  // neither ALSA's nor JACK's library diagnostics reach standard error
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (auto& d : list.value()) names.push_back(d.name().value());
  EXPECT_EQ(names, std::vector<std::string>{"system"});  // no ALSA device, and none of our own clients

  ASSERT_TRUE(out && in);
  EXPECT_EQ(out->name().value(), "system");
  EXPECT_EQ(in->name().value(), "system");
  const SupportedConfig expected{2, 48000, 48000, BufferSizeRange{256, 256}, SampleFormat::F32};
  EXPECT_EQ(out->supported_configs(Direction::Output).value(), std::vector<SupportedConfig>{expected});
  EXPECT_EQ(out->supported_configs(Direction::Input).value(), std::vector<SupportedConfig>{expected});
  auto def = out->default_config(Direction::Output);
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(def->sample_rate, 48000u);
  EXPECT_EQ(def->channels, 2u);
  EXPECT_TRUE(out->latency_frames(Direction::Output).has_value());
}

TEST_F(SystemHost, AJackClientNamedDefaultIsListedUnderAnotherName) {
  jack_status_t status{};
  jack_client_t* c = jack_client_open("default", static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(jack_port_register(c, "playback_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0), nullptr);
  EXPECT_TRUE(find("default (JACK)").has_value());
  EXPECT_FALSE(find("default").has_value());
  jack_client_close(c);
}

// A JACK client with playback ports is a device; when it quits, its streams die like those of an
// unplugged device, and a new stream opens once it is back.
TEST_F(SystemHost, AJackClientThatQuitsKillsItsStreams) {
  auto make_box = [] {
    jack_status_t status{};
    jack_client_t* c = jack_client_open("deckbox", static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
    if (c) {
      jack_port_register(c, "playback_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
      jack_port_register(c, "playback_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
      jack_activate(c);
    }
    return c;
  };
  jack_client_t* box = make_box();
  ASSERT_NE(box, nullptr);
  auto device = find("deckbox");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->supported_configs(Direction::Output).value().front().channels, 2u);
  EXPECT_TRUE(device->supported_configs(Direction::Input).value().empty());
  std::atomic<int> calls{0}, errors{0};
  std::atomic<ErrorKind> kind{ErrorKind::Other};
  auto render = [&](std::span<float> out, const BlockInfo&) {
    std::fill(out.begin(), out.end(), 0.0f);
    calls.fetch_add(1);
  };
  auto s = device->build_output_stream({2, 48000, std::nullopt}, render, [&](const Error& e) {
    kind = e.kind;
    errors.fetch_add(1);
  });
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_TRUE(s->play().ok());
  ASSERT_TRUE(wait_for(calls, 5));

  jack_client_close(box);
  ASSERT_TRUE(wait_for(errors, 1));
  EXPECT_TRUE(s->is_dead());
  EXPECT_EQ(kind.load(), ErrorKind::DeviceNotAvailable);
  EXPECT_FALSE(find("deckbox").has_value());
  EXPECT_EQ(device->build_output_stream({2, 48000, std::nullopt}, render).error().kind,
            ErrorKind::DeviceNotAvailable);

  box = make_box();
  ASSERT_NE(box, nullptr);
  auto back = find("deckbox");
  ASSERT_TRUE(back);
  std::atomic<int> new_calls{0};
  auto fresh = back->build_output_stream({2, 48000, std::nullopt}, [&](std::span<float> out, const BlockInfo&) {
    std::fill(out.begin(), out.end(), 0.0f);
    new_calls.fetch_add(1);
  });
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(fresh->play().ok());
  EXPECT_TRUE(wait_for(new_calls, 5));
  EXPECT_EQ(errors.load(), 1);
  fresh = Error{};  // drop the streams before the device client goes
  s = Error{};
  jack_client_close(box);
}

TEST_F(SystemHost, OutputAndInputStreamsRunOnTheJackDevice) {
  auto device = find("system");
  ASSERT_TRUE(device);
  std::atomic<int> out_calls{0}, in_calls{0};
  std::atomic<std::uint32_t> out_frames{0}, in_channels{0};
  std::atomic<std::size_t> out_allocs{0}, in_allocs{0};
  std::size_t out_base = 0, in_base = 0;
  auto out = device->build_output_stream(
      {2, 48000, std::nullopt},
      [&](std::span<float> s, const BlockInfo& info) {
        std::fill(s.begin(), s.end(), 0.25f);
        out_frames = info.frames;
        // From the second block on, the callback thread's allocation count must not move.
        const int n = out_calls.fetch_add(1);
        if (n == 1) out_base = morva::test::thread_allocations();
        if (n > 1) out_allocs = morva::test::thread_allocations() - out_base;
      },
      {}, "out:mix:out");
  ASSERT_TRUE(out.ok()) << out.error().text();
  auto in = device->build_input_stream(
      {2, 48000, 256},
      [&](std::span<const float> s, const BlockInfo& info) {
        in_channels = s.size() == std::size_t(info.frames) * info.channels ? info.channels : 0;
        const int n = in_calls.fetch_add(1);
        if (n == 1) in_base = morva::test::thread_allocations();
        if (n > 1) in_allocs = morva::test::thread_allocations() - in_base;
      },
      {}, "in:deck-1:in");
  ASSERT_TRUE(in.ok()) << in.error().text();

  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(out_calls.load(), 0);  // built paused
  ASSERT_TRUE(out->play().ok());
  ASSERT_TRUE(in->play().ok());
  ASSERT_TRUE(wait_for(out_calls, 20));
  ASSERT_TRUE(wait_for(in_calls, 20));
  EXPECT_EQ(out_frames.load(), 256u);
  EXPECT_EQ(in_channels.load(), 2u);
  EXPECT_EQ(out->buffer_frames(), 256u);
  EXPECT_EQ(out_allocs.load(), 0u);
  EXPECT_EQ(in_allocs.load(), 0u);
  EXPECT_FALSE(out->is_dead());

  ASSERT_TRUE(out->pause().ok());
  std::this_thread::sleep_for(30ms);
  const int paused_at = out_calls.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(out_calls.load(), paused_at);
  ASSERT_TRUE(out->play().ok());
  EXPECT_TRUE(wait_for(out_calls, paused_at + 5));
}

TEST_F(SystemHost, AConfigurationTheServerCannotRunIsRefused) {
  auto device = find("system");
  ASSERT_TRUE(device);
  auto silent = [](std::span<float> s, const BlockInfo&) { std::fill(s.begin(), s.end(), 0.0f); };
  struct Case {
    StreamConfig config;
    const char* text;
  } cases[] = {
      {{2, 44100, std::nullopt}, "sample rate 44100 Hz is not the JACK server's 48000 Hz"},
      {{2, 48000, 128}, "buffer size 128 is not the JACK server's 256"},
      {{3, 48000, std::nullopt}, "3 channels requested, JACK device \"system\" has 2"},
  };
  for (const auto& c : cases) {
    auto s = device->build_output_stream(c.config, silent);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, ErrorKind::ConfigNotSupported);
    EXPECT_EQ(s.error().text(), c.text);
  }
}

TEST_F(SystemHost, NoCallbackRunsAfterDropReturns) {
  auto device = find("system");
  ASSERT_TRUE(device);
  std::atomic<bool> dropped{false};
  std::atomic<int> calls{0}, late{0};
  auto s = std::make_unique<Result<Stream>>(device->build_output_stream(
      {2, 48000, std::nullopt}, [&](std::span<float> out, const BlockInfo&) {
        if (dropped.load()) late.fetch_add(1);
        std::fill(out.begin(), out.end(), 0.0f);
        calls.fetch_add(1);
      }));
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE((*s)->play().ok());
  ASSERT_TRUE(wait_for(calls, 10));
  s.reset();
  dropped.store(true);
  std::this_thread::sleep_for(50ms);  // several periods of the server
  EXPECT_EQ(late.load(), 0);
}

// Stopped (SIGTERM) or crashed (SIGKILL): the stream dies either way and a new one opens later.
class SystemHostServerLoss : public SystemHost, public testing::WithParamInterface<bool> {};

TEST_P(SystemHostServerLoss, MarksTheStreamDeadAndANewStreamOpensWhenTheServerIsBack) {
  auto device = find("system");
  ASSERT_TRUE(device);
  std::atomic<int> calls{0}, errors{0};
  std::atomic<ErrorKind> kind{ErrorKind::Other};
  auto render = [&](std::span<float> out, const BlockInfo&) {
    std::fill(out.begin(), out.end(), 0.0f);
    calls.fetch_add(1);
  };
  auto s = device->build_output_stream({2, 48000, std::nullopt}, render, [&](const Error& e) {
    kind = e.kind;
    errors.fetch_add(1);
  });
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->play().ok());
  ASSERT_TRUE(wait_for(calls, 10));
  DeadFlag dead = s->dead();
  // A stream that was built and never played lives through the restart and is dropped after it.
  auto idle = std::make_unique<Result<Stream>>(device->build_input_stream(
      {2, 48000, std::nullopt}, [](std::span<const float>, const BlockInfo&) {}, [](const Error&) {}));
  ASSERT_TRUE(idle->ok());

  jackd_.stop(GetParam());
  ASSERT_TRUE(wait_for(errors, 1));
  EXPECT_TRUE(dead->load());
  EXPECT_EQ(kind.load(), ErrorKind::HostUnavailable);
  EXPECT_FALSE(find("system").has_value());  // no server, no JACK device
  EXPECT_FALSE(system_host(kTestHost).default_device(Direction::Output).has_value());
  EXPECT_FALSE(s->play().ok());
  EXPECT_EQ(device->build_output_stream({2, 48000, std::nullopt}, render).error().kind,
            ErrorKind::HostUnavailable);

  ASSERT_TRUE(jackd_.start());
  auto again = find("system");
  ASSERT_TRUE(again);
  std::atomic<int> new_calls{0};
  auto fresh = again->build_output_stream({2, 48000, std::nullopt}, [&](std::span<float> out, const BlockInfo&) {
    std::fill(out.begin(), out.end(), 0.0f);
    new_calls.fetch_add(1);
  });
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  ASSERT_TRUE(fresh->play().ok());
  EXPECT_TRUE(wait_for(new_calls, 10));
  EXPECT_EQ(errors.load(), 1);  // the dead stream reported once
  EXPECT_TRUE((*idle)->is_dead());
  idle.reset();
  EXPECT_TRUE(wait_for(new_calls, new_calls.load() + 5));  // the new stream runs on
}

INSTANTIATE_TEST_SUITE_P(StopOrCrash, SystemHostServerLoss, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Crash" : "Stop"; });

// PortAudio is restarted to rescan ALSA; a PortAudio that connected to a JACK server which then
// went away would abort the process when terminated. Listings must survive the server coming and
// going in every order.
TEST_F(SystemHost, ListingsSurviveJackdComingAndGoing) {
  const auto rescan_due = [] { std::this_thread::sleep_for(600ms); };
  jackd_.stop();
  EXPECT_FALSE(find("system").has_value());  // PortAudio starts without a JACK server
  ASSERT_TRUE(jackd_.start());
  rescan_due();
  EXPECT_TRUE(find("system").has_value());  // restarted: PortAudio has now met the server
  jackd_.stop();
  rescan_due();
  EXPECT_FALSE(find("system").has_value());  // and must not be terminated now
  ASSERT_TRUE(jackd_.start());
  rescan_due();
  auto device = find("system");
  ASSERT_TRUE(device.has_value());
  std::atomic<int> calls{0};
  auto s = device->build_output_stream({2, 48000, std::nullopt}, [&](std::span<float> out, const BlockInfo&) {
    std::fill(out.begin(), out.end(), 0.0f);
    calls.fetch_add(1);
  });
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->play().ok());
  EXPECT_TRUE(wait_for(calls, 5));
}

// Listings run on a blocking pool while streams open on threads of their own, all at once.
TEST_F(SystemHost, ListingAndOpeningFromManyThreadsAtOnce) {
  std::atomic<int> opened{0}, ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        auto list = system_host(kTestHost).devices();
        auto def = system_host(kTestHost).default_device(t % 2 ? Direction::Input : Direction::Output);
        if (!list.ok() || !def) continue;
        std::atomic<int> calls{0};
        auto s = t % 2 ? def->build_input_stream({2, 48000, std::nullopt},
                                                 [&](std::span<const float>, const BlockInfo&) { calls.fetch_add(1); })
                       : def->build_output_stream({2, 48000, std::nullopt}, [&](std::span<float> out, const BlockInfo&) {
                           std::fill(out.begin(), out.end(), 0.0f);
                           calls.fetch_add(1);
                         });
        if (!s.ok() || !s->play().ok()) continue;
        opened.fetch_add(1);
        if (wait_for(calls, 3)) ran.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(opened.load(), 12);
  EXPECT_EQ(ran.load(), 12);
}
