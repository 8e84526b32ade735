// Copying audio onto a volume: free names, reuse of the same contents only, paths that leave
// the volume, and a case-insensitive exFAT volume.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "onelibrary/copy.h"
#include "support.h"
#include "volumes.h"

using namespace morva;
using namespace morva::onelibrary;
using shell::Json;
using test::TempDir;

namespace {

TEST(OneLibraryCopy, CandidateNames) {
  struct Case {
    std::string name, first;
  } cases[] = {{"song.mp3", "song (1).mp3"},         {"track", "track (1)"},    {"archive.tar.gz", "archive.tar (1).gz"},
               {".hidden", ".hidden (1)"},           {"song.", "song (1)"},     {".hidden.mp3", ".hidden (1).mp3"},
               {"bad\xFF.mp3", "bad\xEF\xBF\xBD (1).mp3"}};
  for (const auto& c : cases) {
    EXPECT_EQ(candidate_name(c.name, 0), c.name);
    EXPECT_EQ(candidate_name(c.name, 1), c.first) << c.name;
  }
  EXPECT_EQ(candidate_name("song.mp3", 2), "song (2).mp3");
}

struct Copy : ::testing::Test {
  TempDir src;
  TempDir vol;
  std::string root() const { return vol.path.string(); }
  // A source file of `bytes`, its modification time `age` seconds in the past.
  std::string source(const std::string& name, const std::string& bytes, int age = 100) {
    const auto p = src.path / name;
    test::spit(p, bytes);
    const struct timespec t[2] = {{::time(nullptr) - age, 0}, {::time(nullptr) - age, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
    return p.string();
  }
  Json copy(const std::string& from, const std::string& to, const std::string& volume = "") {
    auto r = copy_into_volume(volume.empty() ? root() : volume, from, to);
    return r ? *r : Json(r.error());
  }
};

TEST_F(Copy, CopiesOnceAndChoosesFreeNames) {
  const std::string a = source("a.mp3", "aaaa");
  EXPECT_EQ(copy(a, "/Contents/A/B/song.mp3").dump(), R"({"bytes":4,"copied":true,"finalTo":"/Contents/A/B/song.mp3"})");
  EXPECT_EQ(test::slurp(vol.path / "Contents/A/B/song.mp3"), "aaaa");
  EXPECT_EQ(copy(a, "/Contents/A/B/song.mp3").dump(), R"({"bytes":4,"copied":false,"finalTo":"/Contents/A/B/song.mp3"})");
  // Same size, other bytes: the next free name, never over the first.
  const std::string b = source("b.mp3", "bbbb", 500);
  EXPECT_EQ(copy(b, "//Contents/A/B/song.mp3")["finalTo"], "/Contents/A/B/song (1).mp3");
  EXPECT_EQ(test::slurp(vol.path / "Contents/A/B/song.mp3"), "aaaa");
  EXPECT_EQ(test::slurp(vol.path / "Contents/A/B/song (1).mp3"), "bbbb");
  // Another size; then the same contents with another time, found by comparing bytes.
  EXPECT_EQ(copy(source("c.mp3", "ccccc"), "/Contents/A/B/song.mp3")["finalTo"], "/Contents/A/B/song (2).mp3");
  const std::string b_later = source("b2.mp3", "bbbb", 9000);
  EXPECT_EQ(copy(b_later, "/Contents/A/B/song.mp3").dump(), R"({"bytes":4,"copied":false,"finalTo":"/Contents/A/B/song (1).mp3"})");
  // Only whole copies carry a name: no temporary file is left.
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(vol.path / "Contents/A/B")) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);
}

TEST_F(Copy, RefusedDestinations) {
  const std::string a = source("a.mp3", "aaaa");
  std::filesystem::create_directories(vol.path / "Contents/dir.mp3");
  TempDir victim;
  std::filesystem::create_directory_symlink(victim.path, vol.path / "Linked");
  struct Case {
    std::string to, error;
  } cases[] = {
      {"/Contents/dir.mp3", "destination not a file: " + root() + "/Contents/dir.mp3"},
      {"/Contents/../../x.mp3", "internal: destination left the volume root"},
      {"..", "internal: destination left the volume root"},
      {std::string("/a\0b.mp3", 8), "internal: destination left the volume root"},
      {"/Linked/x.mp3", "mkdir " + root() + "/Linked: Not a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(copy(a, c.to), Json(c.error)) << c.to;
  EXPECT_TRUE(std::filesystem::is_empty(victim.path));
  EXPECT_EQ(copy(src.path.string() + "/missing.mp3", "/x.mp3"), Json("source " + src.path.string() + "/missing.mp3: No such file or directory"));
  EXPECT_EQ(copy(src.path.string(), "/x.mp3"), Json("source " + src.path.string() + ": not a regular file"));
  EXPECT_EQ(copy(a, "/x.mp3", root() + "/missing"), Json("volume root " + root() + "/missing: No such file or directory"));
}

// On a case-insensitive volume two names that differ in case are one file: equal sizes must not
// make the second track play the first one's audio.
TEST(OneLibraryCopyVolumes, CaseInsensitiveExfat) {
  MORVA_VOLUME_OR_SKIP(vol, ExfatVolume);
  TempDir src;
  test::spit(src.path / "Intro.mp3", "first");
  test::spit(src.path / "intro.mp3", "other");
  const struct timespec older[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  ::utimensat(AT_FDCWD, (src.path / "intro.mp3").c_str(), older, 0);
  const std::string root = vol->root().string();
  auto first = copy_into_volume(root, (src.path / "Intro.mp3").string(), "/Contents/X/Y/Intro.mp3");
  auto second = copy_into_volume(root, (src.path / "intro.mp3").string(), "/Contents/X/Y/intro.mp3");
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*second)["finalTo"], "/Contents/X/Y/intro (1).mp3");
  EXPECT_EQ(test::slurp(vol->root() / (std::string((*first)["finalTo"]).substr(1))), "first");
  EXPECT_EQ(test::slurp(vol->root() / (std::string((*second)["finalTo"]).substr(1))), "other");
  // Whole-second times: a second run reuses both without reading them.
  auto again = copy_into_volume(root, (src.path / "intro.mp3").string(), "/Contents/X/Y/intro.mp3");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dump(), R"({"bytes":5,"copied":false,"finalTo":"/Contents/X/Y/intro (1).mp3"})");
}

}  // namespace
