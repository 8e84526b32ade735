// The device-library commands through the real command table: their arguments, the analysis
// batches, and the files the interface renders (tests/fixtures/export, written by the web
// suite) sent through the dispatcher onto a temporary folder and an exFAT volume.
#include <gtest/gtest.h>

#include "command_table.h"
#include "morva/shell/json.h"
#include "support.h"
#include "volumes.h"

using namespace morva;
using shell::Json;
using test::MockApp;
using test::TempDir;

namespace {

// An application with the real command table and a temporary folder that plays the volume. Members
// are destroyed in reverse order, so the application is gone before its folder is.
struct Commands : ::testing::Test {
  TempDir vol;
  MockApp m{[] {
    shell::Builder b;
    b.invoke_handler(invoke_handler);
    return b;
  }()};
  std::string root() const { return vol.path.string(); }
  Json call(const std::string& command, const Json& args) { return reply(m.call(command, args)); }
  // Passes the arguments exactly as written, for JSON that a Json value could not carry, such as a
  // repeated member or half a surrogate pair.
  Json call_text(const std::string& command, const std::string& text) {
    return reply(shell::invoke_and_wait(*m.app, *m.rt, command, text, "main", true));
  }
  // Folds both outcomes into one value: an error becomes an object with the member `error`, so a
  // test asks for that member to learn whether the call failed. The error text is wrapped as it
  // is, because it is not JSON.
  static Json reply(const shell::Response& r) {
    if (r.kind == shell::Response::Kind::Error) return Json{{"error", r.json_text}};
    return Json::parse(r.json_text);
  }
};

TEST_F(Commands, AnalysisArgumentsFailBeforeTheVolumeIsTouched) {
  // In order: base64 without its padding, base64 followed by a newline, a missing `bytes` member,
  // and a path that starts with a slash.
  const Json bad[] = {
      Json::array({Json{{"rel_path", "PIONEER/a"}, {"bytes", "QQ"}}}),
      Json::array({Json{{"rel_path", "PIONEER/a"}, {"bytes", "QQ==\n"}}}),
      Json::array({Json{{"rel_path", "PIONEER/a"}}}),
      Json::array({Json{{"rel_path", "/PIONEER/a"}, {"bytes", ""}}}),
  };
  for (const auto& anlz : bad) {
    for (const char* command : {"onelibrary_write", "onelibrary_write_anlz"}) {
      Json r = call(command, Json{{"volumeRoot", root()}, {"dump", nullptr}, {"anlz", anlz}});
      EXPECT_TRUE(r.contains("error")) << anlz.dump();
      // The arguments are checked in full before anything is written, so not even a folder may
      // have appeared.
      EXPECT_TRUE(std::filesystem::is_empty(vol.path)) << anlz.dump();
    }
  }
  Json r = call("onelibrary_write", Json{{"volumeRoot", root()}, {"dump", nullptr}, {"anlz", Json::array({Json{{"rel_path", "a"}}})}});
  EXPECT_EQ(r["error"], "invalid args `anlz` for command `onelibrary_write`: missing field `bytes`");
  // Sent as text because a Json object would have merged the two `rel_path` members before the
  // command saw them.
  r = call_text("onelibrary_write_anlz", R"({"volumeRoot":")" + root() + R"(","anlz":[{"rel_path":"a","bytes":"","rel_path":"b"}]})");
  EXPECT_EQ(r["error"], "invalid args `anlz` for command `onelibrary_write_anlz`: duplicate field `rel_path`");
}

TEST_F(Commands, WriteReadAndAnalysisBatches) {
  // The base64 text stands for the four bytes "PMAI", hence 4 in the reply. The additional member
  // `name` is no error.
  Json batch = call("onelibrary_write_anlz",
                    Json{{"volumeRoot", root()}, {"anlz", Json::array({Json{{"rel_path", "PIONEER/USBANLZ/P000/00000000/ANLZ0000.DAT"}, {"bytes", "UE1BSQ=="}, {"name", "x"}}})}});
  EXPECT_EQ(batch.dump(), R"({"anlzBytes":4,"anlzFiles":1})");
  EXPECT_EQ(test::slurp(vol.path / "PIONEER/USBANLZ/P000/00000000/ANLZ0000.DAT"), "PMAI");
  // Analysis files alone do not make an export: without a database the volume still counts as
  // having none.
  EXPECT_EQ(call("onelibrary_check", Json{{"volumeRoot", root()}}), (Json{{"db", "absent"}}));
  // A lone surrogate in a text arrives as U+FFFD instead of failing the call.
  Json w = call_text("onelibrary_write", R"({"volumeRoot":")" + root() +
                                             R"(","dump":{"genre":[{"genre_id":1,"name":"a\ud83d"}]},"anlz":[]})");
  ASSERT_FALSE(w.contains("error")) << w.dump();
  EXPECT_EQ(w["inserted"], (Json{{"genre", 1}}));
  EXPECT_EQ(call("onelibrary_check", Json{{"volumeRoot", root()}}), (Json{{"db", "ours"}}));
  Json r = call("onelibrary_read", Json{{"dbPath", w["dbPath"]}});
  // Tables without rows are in the reply too; only `genre` was filled here.
  EXPECT_EQ(r.size(), 22u);
  EXPECT_EQ(r["genre"][0]["name"], "a\xEF\xBF\xBD");
  EXPECT_EQ(call("onelibrary_anlz_path", Json{{"relPath", "abc"}}).dump(), R"({"hash":"0001FB1B","p":"P071"})");
  // rfind() from position 0 is a test for the beginning. The rest of the message is the database
  // library's own wording and is left open.
  EXPECT_EQ(call("onelibrary_read", Json{{"dbPath", root() + "/none.db"}})["error"].get<std::string>().rfind("open " + root() + "/none.db: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(vol.path / "none.db"));
}

// The interface's own output (dump and analysis files of three tracks) through the dispatcher.
void send_fixtures(Commands& t, const std::string& root) {
  const std::filesystem::path dir = MORVA_EXPORT_FIXTURES;
  // A failed assertion leaves only this helper. Both callers have nothing after the call, so their
  // tests end there as well.
  ASSERT_TRUE(std::filesystem::exists(dir / "dump.json")) << "run the web suite to write " << dir;
  const Json dump = Json::parse(test::slurp(dir / "dump.json"));
  const Json files = Json::parse(test::slurp(dir / "anlz.json"));
  // The analysis files go ahead in a batch of their own, and the database follows with an empty
  // list.
  Json batch = t.call("onelibrary_write_anlz", Json{{"volumeRoot", root}, {"anlz", files}});
  ASSERT_FALSE(batch.contains("error")) << batch.dump();
  EXPECT_EQ(batch["anlzFiles"], files.size());
  Json w = t.call("onelibrary_write", Json{{"volumeRoot", root}, {"dump", dump}, {"anlz", Json::array()}});
  ASSERT_FALSE(w.contains("error")) << w.dump();
  Json r = t.call("onelibrary_read", Json{{"dbPath", w["dbPath"]}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  // Walks the dump and not the reply, so tables or columns that the dump leaves out are not
  // compared. Rows are matched by position, which requires reading to return them in the dump's
  // order.
  for (const auto& [table, rows] : dump.items()) {
    ASSERT_EQ(r[table].size(), rows.size()) << table;
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (const auto& [column, value] : rows[i].items()) EXPECT_EQ(r[table][i][column], value) << table << "." << column;
  }
  for (const auto& f : files) {
    const std::string rel = f["rel_path"];
    // The expected bytes are files on disk, apart from the base64 in anlz.json, so a mistake in
    // decoding would show.
    const std::string expected = test::slurp(dir / "files" / rel);
    EXPECT_EQ(test::slurp(std::filesystem::path(root) / rel), expected) << rel;
  }
}

TEST_F(Commands, InterfaceFilesOnATemporaryFolder) { send_fixtures(*this, root()); }

TEST_F(Commands, InterfaceFilesOnExfat) {
  // Skips the test where such a volume cannot be had; otherwise it declares `exfat`, used on the
  // next line.
  MORVA_VOLUME_OR_SKIP(exfat, ExfatVolume);
  send_fixtures(*this, exfat->root().string());
}

}  // namespace
