// End to end in the real WebKitGTK under the test display: the interface's library store scans a
// folder of sox-made files through the desktop port, writes its sidecar folder, keeps a rating
// edit, rescans after a reload without reading a file's contents, and refuses a planted location.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_table.h"
#include "morva/config/app_context.h"
#include "test_assets.h"
#include "webview_harness.h"

using namespace morva;
using shell::Json;
namespace fs = std::filesystem;

namespace {

// What one run of the page left behind: its own report, and how many fingerprint and tag commands
// it sent to the backend. `reported` stays false if the page ended without a report.
struct PageRun {
  Json results;
  bool reported = false;
  int fingerprints = 0;
  int tags = 0;
};

// Starts the app once, serves it the test page and the interface's assets, and returns when the
// app has ended. Runs given the same `data_dir` and `root` follow on from each other; `step` tells
// the page which part to play.
PageRun run_page(const fs::path& data_dir, const fs::path& root, const std::string& step) {
  std::map<std::string, std::string> files;
  test::OwnedAssets::read_folder(MORVA_LIBRARY_PAGE, files);
  test::OwnedAssets::read_folder(MORVA_LIBRARY_ASSETS, files);
  test::OwnedAssets assets(files);
  PageRun run;
  // Atomic, so the counts hold whichever thread the handler runs on. They are copied into `run`
  // once the app has ended.
  std::atomic<int> fingerprints{0}, tags{0};
  shell::Builder b;
  b.plugin(shell::fs_plugin());
  b.invoke_handler([&](shell::Invocation& inv, shell::App& app) {
    // Only the test page asks for this, so it is answered here before the real command table is
    // tried.
    if (inv.command == "test_config") {
      inv.reply->ok(Json{{"root", root.string()}, {"step", step}});
      return true;
    }
    if (test::take_report(inv, app, run.results)) return true;
    // Counted, then still passed on: the real commands do the work.
    if (inv.command == "library_fingerprint") ++fingerprints;
    if (inv.command == "library_tags") ++tags;
    return invoke_handler(inv, app);
  });
  EXPECT_EQ(test::run_app(b, config::build_app_context(assets.table()), data_dir, std::chrono::seconds(60)), 0);
  run.reported = !run.results.is_null();
  run.fingerprints = fingerprints;
  run.tags = tags;
  return run;
}

// The first 16 hex digits of the file's SHA-256, which is what the store must give as an item's
// signature.
std::string sha256sum16(const fs::path& file) {
  FILE* p = popen(("sha256sum '" + file.string() + "'").c_str(), "r");
  char buf[17] = {0};
  EXPECT_EQ(std::fread(buf, 1, 16, p), 16u);
  pclose(p);
  return buf;
}

Json read_json(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return Json::parse(s.str());
}

TEST(LibraryWebview, ScanEditReloadAndAPlantedLocation) {
  test::TempDir data;
  test::TempDir music;
  fs::create_directories(music.path / "sub");
  std::map<std::string, std::string> expected;  // signature → name
  for (int i = 1; i <= 20; ++i) {
    // Odd numbers go into the root and even ones into `sub`; every fourth is a WAV. So 3 becomes
    // `t3.flac` and 4 becomes `sub/t4.wav`.
    const fs::path file = music.path / (i % 2 ? "" : "sub") / ("t" + std::to_string(i) + (i % 4 == 0 ? ".wav" : ".flac"));
    const std::string comment = i % 4 == 0 ? "" : " --comment 'TITLE=Track " + std::to_string(i) + "' --add-comment 'ARTIST=Sox'";
    // The number is put after "0.", so 1 and 10 both last 0.1 s, and 2 and 20 both 0.2 s. The
    // title (1 and 10) or the container (2 and 20) keeps their contents apart, which the map
    // needs, being keyed by signature.
    const std::string cmd = "sox -n -r 44100 -c 1" + comment + " '" + file.string() + "' synth 0." + std::to_string(i) + " sine 440";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // The WAV files carry no tags, so their items must take the file name instead of a title.
    expected[sha256sum16(file)] = i % 4 == 0 ? file.filename().string() : "Track " + std::to_string(i);
  }

  PageRun first = run_page(data.path, music.path, "first");
  ASSERT_TRUE(first.reported);
  const Json& r = first.results;
  ASSERT_FALSE(r.contains("failed")) << r.dump();
  EXPECT_EQ(r["progress"]["phase"], "done") << r.dump();
  EXPECT_EQ(r["progress"]["created"], 20);
  ASSERT_EQ(r["items"].size(), 20u);
  for (const auto& item : r["items"]) {
    const std::string sig = item["signature"];
    // Checked first, since `expected[sig]` would quietly add an empty entry for an unknown
    // signature.
    ASSERT_TRUE(expected.count(sig)) << item.dump();
    EXPECT_EQ(item["name"], expected[sig]);
    // Only the tagged files have a name starting with a capital "Track"; a WAV's name, such as
    // `t4.wav`, doesn't match, and its artist must be null.
    EXPECT_EQ(item["artist"], expected[sig].rfind("Track", 0) == 0 ? Json("Sox") : Json(nullptr));
  }
  EXPECT_EQ(first.fingerprints, 20);
  EXPECT_EQ(first.tags, 20);
  // The sidecar folder: the manifest and one file per item; the lease was released at close.
  EXPECT_EQ(r["sidecar"].size(), 21u) << r["sidecar"].dump();
  EXPECT_EQ(r["manifest"]["rootId"], "root-e2e");
  const std::string rated = r["rated"];
  // Read from the disk after the app has closed, so the rating was really written and not just
  // held by the page.
  EXPECT_EQ(read_json(music.path / ".morv" / (rated + ".json"))["rating"], 4);

  // A location that leaves the root, planted in a copied item file.
  Json planted = read_json(music.path / ".morv" / (rated + ".json"));
  // The signature, the id and the location are changed; everything else stays as the store wrote
  // it. The file is named after the new signature.
  planted["signature"]["value"] = "00000000000000ff";
  planted["id"] = "planted";
  planted["locations"][0]["relPath"] = "../../etc/passwd";
  std::ofstream(music.path / ".morv" / "00000000000000ff.json") << planted.dump(2);

  // The same two folders as before, so this run finds what the first one stored.
  PageRun second = run_page(data.path, music.path, "rescan");
  ASSERT_TRUE(second.reported);
  const Json& s = second.results;
  ASSERT_FALSE(s.contains("failed")) << s.dump();
  EXPECT_EQ(s["progress"]["created"], 0) << s.dump();
  EXPECT_EQ(s["progress"]["updated"], 0);
  EXPECT_EQ(s["progress"]["missing"], 0);
  // No command that reads contents was sent: the unchanged files were recognised without it.
  EXPECT_EQ(second.fingerprints, 0);
  EXPECT_EQ(second.tags, 0);
  EXPECT_EQ(s["items"].size(), 20u);
  for (const auto& item : s["items"]) EXPECT_NE(item["signature"], "00000000000000ff");
  const auto& w = s["warnings"];
  // The entry must not only be left out of the items but also be reported under its file name.
  // Other warnings may stand beside it.
  EXPECT_NE(std::find(w.begin(), w.end(), Json("00000000000000ff.json: corrupt entry (skipped — rebuilt by the next scan)")), w.end())
      << w.dump();
}

}  // namespace
