/*
 * Runs the file commands, and the window and origin checks in front of commands, against a real
 * folder tree, and judges them by the reply and by what is on disk afterwards. The fixture builds
 * the tree for each test: `lib/.morv` is where writing is allowed, `outside` is where it must
 * never land, and symlinks lead from the first to the second. Most tests send commands through the
 * mock application; one calls the path check and the open directly, so that it can change the tree
 * between the two. The last test matches glob patterns without an application.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "morva/shell/checked_path.h"
#include "shell_fixture.h"

using namespace morva;
using test::ok;
using shell::Json;
namespace fs = std::filesystem;

namespace {

// GoogleTest makes a new object of this class for each test, so a test may move, delete or relink
// anything in the tree. `tmp` is declared before `m`, so the application is destroyed before the
// folder is removed.
class Permissions : public ::testing::Test {
 protected:
  void SetUp() override {
    // TempDir has already made this path canonical, so a symlink in the temporary folder's own
    // path cannot change the outcome of a scope check.
    root = tmp.path;
    fs::create_directories(root / "lib/.morv");
    fs::create_directories(root / "outside");
    fs::create_directories(root / ".hidden");
    // The stream is a temporary and closes at the end of the statement, so the bytes are on disk
    // before a command looks for them. Tests count on the sizes: 3 bytes here, 2 in `item.json`, 1
    // in `secret`.
    std::ofstream(root / ".hidden/track.mp3") << "abc";
    std::ofstream(root / "lib/.morv/item.json") << "{}";
    std::ofstream(root / "outside/secret") << "s";
    // The first argument is the target, the second the link to create. One link leads to a folder
    // and one to a file, since a path can leave the scope in its middle or at its last name.
    fs::create_directory_symlink(root / "outside", root / "lib/.morv/link-out");
    fs::create_symlink(root / "outside/secret", root / "lib/.morv/file-link");
  }
  // Joins without normalising, so a ".." in `rel` reaches the command as written.
  std::string p(const char* rel) { return (root / rel).string(); }
  // Sends "hi" as a raw body, with the path travelling beside it in the headers; a JSON call
  // carries both in its arguments.
  shell::Response write(const std::string& path) {
    return shell::invoke_raw_and_wait(*m.app, *m.rt, "plugin:fs|write_file", {'h', 'i'}, {{"path", path}});
  }

  test::TempDir tmp;
  fs::path root;
  test::MockApp m;
};

TEST_F(Permissions, WritesOnlyInsideMorvFoldersOnCanonicalPaths) {
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {p("lib/.morv/new.json"), true},
      {p("lib/.morv/item.json"), true},
      {p("lib/new.json"), false},
      {p("lib/.morv/../../.bashrc"), false},          // ".." never passes, even when it would land inside
      {p("lib/.morv/../.morv/x.json"), false},
      {p("lib/.morv/link-out/x"), false},             // a symlink out of the folder
      {p("lib/.morv/file-link"), false},              // a symlinked file outside
      {".morv/relative.json", false},
      {p("lib/.morv"), false},                        // the folder itself is not inside it
      {p("lib/.morvx/a"), false},
  };
  for (const auto& c : cases) {
    auto r = write(c.path);
    EXPECT_EQ(ok(r), c.allowed) << c.path << ": " << r.json_text;
    // The text is checked too, so that a write failing for another reason, such as a missing
    // folder, does not count as a refusal by the scope.
    if (!c.allowed) EXPECT_NE(r.json_text.find("forbidden path"), std::string::npos) << c.path << ": " << r.json_text;
  }
  // An error reply does not prove that nothing was touched: the file behind `link-out` must not
  // have been created, and the one behind `file-link` must keep its content.
  EXPECT_FALSE(fs::exists(root / "outside/x"));
  std::ifstream secret(root / "outside/secret");
  std::string s;
  secret >> s;
  EXPECT_EQ(s, "s");
}

// The scope of mkdir is the reverse of that of write_file: the `.morv` folder itself may be made,
// but `lib/.morv/sub` inside it may not.
TEST_F(Permissions, MkdirCreatesOnlyMorvFoldersAndNothingAboveThem) {
  struct Case {
    std::string path;
    bool recursive;
    bool allowed;
  } cases[] = {
      {p("outside/.morv"), false, true},
      {p("outside/.morv"), true, true},                 // exists already: fine when recursive
      {p("lib/.morv/sub"), false, false},
      {p("lib/other"), true, false},
      {p("missing/deeper/.morv"), true, false},         // would create folders outside a .morv
  };
  // The cases build on each other: the first creates `outside/.morv`, and the second succeeds on
  // the same path because it is recursive.
  for (const auto& c : cases) {
    auto r = m.call("plugin:fs|mkdir", {{"path", c.path}, {"options", {{"recursive", c.recursive}}}});
    EXPECT_EQ(ok(r), c.allowed) << c.path << ": " << r.json_text;
  }
  // The last name of `missing/deeper/.morv` is a permitted one, so this shows that the parents
  // were not created on the way to a refusal.
  EXPECT_FALSE(fs::exists(root / "missing"));
  EXPECT_FALSE(fs::exists(root / "lib/other"));
  EXPECT_TRUE(fs::is_directory(root / "outside/.morv"));
}

TEST_F(Permissions, ReadsAnywhereIncludingHiddenFolders) {
  auto r = m.call("plugin:fs|read_file", {{"path", p(".hidden/track.mp3")}});
  ASSERT_EQ(r.kind, shell::Response::Kind::Bytes) << r.json_text;
  EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), "abc");
  EXPECT_TRUE(ok(m.call("plugin:fs|read_dir", {{"path", p(".hidden")}})));
  EXPECT_TRUE(ok(m.call("plugin:fs|stat", {{"path", p(".hidden/track.mp3")}})));
  // A path with nothing behind it is an answer, `false`, and not an error.
  auto e = m.call("plugin:fs|exists", {{"path", p("nothing-here")}});
  EXPECT_EQ(e.json_text, "false");
  // Reads are still refused for text that is no absolute path or climbs with "..".
  EXPECT_FALSE(ok(m.call("plugin:fs|read_file", {{"path", p("lib/../.hidden/track.mp3")}})));
}

// Device and inode together identify a file, so equal pairs show that stat followed the link. The
// third folder rules out an answer that is the same for every path.
TEST_F(Permissions, StatNamesTheFileALinkLeadsTo) {
  fs::create_symlink(root / "lib", root / "outside/link-to-lib");
  const auto a = Json::parse(m.call("plugin:fs|stat", {{"path", p("lib")}}).json_text);
  const auto b = Json::parse(m.call("plugin:fs|stat", {{"path", p("outside/link-to-lib")}}).json_text);
  const auto c = Json::parse(m.call("plugin:fs|stat", {{"path", p("outside")}}).json_text);
  EXPECT_EQ(a["dev"], b["dev"]);
  EXPECT_EQ(a["ino"], b["ino"]);
  EXPECT_NE(a["ino"], c["ino"]);
}

// The steps depend on their order: `item.json` becomes `moved.json`, which the refused calls must
// leave in place for the last remove to find.
TEST_F(Permissions, RenameChecksBothPathsAndRemoveStaysInside) {
  auto inside = m.call("plugin:fs|rename", {{"oldPath", p("lib/.morv/item.json")}, {"newPath", p("lib/.morv/moved.json")}});
  EXPECT_TRUE(ok(inside)) << inside.json_text;
  // This call and the next each pair a permitted path with a forbidden one, in opposite roles. A
  // check of only the old or only the new path would let one of them through.
  EXPECT_FALSE(ok(m.call("plugin:fs|rename", {{"oldPath", p("lib/.morv/moved.json")}, {"newPath", p("outside/stolen")}})));
  EXPECT_FALSE(ok(m.call("plugin:fs|rename", {{"oldPath", p("outside/secret")}, {"newPath", p("lib/.morv/secret")}})));
  EXPECT_TRUE(fs::exists(root / "lib/.morv/moved.json"));
  EXPECT_TRUE(fs::exists(root / "outside/secret"));
  EXPECT_FALSE(ok(m.call("plugin:fs|remove", {{"path", p("outside/secret")}})));
  // As with writing, the `.morv` folder does not count as inside itself, so even a recursive
  // remove may not take it.
  EXPECT_FALSE(ok(m.call("plugin:fs|remove", {{"path", p("lib/.morv")}, {"options", {{"recursive", true}}}})));
  EXPECT_TRUE(ok(m.call("plugin:fs|remove", {{"path", p("lib/.morv/moved.json")}})));
  EXPECT_FALSE(fs::exists(root / "lib/.morv/moved.json"));
  EXPECT_TRUE(fs::exists(root / "outside/secret"));
}

TEST_F(Permissions, CommandsWindowsAndOrigins) {
  struct Case {
    const char* command;
    const char* label;
    bool local;
    bool allowed;
  } cases[] = {
      {"plugin:app|version", "main", true, true},
      {"plugin:app|version", "other", true, false},
      {"plugin:app|version", "main", false, false},   // a remote page
      {"plugin:process|exit", "main", true, false},   // not granted
      {"plugin:fs|copy_file", "main", true, false},   // not granted
  };
  // No arguments are sent, yet the expected text is about permission: a refused command has to be
  // turned down before its missing arguments are reported.
  for (const auto& c : cases) {
    auto r = m.call(c.command, Json::object(), c.label, c.local);
    EXPECT_EQ(ok(r), c.allowed) << c.command << " " << c.label << ": " << r.json_text;
    if (!c.allowed) EXPECT_NE(r.json_text.find("not allowed"), std::string::npos) << r.json_text;
  }
  // Must stand before the restart below, which sets the same flag; here it shows that the refused
  // exit did not run.
  EXPECT_FALSE(m.rt->quit_called());
  EXPECT_TRUE(ok(m.call("plugin:process|restart", Json::object())));
  EXPECT_TRUE(m.rt->quit_called());
  EXPECT_TRUE(m.rt->relaunch_requested());
}

TEST_F(Permissions, WriteFileAndOpenWriteLandTheBytes) {
  ASSERT_TRUE(ok(write(p("lib/.morv/a.json"))));
  std::ifstream in(root / "lib/.morv/a.json");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "hi");
  // The reply's JSON text is the number of the open file. The raw write passes it on as header
  // text, while the JSON close needs it converted back to a number.
  auto rid = m.call("plugin:fs|open", {{"path", p("lib/.morv/b.bin")}, {"options", {{"write", true}, {"create", true}}}});
  ASSERT_TRUE(ok(rid)) << rid.json_text;
  auto w = shell::invoke_raw_and_wait(*m.app, *m.rt, "plugin:fs|write", {1, 2, 3}, {{"rid", rid.json_text}});
  // The write answers with the count of bytes it took, 3 for {1, 2, 3}.
  EXPECT_EQ(w.json_text, "3");
  EXPECT_TRUE(ok(m.call("plugin:resources|close", {{"rid", std::stoul(rid.json_text)}})));
  EXPECT_EQ(fs::file_size(root / "lib/.morv/b.bin"), 3u);
  EXPECT_FALSE(ok(m.call("plugin:fs|open", {{"path", p("outside/c")}, {"options", {{"write", true}, {"create", true}}}})));
}

// Links that canonicalisation cannot see through: a dangling link is no existing part of the
// path, so its name passes the scope; the open must not follow it.
TEST_F(Permissions, WritingCommandsNeverFollowALinkOutOfTheScope) {
  fs::create_directories(root / "lib/.morv/sub");
  fs::create_symlink(root / "outside/new_file", root / "lib/.morv/to_missing");
  // A relative link is resolved from the folder that holds it: from `lib/.morv/sub`, three steps
  // up reach the root, so the target is `outside/rel_file`.
  fs::create_symlink("../../../outside/rel_file", root / "lib/.morv/sub/rel");
  fs::create_symlink(root / "outside/made", root / "lib/.morv/dir_missing");
  // Each call is stored as a function and runs only in the loop below, after all links are in
  // place.
  struct Case {
    const char* what;
    std::function<shell::Response()> call;
  } cases[] = {
      {"write_file, JSON body",
       [&] { return m.call("plugin:fs|write_file", {{"path", p("lib/.morv/to_missing")}, {"data", {104, 105}}}); }},
      {"write_file, raw body", [&] { return write(p("lib/.morv/to_missing")); }},
      {"write_file, relative link", [&] { return write(p("lib/.morv/sub/rel")); }},
      {"open write+create",
       [&] {
         return m.call("plugin:fs|open",
                       {{"path", p("lib/.morv/to_missing")}, {"options", {{"write", true}, {"create", true}}}});
       }},
      {"open createNew, relative link",
       [&] {
         return m.call("plugin:fs|open",
                       {{"path", p("lib/.morv/sub/rel")}, {"options", {{"write", true}, {"createNew", true}}}});
       }},
      {"write_file through a dangling folder link", [&] { return write(p("lib/.morv/dir_missing/x")); }},
      {"raw path with %2e%2e", [&] { return write(p("lib/.morv/%2e%2e/%2e%2e/outside/pct")); }},
      {"raw path with a NUL", [&] { return write(p("lib/.morv/x%00y")); }},
  };
  // Only the failure is compared, not its text, because a path can be refused by the scope check
  // or later, when the file is opened.
  for (const auto& c : cases) {
    auto r = c.call();
    EXPECT_FALSE(ok(r)) << c.what << ": " << r.json_text;
  }
  // These are names that a followed link or a decoded ".." would have created, for instance
  // `new_file` through `to_missing` and `pct` through the percent-encoded path.
  for (const char* name : {"new_file", "rel_file", "made", "pct", "x"})
    EXPECT_FALSE(fs::exists(root / "outside" / name)) << name;
  // The link must also survive as a link: replacing it with a regular file would have been a write
  // as well.
  EXPECT_TRUE(fs::is_symlink(root / "lib/.morv/to_missing"));
}

TEST_F(Permissions, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  fs::create_directories(root / "lib/.morv/sub");
  // `checked` holds the outcome of the check made while `sub` was a real folder. It is used again
  // for each open below, with no second check, so the opens themselves have to notice the change.
  auto checked = m.app->permissions().check_path("plugin:fs|write_file", p("lib/.morv/sub/x"));
  ASSERT_TRUE(checked) << checked.error();
  fs::remove(root / "lib/.morv/sub");
  fs::create_directory_symlink(root / "outside", root / "lib/.morv/sub");  // the swap
  // With O_CREAT, following the swapped folder would create `outside/x`, which the existence check
  // below would reveal.
  shell::Fd fd = shell::open_checked(*checked, O_WRONLY | O_CREAT, 0644);
  EXPECT_FALSE(fd);
  EXPECT_FALSE(fs::exists(root / "outside/x"));
  auto parent = shell::open_checked_parent(*checked);
  EXPECT_FALSE(parent.dir);
  // The last name swapped for a link: refused likewise.
  fs::remove(root / "lib/.morv/sub");
  // `sub` is a real folder again, so this time only the last name is a link and the folders on the
  // way are in order.
  fs::create_directories(root / "lib/.morv/sub");
  fs::create_symlink(root / "outside/secret", root / "lib/.morv/sub/x");
  EXPECT_FALSE(shell::open_checked(*checked, O_WRONLY | O_TRUNC));
  // ELOOP is what an open that refuses links reports for a symlink as the last name. Read errno
  // before any other call can overwrite it.
  EXPECT_EQ(errno, ELOOP);
  // O_TRUNC would have emptied the file through the link; its single byte is still there.
  EXPECT_EQ(fs::file_size(root / "outside/secret"), 1u);
}

TEST_F(Permissions, RecursiveRemoveTakesLinksNotWhatTheyPointAt) {
  fs::create_directories(root / "lib/.morv/tree/deep");
  // The link sits two levels below the removed folder, so it is met by the recursion and not just
  // by the check of the path given.
  fs::create_directory_symlink(root / "outside", root / "lib/.morv/tree/deep/out");
  auto r = m.call("plugin:fs|remove", {{"path", p("lib/.morv/tree")}, {"options", {{"recursive", true}}}});
  EXPECT_TRUE(ok(r)) << r.json_text;
  EXPECT_FALSE(fs::exists(root / "lib/.morv/tree"));
  EXPECT_TRUE(fs::exists(root / "outside/secret"));
}

TEST_F(Permissions, ReadFileReadsRegularFilesOnly) {
  std::string fifo = p("lib/fifo");
  // A blocking open of a FIFO without a writer waits forever, and `/dev/zero` never ends. A read
  // that does not test the file type first would hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo}) {
    auto r = m.call("plugin:fs|read_file", {{"path", path}});
    ASSERT_EQ(r.kind, shell::Response::Kind::Error) << path;
    EXPECT_NE(r.json_text.find("not a regular file"), std::string::npos) << r.json_text;
  }
  // A folder gets the system's own message, not the one for other special files.
  auto dir = m.call("plugin:fs|read_file", {{"path", p("lib")}});
  EXPECT_NE(dir.json_text.find("Is a directory"), std::string::npos) << dir.json_text;
  // Reading a piece must apply the same test of the file type as reading the whole.
  auto piece = m.call("plugin:fs|read_file", {{"path", fifo}, {"offset", 0}, {"length", 2}});
  EXPECT_NE(piece.json_text.find("not a regular file"), std::string::npos) << piece.json_text;
}

// A piece of a file ("abc"): at most `length` bytes from `offset`, fewer at the end, none past it.
TEST_F(Permissions, ReadFileReadsAPieceOfAFile) {
  // With 3 bytes in the file, offset 1 and length 10 give the 2 that remain, "bc". Offsets 3 and
  // 100 give an empty result, and null counts as an argument left out.
  struct Case {
    Json range;
    const char* bytes;
  } cases[] = {
      {{{"offset", 0}, {"length", 2}}, "ab"}, {{{"offset", 1}, {"length", 10}}, "bc"},
      {{{"offset", 1}}, "bc"},                 {{{"length", 1}}, "a"},
      {{{"offset", 3}, {"length", 1}}, ""},    {{{"offset", 100}, {"length", 5}}, ""},
      {{{"offset", 0}, {"length", 0}}, ""},    {{{"offset", nullptr}, {"length", nullptr}}, "abc"},
  };
  for (const auto& c : cases) {
    Json args = c.range;
    args["path"] = p(".hidden/track.mp3");
    auto r = m.call("plugin:fs|read_file", args);
    // An empty piece is still a reply of kind Bytes, not an error.
    ASSERT_EQ(r.kind, shell::Response::Kind::Bytes) << args.dump() << ": " << r.json_text;
    EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), c.bytes) << args.dump();
  }
  for (const Json& bad : {Json(-1), Json(1.5), Json("1")}) {
    auto r = m.call("plugin:fs|read_file", {{"path", p(".hidden/track.mp3")}, {"offset", bad}});
    EXPECT_NE(r.json_text.find("invalid args `offset`"), std::string::npos) << r.json_text;
  }
}

// The options header of a byte upload is read, never skipped: a malformed one fails the write
// before anything is written, and a well-formed one is obeyed.
TEST_F(Permissions, WriteFileOptionsHeaderIsReadOrRefused) {
  // The options travel as percent-encoded JSON in a header, because the body holds the file's
  // bytes.
  auto write_with = [&](const char* rel, const std::string& options) {
    return shell::invoke_raw_and_wait(*m.app, *m.rt, "plugin:fs|write_file", {'h', 'i'},
                                      {{"path", p(rel)}, {"options", options}});
  };
  // Decodes to `{append`, which is no complete JSON object.
  auto bad = write_with("lib/.morv/bad.json", "%7Bappend");
  EXPECT_FALSE(ok(bad));
  EXPECT_NE(bad.json_text.find("invalid options header"), std::string::npos) << bad.json_text;
  EXPECT_FALSE(fs::exists(root / "lib/.morv/bad.json"));
  // Decodes to `{"create":false}`; `new.json` does not exist, so obeying the option means failing.
  EXPECT_FALSE(ok(write_with("lib/.morv/new.json", "%7B%22create%22%3Afalse%7D")));
  EXPECT_FALSE(fs::exists(root / "lib/.morv/new.json"));
  ASSERT_TRUE(ok(write_with("lib/.morv/item.json", "%7B%22append%22%3Atrue%7D")));
  EXPECT_EQ(fs::file_size(root / "lib/.morv/item.json"), 4u);  // "{}" + "hi"
}

TEST(GlobMatch, WildcardsMatchDotNamesUnlessLiteralDotIsRequired) {
  EXPECT_TRUE(shell::glob_match("**", "/a/.b/c", false));
  EXPECT_TRUE(shell::glob_match("**/.morv", "/x/y/.morv", false));
  EXPECT_FALSE(shell::glob_match("**/.morv", "/x/.morv/y", false));
  EXPECT_TRUE(shell::glob_match("**/.morv/**", "/x/.morv/y/z", false));
  EXPECT_FALSE(shell::glob_match("**/.morv/**", "/x/.morv", false));
  EXPECT_TRUE(shell::glob_match("/x/*.json", "/x/.a.json", false));
  EXPECT_FALSE(shell::glob_match("/x/*.json", "/x/.a.json", true));
  EXPECT_FALSE(shell::glob_match("**", "/a/.b/c", true));
}

}  // namespace
