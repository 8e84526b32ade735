// FFmpeg decoding of files the test makes with ffmpeg, and the engine decoding a buffer that has
// only a path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "app_fixture.h"
#include "audio/host/decode.h"
#include "audio/host/execute.h"
#include "audio/host/pcm_cache.h"
#include "audio/host/pcm_jobs.h"
#include "audio/host/streams.h"
#include "audio/render_graph.h"
#include "host_fixture.h"
#include "alloc_counter.h"

using namespace morva;
using namespace morva::audio;
using namespace morva::audio::host;
using morva::test::eventually;
using morva::test::HostApp;
using morva::test::virtual_device;
using shell::Json;

namespace {

struct Files {
  std::filesystem::path dir;
  Files() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "morva-host-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
  }
  ~Files() { std::filesystem::remove_all(dir); }
  // The tone on every channel (a plain upmix would leave the front pair of 5.1 silent).
  static std::string mix(int channels) {
    if (channels <= 2) return " -ac " + std::to_string(channels);
    return " -af 'pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0'";
  }
  // A one-second 440 Hz tone at `rate` with `channels`, in the container of the name's extension.
  std::string tone(const std::string& name, int rate, int channels, double seconds = 1.0) {
    const std::string path = (dir / name).string();
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=" +
                            std::to_string(seconds) + ":sample_rate=" + std::to_string(rate) + mix(channels) + " '" + path + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
  }
};

TEST(Decode, ContainersChannelsAndFailures) {
  Files f;
  struct Case {
    const char* name;
    int rate, channels;
    std::size_t out_channels;
  } cases[] = {
      {"stereo.wav", 44100, 2, 2},
      {"mono.flac", 48000, 1, 1},
      {"six.flac", 48000, 6, 2},
      {"tone.mp3", 44100, 2, 2},
      {"tone.ogg", 44100, 2, 2},
      {"tone.m4a", 44100, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = f.tone(c.name, c.rate, c.channels);
    auto d = decode_file(path);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d.value().channels.size(), c.out_channels);
    EXPECT_EQ(d.value().sample_rate, c.rate);
    // Lossy codecs pad or trim a little; the decoder is flushed, so nothing at the end is lost.
    EXPECT_NEAR(static_cast<double>(d.value().frames()), c.rate, c.rate * 0.05);
    float peak = 0;
    for (float x : d.value().channels[0]) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.05f);
  }
  // Lossless: every frame, exactly.
  EXPECT_EQ(decode_file(f.tone("exact.flac", 44100, 2)).value().frames(), 44100u);

  const std::string missing = (f.dir / "missing.flac").string();
  EXPECT_EQ(decode_file(missing).error(), "open " + missing + ": No such file or directory");
  // Files that are no audio say why in words.
  struct Bad {
    const char* name;
    const char* content;
    const char* why;
  } bad_files[] = {
      {"notes.txt", "not audio at all", "no audio stream could be recognised"},
      {"notes.mp3", "not audio at all, but named as if it were", "no audio stream could be recognised"},
      {"empty.mp3", "", "the file is empty"},
  };
  for (const auto& b : bad_files) {
    SCOPED_TRACE(b.name);
    const std::string path = (f.dir / b.name).string();
    std::ofstream(path) << b.content;
    EXPECT_EQ(decode_file(path).error(), "probe " + path + ": " + b.why);
  }
  // A colon in the name names no other protocol.
  const std::string odd = (f.dir / "http:x.wav").string();
  std::filesystem::copy_file(f.tone("plain.wav", 48000, 2), odd);
  EXPECT_TRUE(decode_file(odd).ok());
}

// Rewrites bytes of a file the test made, at `at`.
void patch(const std::string& path, std::size_t at, const std::vector<std::uint8_t>& bytes) {
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  io.seekp(static_cast<std::streamoff>(at));
  io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t find(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& what) {
  auto it = std::search(data.begin(), data.end(), what.begin(), what.end());
  EXPECT_NE(it, data.end());
  return static_cast<std::size_t>(it - data.begin());
}

std::vector<std::uint8_t> be_double(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  return out;
}

// Headers that lie about the length or the rate: the decoder reserves a bounded amount up front
// and reads what is there (the lies once made it ask for gigabytes and abort the application).
TEST(Decode, HeadersThatLieAboutLengthOrRateReserveABoundedAmount) {
  Files f;
  const std::string mkv = f.tone("long.mkv", 48000, 2, 0.5);
  {  // Duration (0x4489, an 8-byte float in milliseconds): 1e10 seconds
    const auto data = read_all(mkv);
    patch(mkv, find(data, {0x44, 0x89, 0x88}) + 3, be_double(1e13));
  }
  const std::string flac = f.tone("long.flac", 48000, 2, 0.5);
  {  // STREAMINFO's 36-bit total-samples field, all ones: it ends 4 bytes into the 8 at offset 18+8
    const std::size_t at = find(read_all(flac), {'f', 'L', 'a', 'C'}) + 4 + 4 + 13;
    auto bytes = read_all(flac);
    patch(flac, at, {static_cast<std::uint8_t>(bytes[at] | 0x0F), 0xFF, 0xFF, 0xFF, 0xFF});
  }
  const std::string wav = f.tone("fast.wav", 48000, 2, 0.5);
  {  // sample rate 2e9 and its byte rate, little-endian, in the fmt chunk
    const std::uint32_t rate = 2'000'000'000u, byte_rate = 4'000'000'000u;
    std::vector<std::uint8_t> b(8);
    for (int i = 0; i < 4; ++i) {
      b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rate >> (8 * i));
      b[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(byte_rate >> (8 * i));
    }
    patch(wav, 24, b);
  }
  for (const auto& path : {mkv, flac, wav}) {
    SCOPED_TRACE(path);
    auto d = decode_file(path);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_NEAR(static_cast<double>(d.value().frames()), 24000, 500);  // an encoder pads a little
    for (const auto& ch : d.value().channels) EXPECT_LE(ch.capacity(), std::size_t{1} << 24);
  }
  // The prime job of each survives, and the fast WAV plays (resampled down to almost nothing).
  pcmio::VirtualHost virt({virtual_device("Desk")});
  auto engine = std::make_shared<AudioEngine>(HostEnvironment{virt.host(), std::make_shared<SystemMonotonic>(), false});
  for (const auto& path : {mkv, flac, wav}) run_prime_job(engine, path);
  std::lock_guard lock(engine->ctx->worker_mutex);
  EXPECT_TRUE(engine->ctx->worker.failed_primes.empty());
  EXPECT_EQ(engine->ctx->worker.pcm_cache.size(), 3u);
}

// One corrupt AAC packet loses that packet, as ffmpeg does, rather than the whole track. The
// payload below makes FFmpeg's decoder answer "patches welcome" for it.
TEST(Decode, ACorruptPacketLosesOnlyItself) {
  Files f;
  const std::string path = (f.dir / "bad.aac").string();
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=2:sample_rate=44100"
                          " -ac 2 -c:a aac '" + path + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto data = read_all(path);
  std::vector<std::size_t> frames;  // ADTS sync words
  for (std::size_t i = 0; i + 1 < data.size(); ++i)
    if (data[i] == 0xFF && (data[i + 1] & 0xF6) == 0xF0) frames.push_back(i);
  ASSERT_GT(frames.size(), 41u);
  const std::size_t k = frames[40];
  const std::size_t len = ((data[k + 3] & 3u) << 11) | (data[k + 4] << 3) | (data[k + 5] >> 5);
  std::uint32_t x = 5;
  std::vector<std::uint8_t> noise;
  for (std::size_t j = k + 7; j < k + len; ++j) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<std::uint8_t>(x >> 16));
  }
  patch(path, k + 7, noise);
  auto d = decode_file(path);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_GT(d.value().frames(), 88200u - 3 * 1024);
}

// A float file carrying one NaN and one Inf: they enter the engine as silence.
TEST(Decode, NonFiniteSamplesBecomeZero) {
  Files f;
  const std::string path = (f.dir / "float.wav").string();
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=0.1:sample_rate=48000"
                          " -ac 2 -c:a pcm_f32le -map_metadata -1 -fflags +bitexact '" + path + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::size_t data = find(read_all(path), {'d', 'a', 't', 'a'}) + 8;
  const float nan = std::nanf(""), inf = INFINITY;
  std::vector<std::uint8_t> b(4);
  std::memcpy(b.data(), &nan, 4);
  patch(path, data + 8 * 100, b);  // frame 100, left
  std::memcpy(b.data(), &inf, 4);
  patch(path, data + 8 * 200 + 4, b);  // frame 200, right
  auto d = decode_file(path);
  ASSERT_TRUE(d.ok()) << d.error();
  for (const auto& ch : d.value().channels)
    for (float x : ch) ASSERT_TRUE(std::isfinite(x));
  EXPECT_EQ(d.value().channels[0][100], 0.0f);
  EXPECT_EQ(d.value().channels[1][200], 0.0f);
  EXPECT_NE(d.value().channels[0][101], 0.0f);
}

// A file that failed is not decoded (nor logged) again on every apply, until it changes.
TEST(Decode, AFailedPathIsRetriedOnlyOnceTheFileChanges) {
  Files f;
  const std::string path = (f.dir / "later.wav").string();
  std::ofstream(path) << "not yet";
  pcmio::VirtualHost virt({virtual_device("Desk")});
  auto engine = std::make_shared<AudioEngine>(HostEnvironment{virt.host(), std::make_shared<SystemMonotonic>(), false});
  testing::internal::CaptureStderr();
  run_prime_job(engine, path);
  run_prime_job(engine, path);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines, "[morva] pcmio: prime " + path + ": probe " + path + ": no audio stream could be recognised\n");
  std::filesystem::remove(path);
  std::filesystem::copy_file(f.tone("good.wav", 48000, 2, 0.25), path);
  run_prime_job(engine, path);
  std::lock_guard lock(engine->ctx->worker_mutex);
  EXPECT_NE(cache_lookup(engine->ctx->worker, path, rate_key(48000)), nullptr);
  EXPECT_TRUE(engine->ctx->worker.failed_primes.empty());
}

TEST(Decode, ABufferWithOnlyAPathIsDecodedByTheEngineAndInstalled) {
  Files f;
  const std::string path = f.tone("track.flac", 44100, 2, 0.5);
  pcmio::VirtualHost virt({virtual_device("Desk")});
  HostApp h(std::make_shared<HostEnvironment>(HostEnvironment{virt.host(), std::make_shared<SystemMonotonic>(), false}));
  Json spec = Json::parse(R"({
    "buffers": [],
    "nodes": [{"kind": "source", "id": "deck-1:source", "buffer": "deck-1:buffer", "input": null, "offset": 0,
               "playing": false, "rate": 1, "pitch": 1, "loop": null}],
    "edges": [["deck-1:source", "master"], ["master", "mix:out"]],
    "master": {"kind": "gain", "id": "master", "gain": 1},
    "outputs": [{"id": "mix:out", "device": "Desk", "channels": {"left": 0, "right": 1}}],
    "inputs": []
  })");
  spec["buffers"] = Json::array({{{"id", "deck-1:buffer"}, {"path", path}, {"upload", false}}});
  EXPECT_EQ(h.call("audio_apply", {{"seq", 1}, {"spec", spec}}).json_text, R"({"failedBuffers":[],"warmBuffers":[]})");
  // The prime job decodes, resamples to 48 kHz and caches; the next apply finds it warm.
  int seq = 2;
  ASSERT_TRUE(eventually([&] {
    return h.call("audio_apply", {{"seq", seq++}, {"spec", spec}}).json_text ==
           R"({"failedBuffers":[],"warmBuffers":["deck-1:buffer"]})";
  }));
}

TEST(Decode, PrimeInstallsIntoWaitingSourcesWithoutAnotherApply) {
  Files f;
  const std::string path = f.tone("track.wav", 44100, 2, 0.5);
  pcmio::VirtualHost virt({virtual_device("Desk")});
  auto engine = std::make_shared<AudioEngine>(HostEnvironment{virt.host(), std::make_shared<SystemMonotonic>(), false});
  WireGraphSpec spec;
  spec.buffers.push_back({"b", path, false});
  SourceSpec s;
  s.id = "deck-1:source";
  s.buffer = "b";
  spec.nodes.emplace_back(s);
  spec.edges = {{"deck-1:source", "master"}, {"master", "mix:out"}};
  spec.master.id = "master";
  spec.outputs.push_back({"mix:out", "Desk", {0, 1}});
  apply_spec(engine, spec);
  // The test's thread plays the device blocks (it stands in for the render thread).
  ASSERT_TRUE(eventually([&] {
    virt.tick(16);
    auto& g = engine->ctx->render.live;
    auto* src = g ? std::get_if<SourceNode>(find_node(*g, "deck-1:source")) : nullptr;
    return src && src->pcm != nullptr;
  }));
  auto* src = std::get_if<SourceNode>(find_node(*engine->ctx->render.live, "deck-1:source"));
  EXPECT_EQ(src->pcm->sample_rate, 48000);
  EXPECT_EQ(src->pcm->frames(), 24000u);  // round(22050 × 48000 / 44100)
  std::lock_guard lock(engine->ctx->worker_mutex);
  EXPECT_TRUE(engine->ctx->worker.priming.empty());
}

TEST(Capture, TheCaptureCallbackAllocatesNothing) {
  auto ring = std::make_shared<StereoRing>(48000, 48000);
  InputCapture capture("deck-1:in", ring, 6, 4, 5);
  std::vector<float> block(6 * 4096, 0.25f);
  capture(block.data(), block.size());  // the first call writes the debug line
  morva::test::AllocationCounter counter;
  for (int i = 0; i < 50; ++i) capture(block.data(), block.size());
  EXPECT_EQ(counter.allocations(), 0u);
  EXPECT_EQ(counter.frees(), 0u);
}

}  // namespace
