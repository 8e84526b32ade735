// FFmpeg decoding of files the test makes with ffmpeg, and the engine decoding a buffer that has
// only a path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app_fixture.h"
#include "audio/host/decode.h"
#include "audio/host/execute.h"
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
  const std::string text = (f.dir / "notes.txt").string();
  std::ofstream(text) << "not audio at all";
  auto bad = decode_file(text);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("probe " + text + ": ", 0), 0u) << bad.error();
  // A colon in the name names no other protocol.
  const std::string odd = (f.dir / "http:x.wav").string();
  std::filesystem::copy_file(f.tone("plain.wav", 48000, 2), odd);
  EXPECT_TRUE(decode_file(odd).ok());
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
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(engine->ctx->engine_mutex);
    auto& g = engine->ctx->engine.pending;
    auto* src = g ? std::get_if<SourceNode>(&g->nodes.at("deck-1:source")) : nullptr;
    return src && src->pcm != nullptr;
  }));
  std::lock_guard lock(engine->ctx->engine_mutex);
  auto* src = std::get_if<SourceNode>(&engine->ctx->engine.pending->nodes.at("deck-1:source"));
  EXPECT_EQ(src->pcm->sample_rate, 48000);
  EXPECT_EQ(src->pcm->frames(), 24000u);  // round(22050 × 48000 / 44100)
  EXPECT_TRUE(engine->ctx->engine.priming.empty());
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
