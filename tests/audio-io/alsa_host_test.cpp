// The system host's ALSA path (PortAudio) against ALSA's own "null" plugin, which plays and captures
// without hardware. A private ~/.asoundrc defines two null devices, one of them as ALSA's default;
// no JACK server is reachable. The null plugin does not keep time, so its callbacks run flat out:
// tests only count that they happened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "alloc_counter.h"
#include "pcmio/host.h"

using namespace pcmio;
using namespace std::chrono_literals;

namespace {

const SystemHostOptions kTestHost{.client_name = "pcmio-test"};

// The environment is set once for the suite, before any test calls system_host, so the first
// PortAudio start already reads the private configuration.
class AlsaHost : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs going on at the same time out of each other's directory.
    home_ = std::filesystem::temp_directory_path() / ("morva-alsa-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    // The temporary stream closes at the end of the statement, so the file is complete before ALSA
    // reads it. The "!" replaces an existing default definition instead of merging with it.
    std::ofstream(home_ / ".asoundrc") << "pcm.!default { type null }\n"
                                          "pcm.morva_null { type null }\n";
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("JACK_DEFAULT_SERVER", ("morva-absent-" + std::to_string(::getpid())).c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
  }
  static void TearDownTestSuite() {
    // With an error code, remove_all reports failure without throwing, so leftover files cannot
    // fail the suite.
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // Takes a new listing on each call and returns a copy of the handle. A failed listing and an
  // absent name both give nullopt; devices whose name cannot be read are skipped.
  static std::optional<Device> find(const std::string& name) {
    auto list = system_host(kTestHost).devices();
    if (!list.ok()) return std::nullopt;
    for (auto& d : list.value())
      if (d.name().ok() && d.name().value() == name) return d;
    return std::nullopt;
  }

  // Returns true once the counter is at or past n, and false after about 10 s, so a stream that
  // never runs fails its test instead of hanging it.
  static bool wait_for(const std::atomic<int>& counter, int n) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (counter.load() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  static inline std::filesystem::path home_;
};

}  // namespace

TEST_F(AlsaHost, ListsTheNullDevicesQuietlyAndNamesAlsasDefaultApart) {
  // The capture spans the listing and the default lookup, since either may be the call that starts
  // PortAudio and makes ALSA probe its devices.
  testing::internal::CaptureStderr();
  auto list = system_host(kTestHost).devices();
  auto def = system_host(kTestHost).default_device(Direction::Output);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (auto& d : list.value()) names.push_back(d.name().value());
  EXPECT_EQ(names, (std::vector<std::string>{"morva_null", "default (ALSA)"}));
  ASSERT_TRUE(def);
  EXPECT_EQ(def->name().value(), "default (ALSA)");
  // Only the shown name gets the suffix; the uid keeps ALSA's own "default".
  EXPECT_EQ(def->uid(), "alsa:default#0");

  auto configs = def->supported_configs(Direction::Output);
  ASSERT_TRUE(configs.ok());
  ASSERT_EQ(configs->size(), 1u);
  const SupportedConfig& c = configs->front();
  EXPECT_GE(c.channels, 2u);
  EXPECT_EQ(c.format, SampleFormat::F32);
  EXPECT_LE(c.min_rate, 44100u);
  EXPECT_GE(c.max_rate, 48000u);
  EXPECT_FALSE(c.buffer_size.has_value());  // PortAudio does not report buffer sizes
  EXPECT_GT(def->default_config(Direction::Output).value().sample_rate, 0u);
}

TEST_F(AlsaHost, StreamsRunAllocateNothingAndStopAtDrop) {
  auto device = find("morva_null");
  ASSERT_TRUE(device);
  // Declared before the streams, whose callbacks hold references to them: locals are destroyed in
  // reverse order, so the streams go first.
  std::atomic<int> calls{0}, in_calls{0}, late{0};
  std::atomic<bool> dropped{false};
  std::atomic<std::size_t> allocs{0};
  std::atomic<std::uint32_t> frames{0};
  // Needs no atomic, as only the output callback touches it.
  std::size_t base = 0;
  // Held by pointer so that the test can destroy the stream at a chosen moment.
  auto out = std::make_unique<Result<Stream>>(device->build_output_stream(
      {2, 48000, 256}, [&](std::span<float> s, const BlockInfo& info) {
        if (dropped.load()) late.fetch_add(1);
        std::fill(s.begin(), s.end(), 0.0f);
        frames = info.frames;
        const int n = calls.fetch_add(1);
        // n counts the earlier calls. The first block (n = 0) may allocate while things warm up,
        // the second sets the base, and from the third on the difference is stored. It is
        // cumulative, so one allocation in any later block stays visible.
        if (n == 1) base = morva::test::thread_allocations();
        if (n > 1) allocs = morva::test::thread_allocations() - base;
      }));
  ASSERT_TRUE(out->ok()) << out->error().text();
  auto in = device->build_input_stream({2, 48000, 256}, [&](std::span<const float>, const BlockInfo&) {
    in_calls.fetch_add(1);
  });
  ASSERT_TRUE(in.ok()) << in.error().text();
  ASSERT_TRUE((*out)->play().ok());
  ASSERT_TRUE(in->play().ok());
  ASSERT_TRUE(wait_for(calls, 50));
  ASSERT_TRUE(wait_for(in_calls, 50));
  EXPECT_EQ(frames.load(), 256u);
  EXPECT_EQ(allocs.load(), 0u);
  EXPECT_EQ((*out)->buffer_frames(), 256u);
  EXPECT_FALSE((*out)->is_dead());

  // The flag is raised only after the destructor has returned. Callbacks during the drop are
  // allowed; in the other order they would be counted as late.
  out.reset();
  dropped.store(true);
  // The null device runs without pacing, so a callback still alive would show up well within this
  // time.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(late.load(), 0);
}

// Listings restart PortAudio to rescan once its streams are closed; a device handle from before the
// restart still opens (it is found again by its uid).
TEST_F(AlsaHost, ARescanKeepsTheListAndOldHandlesStillOpen) {
  auto before = find("morva_null");
  ASSERT_TRUE(before);
  // No stream is open here, so nothing holds back the restart that the next find brings.
  std::this_thread::sleep_for(600ms);  // the rescan is due
  auto again = find("morva_null");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->uid(), before->uid());
  std::atomic<int> calls{0};
  // Opens through the handle from before the rescan, not the new one. No buffer size is requested,
  // so the host picks the block length.
  auto s = before->build_output_stream({2, 48000, std::nullopt}, [&](std::span<float> out, const BlockInfo&) {
    std::fill(out.begin(), out.end(), 0.0f);
    calls.fetch_add(1);
  });
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_TRUE(s->play().ok());
  EXPECT_TRUE(wait_for(calls, 10));
}
