// The library commands over the real command table, on files made by the usual tools.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>

#include "command_table.h"
#include "library.h"
#include "shell_fixture.h"

using namespace morva;
using shell::Json;
using test::MockApp;
using test::TempDir;

namespace {

// gtest builds a new fixture for each test, so every test has its own folder and app and file
// names may repeat between tests. `call` sends a command through the handler of the real command
// table, the way in that a page's request takes, while `tone` and `bytes` make the files it is
// pointed at. `dir` is declared before `m`, so the folder outlives the app when the fixture is
// destroyed.
struct Library : ::testing::Test {
  TempDir dir;
  MockApp m{[] {
    shell::Builder b;
    b.invoke_handler(invoke_handler);
    return b;
  }()};

  std::string at(const std::string& name) { return (dir.path / name).string(); }

  // An ASSERT leaves only the function it stands in: after a failed command the test is marked as
  // failed, but the caller goes on, and `tone` still returns the path of a file that may not
  // exist.
  static void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  // A short tone in the container of `name`'s extension, with `-metadata` arguments.
  std::string tone(const std::string& name, const std::string& metadata = "", const std::string& format = "") {
    const std::string path = at(name);
    // The metadata and format arguments stand after the input and before the output path, because
    // ffmpeg applies options to the file that follows them. The path is in single quotes for the
    // shell, so a name must not contain one.
    run("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=0.2:sample_rate=44100 " + metadata + " " +
        format + " '" + path + "'");
    return path;
  }

  // The generator is seeded with the size, so the same `n` gives the same contents in every run,
  // and `n` = 0 gives an empty file.
  std::string bytes(const std::string& name, std::size_t n) {
    const std::string path = at(name);
    std::mt19937 rng(static_cast<unsigned>(n));
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return path;
  }

  std::string sha256sum(const std::string& path) {
    FILE* p = popen(("sha256sum '" + path + "'").c_str(), "r");
    // sha256sum prints 64 hex digits before the file name. Reading just those leaves the last of
    // the 65 zeroed bytes as the string's end.
    char buf[65] = {0};
    EXPECT_EQ(std::fread(buf, 1, 64, p), 64u);
    pclose(p);
    return buf;
  }

  shell::Response call(const std::string& command, const std::string& path) { return m.call(command, Json{{"path", path}}); }
};

// A tag that is not there is given as null, not left out. Replies are compared as text, so the
// order of the keys counts too.
constexpr const char* kAllNull = R"({"title":null,"artist":null,"album":null,"genre":null})";

TEST_F(Library, TagsOfTheNewestSourceInEachContainer) {
  const std::string meta = "-metadata title='Déjà Vu' -metadata artist=Artist -metadata album=Album -metadata genre=House";
  const std::string full = R"({"title":"Déjà Vu","artist":"Artist","album":"Album","genre":"House"})";
  // ffmpeg picks the container from the extension in `name` unless `format` names one with `-f`,
  // which is how the last two rows get contents that their names don't tell.
  struct Case {
    std::string name, metadata, format, reply;
  } cases[] = {
      {"a.mp3", meta, "", full},
      {"a.flac", meta, "", full},
      {"a.ogg", meta, "", full},
      {"a.opus", meta, "-c:a libopus", full},
      {"a.m4a", meta, "", full},
      {"a.wav", meta, "", full},
      {"a.aiff", meta, "-write_id3v2 1", full},
      {"a.mkv", meta, "", full},
      {"a.webm", meta, "-c:a libopus", full},
      // Only album artist: none of the four.
      {"b.mp3", "-metadata album_artist=Someone", "", kAllNull},
      {"b.flac", "-metadata album_artist=Someone", "", kAllNull},
      // A WAV file without ID3v2 gives its RIFF INFO list.
      {"d.wav", "-metadata title=Info -metadata artist=Riff", "-write_id3v2 0",
       R"({"title":"Info","artist":"Riff","album":null,"genre":null})"},
      // The wrong extension or none: the probe finds the container by its contents.
      {"flac-named.mp3", meta, "-f flac", full},
      {"noext", meta, "-f mp3", full},
  };
  for (const auto& c : cases) {
    const std::string path = tone(c.name, c.metadata, c.format);
    const auto r = call("library_tags", path);
    // EXPECT rather than ASSERT: one container that fails must not hide the results of those after
    // it.
    EXPECT_EQ(r.kind, shell::Response::Kind::Json) << c.name << ": " << r.json_text;
    EXPECT_EQ(r.json_text, c.reply) << c.name;
  }
}

TEST_F(Library, TheLastOfRepeatedTagsWins) {
  // An extension that is not UTF-8 (no page can send one) is probed without a hint.
  const auto odd = library::read_tags(tone("odd.\xff\xfe", "-metadata title=Odd", "-f ogg"));
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(odd->title, "Odd");

  // Two TITLE fields in one Vorbis comment.
  const std::string flac = tone("two.flac");
  // The old tags are removed first, so the two TITLE fields are the only ones and the expected
  // artist, album and genre are null.
  run("metaflac --remove-all-tags --set-tag=TITLE=First --set-tag=TITLE=Second '" + flac + "'");
  EXPECT_EQ(call("library_tags", flac).json_text, R"({"title":"Second","artist":null,"album":null,"genre":null})");

  // Two TIT2 frames in one ID3v2 tag.
  const std::string mp3 = tone("two.mp3");
  {
    // The inner scope closes TagLib's file before the command reads it.
    TagLib::MPEG::File file(mp3.c_str());
    auto* tag = file.ID3v2Tag(true);
    for (const char* title : {"First", "Second"}) {
      auto* frame = new TagLib::ID3v2::TextIdentificationFrame("TIT2", TagLib::String::UTF8);
      frame->setText(title);
      // The tag takes ownership of the frame, so it must not be deleted here.
      tag->addFrame(frame);
    }
    ASSERT_TRUE(file.save(TagLib::MPEG::File::ID3v2));
  }
  EXPECT_EQ(call("library_tags", mp3).json_text, R"({"title":"Second","artist":null,"album":null,"genre":null})");

  // An MP3 with an ID3v1 tag and a newer ID3v2 tag: only the ID3v2 tag counts.
  const std::string both = tone("both.mp3", "-metadata title=V2 -metadata genre=Techno", "-write_id3v1 1");
  {
    TagLib::MPEG::File file(both.c_str());
    file.ID3v1Tag(true)->setArtist("V1 only");
    // Without StripNone, saving only the ID3v1 tag would strip the ID3v2 tag. The artist then
    // stands in ID3v1 alone, and a null artist in the reply shows that the two tags are not
    // merged.
    ASSERT_TRUE(file.save(TagLib::MPEG::File::ID3v1, TagLib::File::StripNone));
  }
  EXPECT_EQ(call("library_tags", both).json_text, R"({"title":"V2","artist":null,"album":null,"genre":"Techno"})");
}

TEST_F(Library, TagFailures) {
  const std::string empty = bytes("empty.mp3", 0);
  auto r = call("library_tags", empty);
  EXPECT_EQ(r.kind, shell::Response::Kind::Error);
  // `rfind` from position 0 tests for a prefix: the command's part and the path are fixed, the
  // reason after them is left open.
  EXPECT_EQ(r.json_text.rfind("probe " + empty + ": ", 0), 0u) << r.json_text;

  const std::string missing = at("missing.flac");
  r = call("library_tags", missing);
  EXPECT_EQ(r.json_text, "open " + missing + ": No such file or directory");

  r = call("library_tags", dir.path.string());
  EXPECT_EQ(r.kind, shell::Response::Kind::Error);

  // Without an argument the command must answer with an error that names `path`.
  r = m.call("library_tags", Json::object());
  EXPECT_EQ(r.kind, shell::Response::Kind::Error);
  EXPECT_NE(r.json_text.find("`path`"), std::string::npos) << r.json_text;
}

TEST_F(Library, FingerprintsEqualSha256sum) {
  // Sizes at the edges of block-wise reading: nothing, one byte, exactly 1 MiB (1,048,576 bytes),
  // one byte more, and several whole mebibytes.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1, std::size_t{3} << 20}) {
    const std::string path = bytes("f" + std::to_string(n), n);
    const auto r = call("library_fingerprint", path);
    ASSERT_EQ(r.kind, shell::Response::Kind::Json) << r.json_text;
    // The reply is a JSON string, so the digest is expected inside quotes.
    EXPECT_EQ(r.json_text, "\"" + sha256sum(path) + "\"") << n;
  }
  // The digest of no bytes, written out, so this case holds without the sha256sum tool.
  EXPECT_EQ(call("library_fingerprint", bytes("e", 0)).json_text,
            "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");
}

TEST_F(Library, FingerprintFailures) {
  const std::string missing = at("missing");
  EXPECT_EQ(call("library_fingerprint", missing).json_text, "open " + missing + ": No such file or directory");
  // A folder opens but cannot be read: no partial digest.
  const auto r = call("library_fingerprint", dir.path.string());
  EXPECT_EQ(r.kind, shell::Response::Kind::Error);
  EXPECT_EQ(r.json_text, "read " + dir.path.string() + ": Is a directory");
}

TEST_F(Library, CallsOverlapOnOneFile) {
  // 2,097,159 bytes: long enough for the calls to overlap, and not a whole number of mebibytes.
  const std::string path = bytes("shared", (std::size_t{2} << 20) + 7);
  const std::string expected = "\"" + sha256sum(path) + "\"";
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes only its own element and the vector never
  // reallocates, so no lock is needed. `i` is captured by value because the loop goes on changing
  // it.
  std::vector<std::string> replies(6);
  for (std::size_t i = 0; i < replies.size(); ++i)
    threads.emplace_back([&, i] { replies[i] = call("library_fingerprint", path).json_text; });
  // The replies may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  for (const auto& r : replies) EXPECT_EQ(r, expected);
}

}  // namespace
