// The export writer on real volumes: what each failure leaves, the database replaced only at the
// rename, a full volume, planted links, and one export per volume.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "onelibrary/ext_image.h"
#include "onelibrary/schema.h"
#include "onelibrary/writer.h"
#include "support.h"
#include "volumes.h"

using namespace morva;
using namespace morva::onelibrary;
using shell::Json;
using test::TempDir;

namespace {

// Rows are numbered from 1 and the number is added to the name, as in "House 1". Row count and
// name length together set how large the database gets.
Json genre_dump(int rows, const std::string& name = "House") {
  Json a = Json::array();
  for (int i = 1; i <= rows; ++i) a.push_back(Json{{"genre_id", i}, {"name", name + " " + std::to_string(i)}});
  return Json{{"genre", a}};
}

// Four and three bytes, the 7 that the result reports as anlzBytes.
std::vector<AnlzFileSpec> anlz_files() {
  return {{"PIONEER/USBANLZ/P071/0001FB1B/ANLZ0000.DAT", {'P', 'M', 'A', 'I'}},
          {"PIONEER/USBANLZ/P071/0001FB1B/ANLZ0000.EXT", {1, 2, 3}}};
}

// The system's temporary folder for one test, restored afterwards.
struct TempFolder {
  TempDir dir;
  std::string old;
  // `dir` is already made when this body runs, so it lies in the previous temporary folder and not
  // inside itself.
  TempFolder() {
    if (const char* t = std::getenv("TMPDIR")) old = t;
    setenv("TMPDIR", dir.path.c_str(), 1);
  }
  // Runs before `dir` is removed, so TMPDIR does not name a deleted folder. An unset and an empty
  // TMPDIR look the same here, and both end up unset.
  ~TempFolder() {
    if (old.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", old.c_str(), 1);
  }
};

std::string listing(const std::filesystem::path& dir) {
  std::string out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) out += e.path().string() + " ";
  return out;
}

// The test framework builds a new fixture for each test, so each one starts with an empty volume
// and an empty temporary folder.
struct Writer : ::testing::Test {
  TempDir vol;  // made before the temporary folder moves
  TempFolder tmp;
  std::string root() const { return vol.path.string(); }
  std::filesystem::path db() const { return vol.path / "PIONEER/rekordbox/exportLibrary.db"; }
  std::filesystem::path tmp_name() const { return vol.path / "PIONEER/rekordbox/exportLibrary.db.tmp"; }
  // A failed read comes back as a JSON string with the error, so a comparison with the expected
  // rows fails and prints the reason.
  Json genres() {
    auto r = read_export(db().string(), test::our_key());
    return r ? (*r)["genre"] : Json(r.error());
  }
};

TEST_F(Writer, WritesTheLibrary) {
  Json dump = genre_dump(2);
  dump["playlist"] = Json::array();
  // Repeats id 2: the later row replaces "House 2" in the table, while the result still counts
  // three rows inserted. The unknown column is dropped without an error.
  dump["genre"].push_back(Json{{"genre_id", 2}, {"name", "Later"}, {"notAColumn", 1}});
  // A table the schema lacks is skipped and does not appear under "inserted", unlike the empty
  // playlist table, which is reported with 0.
  dump["unknownTable"] = Json::array({Json{{"x", 1}}});
  auto r = write_export(root() + "/", dump, anlz_files(), test::our_key());
  ASSERT_TRUE(r) << r.error();
  // Compares the exact text, key order included. The root was passed with a trailing slash, yet
  // dbPath has only one.
  EXPECT_EQ(r->dump(), R"({"anlzBytes":7,"anlzFiles":2,"dbPath":")" + root() +
                           R"(/PIONEER/rekordbox/exportLibrary.db","inserted":{"genre":3,"playlist":0}})");
  EXPECT_EQ(genres(), Json::parse(R"([{"genre_id":1,"name":"House 1"},{"genre_id":2,"name":"Later"}])"));
  EXPECT_EQ(test::slurp(vol.path / "PIONEER/USBANLZ/P071/0001FB1B/ANLZ0000.EXT"), "\x01\x02\x03");
  const std::string companion = test::slurp(vol.path / "PIONEER/rekordbox/exportExt.pdb");
  EXPECT_EQ(companion, std::string(EXPORT_EXT_IMAGE.begin(), EXPORT_EXT_IMAGE.end()));
  EXPECT_FALSE(std::filesystem::exists(tmp_name()));
  // The work folders of both exports are gone, and the second export replaced the first.
  ASSERT_TRUE(write_export(root(), genre_dump(1, "Techno"), {}, test::our_key()));
  // Only the new row is there: an export replaces the library and does not merge into it.
  EXPECT_EQ(genres(), Json::parse(R"([{"genre_id":1,"name":"Techno 1"}])"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.dir.path)) << listing(tmp.dir.path);
  // A dump that is not an object writes schema and marker only.
  r = write_export(root(), Json(nullptr), {}, test::our_key());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["inserted"], Json::object());
  EXPECT_EQ(check_export(root(), test::our_key())["db"], "ours");
}

// Each failure before the rename leaves the previous database readable and no temporary file.
TEST_F(Writer, FailuresLeaveThePreviousDatabase) {
  // This first export carries no analysis files, so USBANLZ does not exist and the loop can tell
  // whether a failed export created it.
  ASSERT_TRUE(write_export(root(), genre_dump(1), {}, test::our_key()));
  const std::string before = test::slurp(db());
  // `arrange` sets up the failure and `undo` takes it back. `error_start` holds just the beginning
  // of the message where the rest comes from the system or the database.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Json dump;
    std::vector<AnlzFileSpec> anlz;
    std::string error_start;
    std::function<void()> undo;
  } cases[] = {
      {"analysis path leaves the root", [] {}, genre_dump(3), {{"PIONEER/../../x", {}}}, "analysis path PIONEER/../../x: ", [] {}},
      {"analysis path names the database", [] {}, genre_dump(3), {{"PIONEER/REKORDBOX/exportlibrary.db", {}}}, "analysis path ", [] {}},
      {"row not an object", [] {}, Json{{"content", Json::array({Json::object()})}, {"genre", Json::array({1})}}, {},
       "genre: row is not an object", [] {}},
      {"no work folder", [&] { setenv("TMPDIR", (tmp.dir.path / "missing").c_str(), 1); }, genre_dump(3), {}, "mkdir ",
       [&] { setenv("TMPDIR", tmp.dir.path.c_str(), 1); }},
      {"stale temporary name", [&] { test::spit(tmp_name(), "stale"); }, Json{{"genre", Json::array({2})}}, {}, "genre: ", [] {}},
  };
  for (auto& c : cases) {
    c.arrange();
    auto r = write_export(root(), c.dump, c.anlz, test::our_key());
    // Undone before the first check, because ASSERT_FALSE leaves the test at once when it fails.
    c.undo();
    ASSERT_FALSE(r) << c.name;
    // A search with start position 0 can match only at the front, so this tests for a prefix.
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << c.name << ": " << r.error();
    EXPECT_EQ(test::slurp(db()), before) << c.name;
    EXPECT_EQ(genres(), Json::parse(R"([{"genre_id":1,"name":"House 1"}])")) << c.name;
    // In the last case the file was there before the export began, so a leftover from an earlier
    // run must be cleared even when the new one fails.
    EXPECT_FALSE(std::filesystem::exists(tmp_name())) << c.name;
    EXPECT_FALSE(std::filesystem::exists(vol.path / "PIONEER/USBANLZ")) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.dir.path)) << listing(tmp.dir.path);
}

TEST_F(Writer, FailuresAfterTheRename) {
  // A folder under the name of the second analysis file makes that write fail, while the first
  // file can still be written.
  std::filesystem::create_directories(vol.path / "PIONEER/USBANLZ/P071/0001FB1B/ANLZ0000.EXT");
  auto r = write_export(root(), genre_dump(1), anlz_files(), test::our_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write " + root() + "/PIONEER/USBANLZ/P071/0001FB1B/ANLZ0000.EXT: Is a directory");
  EXPECT_EQ(genres().size(), 1u);  // the new database is in place
  EXPECT_TRUE(std::filesystem::exists(vol.path / "PIONEER/USBANLZ/P071/0001FB1B/ANLZ0000.DAT"));
  // The companion image is missing because it is written last, after the database and the analysis
  // files.
  EXPECT_FALSE(std::filesystem::exists(vol.path / "PIONEER/rekordbox/exportExt.pdb"));

  // Now the companion's own name is blocked. No analysis files are passed, so the folder left from
  // above is not in the way.
  std::filesystem::create_directories(vol.path / "PIONEER/rekordbox/exportExt.pdb");
  r = write_export(root(), genre_dump(2), {}, test::our_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write " + root() + "/PIONEER/rekordbox/exportExt.pdb: Is a directory");
  EXPECT_EQ(genres().size(), 2u);
}

TEST_F(Writer, NeverReplacesAForeignDatabase) {
  test::make_db(db(), "CREATE TABLE djmdContent(id);", std::string(64, '7'));
  // SQLite looks for a journal of this name when it opens a database and may roll it back or
  // delete it. The snapshot shows that neither happens to this one.
  test::spit(vol.path / "PIONEER/rekordbox/exportLibrary.db-journal", "their journal");
  const auto before = test::snapshot(vol.path);
  auto r = write_export(root(), genre_dump(1), anlz_files(), test::our_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refusing to overwrite an existing OneLibrary DB without our marker: " + db().string() +
                           " (never patch a third-party export)");
  // The snapshot covers the whole volume, so the refusal must come before any folder, analysis
  // file or companion image is written.
  EXPECT_EQ(test::snapshot(vol.path), before);
  // Checking must not write either, hence the second comparison after it.
  EXPECT_EQ(check_export(root(), test::our_key())["db"], "foreign");
  EXPECT_EQ(test::snapshot(vol.path), before);
}

TEST_F(Writer, RefusesVolumeRootsThatAreNoFolder) {
  test::spit(vol.path / "file", "x");
  // A relative path, a missing folder, a plain file and an empty string. The message repeats the
  // root as it was given, so the empty one reads "volume root : ".
  for (const std::string& bad : {std::string("relative/path"), root() + "/missing", root() + "/file", std::string("")}) {
    auto r = write_export(bad, genre_dump(1), {}, test::our_key());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().rfind("volume root " + bad + ": ", 0), 0u) << r.error();
  }
  EXPECT_FALSE(std::filesystem::exists(vol.path / "missing"));
}

// Links planted in the temporary folder and on the volume lead nowhere.
TEST_F(Writer, PlantedLinksAreNotFollowed) {
  TempDir victim;
  // The only entry in the link target. A snapshot size of 1 later on means that nothing was
  // written through a link.
  test::spit(victim.path / "keep", "keep");
  for (int n = 0; n < 8; ++n)
    std::filesystem::create_directory_symlink(victim.path, tmp.dir.path / ("morva-onelibrary-" + std::to_string(::getpid()) + "-" + std::to_string(n)));
  ASSERT_TRUE(write_export(root(), genre_dump(1), {}, test::our_key()));
  EXPECT_EQ(test::snapshot(victim.path).size(), 1u);
  int work_folders = 0;
  for (auto& e : std::filesystem::directory_iterator(tmp.dir.path))
    work_folders += e.path().filename().string().rfind("morva-onelibrary-", 0) == 0;
  // These are the eight planted links themselves: the export removed its own work folder and left
  // entries it had not made.
  EXPECT_EQ(work_folders, 8);

  // A second volume, since the first now has a real PIONEER folder from the export above.
  TempDir other;
  std::filesystem::create_directory_symlink(victim.path, other.path / "PIONEER");
  auto r = write_export(other.path.string(), genre_dump(1), {}, test::our_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("mkdir " + other.path.string() + "/PIONEER: ", 0), 0u) << r.error();
  // Removes the link itself, not the folder it points to.
  std::filesystem::remove(other.path / "PIONEER");
  std::filesystem::create_directories(other.path / "PIONEER/USBANLZ");
  // The link now sits deeper, under real folders, so checking just the first level of the path
  // would not be enough.
  std::filesystem::create_directory_symlink(victim.path, other.path / "PIONEER/USBANLZ/P071");
  r = write_export(other.path.string(), genre_dump(1), anlz_files(), test::our_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("mkdir " + other.path.string() + "/PIONEER/USBANLZ/P071: ", 0), 0u) << r.error();
  EXPECT_EQ(test::snapshot(victim.path).size(), 1u);
}

TEST_F(Writer, OneExportPerVolume) {
  auto volume = open_volume(root());
  ASSERT_TRUE(volume);
  {
    // The claim is held until the inner block ends, and both ways of writing to the volume must
    // fail meanwhile.
    auto claim = VolumeClaim::take(*volume);
    ASSERT_TRUE(claim);
    // The added "/." shows that a volume is recognised even when its path is spelled differently.
    auto r = write_export(root() + "/.", genre_dump(1), {}, test::our_key());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "another export to " + root() + "/. is running");
    EXPECT_FALSE(write_anlz_batch(root(), anlz_files()));
  }
  // Works again as soon as the claim is gone, although `volume` is still open.
  EXPECT_TRUE(write_anlz_batch(root(), anlz_files()));
  EXPECT_TRUE(write_export(root(), genre_dump(1), {}, test::our_key()));
}

// A full volume: the copy fails, its temporary file is removed and the old database stays.
TEST(WriterVolumes, FullVolumeKeepsTheOldDatabase) {
  // Must stand in the test body itself, because skipping works by returning from the function.
  MORVA_VOLUME_OR_SKIP(vol, TinyVolume);
  // The work folder lies outside the tiny volume, so the large database can be built in full and
  // space runs out only during the copy.
  TempFolder tmp;
  const std::string root = vol->root().string();
  ASSERT_TRUE(write_export(root, genre_dump(1), {}, test::our_key()));
  const std::string before = test::slurp(vol->root() / "PIONEER/rekordbox/exportLibrary.db");
  // The names alone take about 134 KB (3000 times 41 characters plus the digits), on a 256 KiB
  // volume that must keep the old database beside the copy.
  auto r = write_export(root, genre_dump(3000, std::string(40, 'x')), {}, test::our_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "copy " + root + "/PIONEER/rekordbox/exportLibrary.db.tmp: No space left on device");
  EXPECT_FALSE(std::filesystem::exists(vol->root() / "PIONEER/rekordbox/exportLibrary.db.tmp"));
  EXPECT_EQ(test::slurp(vol->root() / "PIONEER/rekordbox/exportLibrary.db"), before);
  EXPECT_EQ(check_export(root, test::our_key())["db"], "ours");
}

TEST(WriterVolumes, ExfatVolume) {
  MORVA_VOLUME_OR_SKIP(vol, ExfatVolume);
  TempFolder tmp;
  const std::string root = vol->root().string();
  ASSERT_TRUE(write_export(root, genre_dump(2), anlz_files(), test::our_key()));
  // The second export has to replace a database and analysis files that already exist on exFAT.
  // Three rows afterwards, not five, show that it did.
  ASSERT_TRUE(write_export(root, genre_dump(3), anlz_files(), test::our_key()));
  auto r = read_export(root + "/PIONEER/rekordbox/exportLibrary.db", test::our_key());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["genre"].size(), 3u);
  // The lower-case path finds the upper-case file because names on this volume ignore case.
  EXPECT_EQ(test::slurp(vol->root() / "pioneer/usbanlz/p071/0001fb1b/anlz0000.dat"), "PMAI");
}

}  // namespace
