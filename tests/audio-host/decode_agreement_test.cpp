// The engine's decode of a file and the page's (decodeAudioData in the real WebKitGTK webview,
// through GStreamer) start together, for every extension the interface accepts: a deck whose
// engine decodes the track's path itself then plays what the page analysed, not a few
// milliseconds beside its beat grid (an MP3's encoder delay is 25 ms).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "audio/host/decode.h"
#include "morva/config/app_context.h"
#include "test_assets.h"
#include "webview_harness.h"

using namespace morva;
using shell::Json;
namespace fs = std::filesystem;

namespace {

// The interface's accepted extensions, each with an encoding of its usual codec.
const std::vector<std::pair<std::string, std::string>> kFormats = {
    {"mp3", "-c:a libmp3lame -b:a 320k"}, {"ogg", "-c:a libvorbis"}, {"oga", "-c:a flac -f ogg"},
    {"opus", "-c:a libopus"},             {"wav", ""},               {"m4a", "-c:a aac"},
    {"flac", ""},                         {"aiff", ""},              {"aif", "-f aiff"},
    {"webm", "-c:a libopus -f webm"},     {"mp4", "-c:a aac -f mp4"},
};

// Half a second of silence, a 10 ms click, then silence: where the click starts is easy to find.
void make_click_files(const fs::path& dir) {
  const fs::path wav = dir / "base.wav";
  const std::string base = "sox -q -n -r 44100 -c 2 '" + wav.string() +
                           "' synth 0.5 sine 0 : synth 0.01 square 1000 : synth 1.49 sine 0";
  ASSERT_EQ(std::system(base.c_str()), 0) << base;
  for (const auto& [ext, codec] : kFormats) {
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -i '" + wav.string() + "' " + codec + " '" +
                            (dir / ("click." + ext)).string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
}

// The first sample above 0.1 of the first channel, in seconds; -1 when there is none.
double onset(const std::vector<float>& channel, double rate) {
  for (std::size_t i = 0; i < channel.size(); ++i)
    if (std::fabs(channel[i]) > 0.1f) return static_cast<double>(i) / rate;
  return -1;
}

// The page decodes each file the test hands it at the engine's usual rate and reports where the
// click starts.
const char* const kPage = R"(<!doctype html><html><head><meta charset="UTF-8" />
<script type="module" src="/assets/main.js"></script></head><body></body></html>)";
const char* const kScript = R"(const shell = window.__MORVA_SHELL__;
const out = {};
for (const name of await shell.invoke('test_files', {})) {
  await shell.invoke('test_decoding', { name });
  try {
    const bytes = await shell.invoke('test_file', { name });
    const audio = await new OfflineAudioContext(2, 1, 48000).decodeAudioData(bytes);
    const d = audio.getChannelData(0);
    const i = d.findIndex((x) => Math.abs(x) > 0.1);
    out[name] = i < 0 ? -1 : i / audio.sampleRate;
  } catch (e) {
    out[name] = String(e);
  }
}
await shell.invoke('test_report', out);
)";

// The page's onsets by file name; `decoding` is left naming the file the page was decoding last
// (a page that never reports hung there).
Json page_onsets(const fs::path& dir, std::string& decoding) {
  test::OwnedAssets assets({{"/index.html", kPage}, {"/assets/main.js", kScript}});
  Json report;
  shell::Builder b;
  b.invoke_handler([&](shell::Invocation& inv, shell::App& app) {
    if (inv.command == "test_files") {
      Json names = Json::array();
      for (const auto& f : kFormats) names.push_back("click." + f.first);
      inv.reply->ok(names);
    } else if (inv.command == "test_decoding") {
      decoding = inv.json().at("name").get<std::string>();
      inv.reply->ok(nullptr);
    } else if (inv.command == "test_file") {
      std::ifstream in(dir / inv.json().at("name").get<std::string>(), std::ios::binary);
      inv.reply->ok_bytes(shell::Bytes(std::istreambuf_iterator<char>(in), {}));
    } else {
      return test::take_report(inv, app, report);
    }
    return true;
  });
  EXPECT_EQ(test::run_app(b, config::build_app_context(assets.table()), dir / "web", std::chrono::seconds(60)), 0);
  return report;
}

TEST(DecodeAgreement, TheEngineAndThePageHearTheClickAtTheSameTime) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  test::TempDir dir;
  make_click_files(dir.path);
  std::string decoding = "(none: the page never started)";
  const Json page = page_onsets(dir.path, decoding);
  ASSERT_TRUE(page.is_object()) << "the page never reported; it was decoding " << decoding;
  for (const auto& [ext, codec] : kFormats) {
    const std::string name = "click." + ext;
    SCOPED_TRACE(name);
    auto engine = audio::host::decode_file((dir.path / name).string());
    ASSERT_TRUE(engine.ok()) << engine.error();
    const double ours = onset(engine.value().channels.at(0), engine.value().sample_rate);
    ASSERT_TRUE(page[name].is_number()) << page[name];
    EXPECT_NEAR(ours, 0.5, 0.03);  // the click, behind at most an encoder delay
    EXPECT_NEAR(page[name].get<double>(), ours, 0.001);
  }
}

}  // namespace
