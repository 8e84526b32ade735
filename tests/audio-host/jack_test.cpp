// The audio commands on the real device layer: PortAudio/JACK against a JACK dummy server that
// this test process starts for itself, so killing and restarting it disturbs nobody else.
#include <gtest/gtest.h>

#include <pcmio/host.h>

#include "app_fixture.h"
#include "host_fixture.h"
#include "jackd_fixture.h"

using namespace morva;
using namespace morva::audio::host;
using morva::test::eventually;
using morva::test::HostApp;
using morva::test::is_error;
using morva::test::planar_bytes;
using shell::Json;

namespace {

// Each test gets its own server and its own app on the system environment. The app is built last
// and destroyed first, so its streams open and close while the server is up.
class JackHost : public testing::Test {
 protected:
  void SetUp() override {
    if (!morva::test::OwnJackd::available()) GTEST_SKIP() << "jackd is not installed";
    ASSERT_TRUE(jackd_.start());
    // A started server is not enough: the app is built only once the device layer reports a
    // default output, because the graph routes to real devices.
    ASSERT_TRUE(eventually([] { return morva::audio::host::system_audio_host().default_device(pcmio::Direction::Output).has_value(); }, 10));
    app_ = std::make_unique<HostApp>(std::make_shared<HostEnvironment>(system_environment()));
  }
  // This also runs after a skipped SetUp, when app_ is still empty and the reset does nothing.
  // jackd_ is a member, so it is destroyed later than the app.
  void TearDown() override { app_.reset(); }

  // Builds a graph of source, meter, master and output in a row, with the source stopped. The
  // source looks for "deck-1:buffer", so buffer_id has to be that name for the deck to have audio.
  // A null path leaves the samples to a later upload.
  static Json one_deck(const std::string& buffer_id, Json path) {
    Json spec = Json::parse(R"({
      "nodes": [{"kind": "source", "id": "deck-1:source", "buffer": "deck-1:buffer", "input": null, "offset": 0,
                 "playing": false, "rate": 1, "pitch": 1, "loop": null},
                {"kind": "analyser", "id": "deck-1:meter"}],
      "edges": [["deck-1:source", "deck-1:meter"], ["deck-1:meter", "master"], ["master", "mix:out"]],
      "master": {"kind": "gain", "id": "master", "gain": 1},
      "outputs": [{"id": "mix:out", "device": "system", "channels": {"left": 0, "right": 1}}],
      "inputs": [{"id": "deck-2:in", "device": "default", "channels": {"left": 0, "right": 1}}]
    })");
    spec["buffers"] = Json::array({{{"id", buffer_id}, {"path", path}, {"upload", true}}});
    return spec;
  }
  // Asking takes a sequence number like the other ordered commands. sampleRate is null while no
  // output stream is open.
  Json latency(int seq) { return Json::parse(app_->call("audio_latency", {{"seq", seq}}).json_text); }
  // Scans all the events returned, so it does not tell which play ended; a test needs a single
  // play for the answer to be clear.
  bool ended() {
    for (const auto& e : app_->events())
      if (Json::parse(e.payload_json)["type"] == "source-ended") return true;
    return false;
  }
  // Gathers positions in event order and skips entries whose position is not a number.
  std::vector<double> positions() {
    std::vector<double> out;
    for (const auto& e : app_->events()) {
      auto j = Json::parse(e.payload_json);
      if (j["type"] == "telemetry")
        for (const auto& entry : j["entries"])
          if (entry["position"].is_number()) out.push_back(entry["position"]);
    }
    return out;
  }

  morva::test::OwnJackd jackd_;
  std::unique_ptr<HostApp> app_;
};

TEST_F(JackHost, TheTypicalRequestPlaysThroughTheJackServer) {
  auto start = Json::parse(app_->call("audio_start", {{"seq", 1}}).json_text);
  EXPECT_EQ(start["sampleRate"], 48000);
  // A buffer that still waits for its upload counts as neither failed nor warm, so both lists are
  // empty.
  EXPECT_EQ(app_->call("audio_apply", {{"seq", 2}, {"spec", one_deck("deck-1:buffer", nullptr)}}).json_text,
            R"({"failedBuffers":[],"warmBuffers":[]})");
  std::vector<float> tone(9600, 0.25f);  // 0.2 s at 48 kHz
  // The upload carries its sequence number as a header, which places it between the apply (2) and
  // the play command (4).
  auto up = app_->upload({{"x-morva-buffer-id", "deck-1:buffer"},
                          {"x-morva-sample-rate", "48000"},
                          {"x-morva-channels", "2"},
                          {"x-morva-seq", "3"}},
                         planar_bytes({tone, tone}));
  EXPECT_EQ(up.json_text, "null");
  EXPECT_EQ(app_->call("audio_set_playing", {{"seq", 4}, {"sourceId", "deck-1:source"}, {"playing", true}}).json_text,
            "null");
  ASSERT_TRUE(eventually([&] { return ended(); }, 10));
  auto p = positions();
  ASSERT_GE(p.size(), 2u);
  // The greatest position is checked, not the last, so the test does not depend on where the
  // playhead rests after the end.
  EXPECT_GT(*std::max_element(p.begin(), p.end()), 0.0);
  auto l = latency(5);
  EXPECT_EQ(l["sampleRate"], 48000.0);
  EXPECT_EQ(l["bufferFrames"], 256);  // the server's period
  auto inputs = app_->call("audio_list_inputs", Json::object());
  EXPECT_NE(inputs.json_text.find(R"("name":"system")"), std::string::npos);
}

TEST_F(JackHost, AKilledServerMarksTheStreamDeadAndTelemetryReopensItWhenTheServerIsBack) {
  app_->call("audio_start", {{"seq", 1}});
  app_->call("audio_apply", {{"seq", 2}, {"spec", one_deck("deck-1:buffer", nullptr)}});
  // The number of polls below is not known beforehand, so a counter gives every request the next
  // number and none is repeated or skipped.
  int seq = 3;
  ASSERT_EQ(latency(seq++)["sampleRate"], 48000.0);
  jackd_.stop(/*crash=*/false);
  // The dead stream is dropped by the repair, which cannot open a new one while the server is gone.
  ASSERT_TRUE(eventually([&] { return latency(seq++)["sampleRate"].is_null(); }, 10));
  ASSERT_TRUE(jackd_.start());
  ASSERT_TRUE(eventually([&] { return latency(seq++)["sampleRate"] == 48000.0; }, 30));
  // And it renders again: a fresh upload plays to its end.
  std::vector<float> tone(4800, 0.25f);
  app_->upload({{"x-morva-buffer-id", "deck-1:buffer"},
                {"x-morva-sample-rate", "48000"},
                {"x-morva-channels", "1"},
                {"x-morva-seq", std::to_string(seq++)}},
               planar_bytes({tone}));
  // The graph is not applied again: the one sent as number 2 has to survive the loss of its
  // stream. Nothing was played earlier in this test, so a source-ended event can only come from
  // this play.
  app_->call("audio_set_playing", {{"seq", seq++}, {"sourceId", "deck-1:source"}, {"playing", true}});
  EXPECT_TRUE(eventually([&] { return ended(); }, 10));
}

}  // namespace
