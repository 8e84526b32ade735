// End to end in the real WebKitGTK under the test display: the interface's export flow writes
// three sox-made tracks to an exFAT volume, twice; the second run copies nothing and the
// database lists the same rows.
#include <gtest/gtest.h>

#include "command_table.h"
#include "morva/config/app_context.h"
#include "onelibrary/db.h"
#include "support.h"
#include "test_assets.h"
#include "volumes.h"
#include "webview_harness.h"

using namespace morva;
using shell::Json;
namespace fs = std::filesystem;

namespace {

// Runs the page once in an app of its own and returns what it reported. The page and its assets
// share one file map, whose owner stays in scope until the app has ended. If no report arrives the
// result stays null, so callers must test for that before they read members.
Json run_page(const fs::path& data_dir, const Json& config) {
  std::map<std::string, std::string> files;
  test::OwnedAssets::read_folder(MORVA_EXPORT_PAGE, files);
  test::OwnedAssets::read_folder(MORVA_EXPORT_ASSETS, files);
  test::OwnedAssets assets(files);
  Json results;
  shell::Builder b;
  b.plugin(shell::fs_plugin());
  // The two test cases come first and return true when they have answered. All else falls through
  // to the application's own handler, so the export itself runs the real commands.
  b.invoke_handler([&](shell::Invocation& inv, shell::App& app) {
    if (inv.command == "test_config") {
      inv.reply->ok(config);
      return true;
    }
    if (test::take_report(inv, app, results)) return true;
    return invoke_handler(inv, app);
  });
  EXPECT_EQ(test::run_app(b, config::build_app_context(assets.table()), data_dir, std::chrono::seconds(90)), 0);
  return results;
}

TEST(ExportWebview, TwoExportsToAnExfatVolume) {
  MORVA_VOLUME_OR_SKIP(volume, ExfatVolume);
  test::TempDir data, music;
  Json files = Json::array();
  for (int i = 0; i < 3; ++i) {
    const std::string name = "tone" + std::to_string(i) + ".wav";
    // The tones are 220, 440 and 660 Hz, two seconds each in stereo. The size is read only after
    // sox has ended, so the page gets the final byte count.
    const std::string cmd = "sox -n -r 44100 -c 2 '" + (music.path / name).string() + "' synth 2 sine " + std::to_string(220 * (i + 1)) + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    files.push_back(Json{{"name", name}, {"size", fs::file_size(music.path / name)}});
  }
  const Json config{{"volume", volume->root().string()}, {"music", music.path.string()}, {"files", files}};

  const Json first = run_page(data.path, config);
  // The null test covers a run without a report, which has no "failed" member either.
  ASSERT_FALSE(first.is_null() || first.contains("failed")) << first.dump();
  EXPECT_EQ(first["result"]["exported"], 3) << first.dump();
  EXPECT_EQ(first["result"]["copied"], 3);
  // Nine analysis files for three tracks, three per track.
  EXPECT_EQ(first["result"]["anlzFiles"], 9);
  EXPECT_TRUE(fs::exists(volume->root() / "Contents/AC_DC/Tones/tone0.wav"));
  EXPECT_TRUE(fs::exists(volume->root() / "Contents/Sox/UnknownAlbum/tone2.wav"));
  const auto key = test::our_key();
  const std::string db = volume->root().string() + "/PIONEER/rekordbox/exportLibrary.db";
  auto rows = onelibrary::read_export(db, key);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ((*rows)["content"].size(), 3u);

  // Same data folder and same volume as before, so the audio files of the first run are already in
  // place.
  const Json second = run_page(data.path, config);
  ASSERT_FALSE(second.is_null() || second.contains("failed")) << second.dump();
  EXPECT_EQ(second["result"]["copied"], 0) << second.dump();
  EXPECT_NE(second["log"][0].get<std::string>().find("OneLibrary: 0 copied, 3 already there, 0 skipped"), std::string::npos)
      << second["log"].dump();
  auto again = onelibrary::read_export(db, key);
  ASSERT_TRUE(again) << again.error();
  Json a = (*rows)["content"], b = (*again)["content"];
  // The two date columns are left out of the comparison. The other columns, and the order of the
  // rows, must match.
  for (auto* t : {&a, &b})
    for (auto& row : *t) row.erase("dateCreated"), row.erase("dateAdded");
  EXPECT_EQ(a, b);
  for (const auto& row : b) {
    // Joined as strings, so the stored path must bring its own leading slash. The / operator of
    // fs::path would drop the root in front of such a path.
    const std::string anlz = row["analysisDataFilePath"];
    EXPECT_TRUE(fs::exists(volume->root().string() + anlz)) << anlz;
  }
}

}  // namespace
