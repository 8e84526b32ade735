// The device database: the schema and marker texts, what a file at the database path is, the
// conversions between rows and SQL values, and reading every table back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "onelibrary/db.h"
#include "onelibrary/schema.h"
#include "onelibrary/writer.h"
#include "shell_fixture.h"
#include "support.h"

using namespace morva;
using namespace morva::onelibrary;
using shell::Json;
using test::TempDir;

namespace {

TEST(OneLibrarySchema, TextsAndTables) {
  // The lengths catch a character gained or lost anywhere in the texts; the checks that follow
  // sample their contents.
  EXPECT_EQ(EXPORT_SCHEMA_SQL.size(), 3703u);
  EXPECT_EQ(EXPORT_MARKER_SQL.size(), 145u);
  EXPECT_EQ(EXPORT_SCHEMA_SQL.rfind("CREATE TABLE album(album_id integer primary key, name varchar, artist_id integer, ", 0), 0u);
  EXPECT_NE(EXPORT_SCHEMA_SQL.find("CREATE TABLE artist(artist_id integer primary key, name varchar, nameForSearch varchar);\n"),
            std::string::npos);
  EXPECT_EQ(EXPORT_TABLES.front().columns().size(), 46u);
  // Positions count from zero: this is the twentieth column of the ninth table.
  EXPECT_EQ(EXPORT_TABLES[8].columns()[19], "OutFileOffsetInBlock");
  // The spelling belongs to the format. The same name appears in the rows read back, so correcting
  // it here would break both.
  EXPECT_EQ(EXPORT_TABLES[2].columns()[4], "isComplation");
}

// The real component: a file this program writes is a SQLCipher 4 database that a connection of
// its own opens with the key and version 4's defaults, and not with version 3's.
TEST(OneLibraryDb, WrittenFileIsSqlcipherFour) {
  TempDir vol;
  // No rows and no analysis files still give a complete database, and the marker table is all that
  // the query below needs.
  ASSERT_TRUE(write_export(vol.path.string(), Json(nullptr), {}, test::our_key()));
  const std::string path = database_path(vol.path.string());
  const auto count_with = [&](const char* compat) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    // The key has to be set before anything else touches the file, and the compatibility setting
    // has to follow it, before the first page is read.
    const std::string sql = std::string("PRAGMA key = '") + config::kOneLibraryPassPhrase + "'; PRAGMA cipher_compatibility = " + compat + ";";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    // Setting a wrong key reports nothing by itself. Only reading a page shows whether key and
    // settings fit, so this result is the one that counts.
    const int rc = sqlite3_exec(db, "SELECT count(*) FROM morv_marker", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc;
  };
  EXPECT_EQ(count_with("4"), SQLITE_OK);
  EXPECT_NE(count_with("3"), SQLITE_OK);
  sqlite3* db = nullptr;
  // The version belongs to the linked library and not to a file, so an empty database in memory is
  // enough to ask for it.
  sqlite3_open(":memory:", &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA cipher_version", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "4.5.5 community");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(OneLibraryDb, PassPhraseSettingIsChecked) {
  EXPECT_TRUE(PassPhrase::check(config::kOneLibraryPassPhrase));
  // Wrong by one character each: 63 and 65 characters, then 64 with an upper-case letter or a
  // quote. A quote would end the SQL string into which the pass phrase is put.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "A", std::string(63, 'a') + "'"}) {
    auto r = PassPhrase::check(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().find(bad), std::string::npos) << "the setting's value stays out of the message";
  }
}

// Every kind of file at the database path, and what checking it leaves behind: nothing changed.
TEST(OneLibraryDb, StatusOfWhatLiesAtTheDatabasePath) {
  const std::string rel = "PIONEER/rekordbox/exportLibrary.db";
  // `make` prepares an empty volume and `status` is the expected answer. A marker table is not
  // enough for "ours": without encryption, under another key or without its row the file is
  // "foreign", and so are a folder and an empty file.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* status;
  } cases[] = {
      {"absent", [](auto&) {}, "absent"},
      {"folder", [&](auto& root) { std::filesystem::create_directories(root / rel); }, "foreign"},
      {"plain SQLite", [&](auto& root) { test::make_db(root / rel, "CREATE TABLE morv_marker(key, value); INSERT INTO morv_marker VALUES (1, 2);"); }, "foreign"},
      {"other key", [&](auto& root) { test::make_db(root / rel, std::string(EXPORT_MARKER_SQL), std::string(64, '7')); }, "foreign"},
      {"0 bytes", [&](auto& root) { test::spit(root / rel, ""); }, "foreign"},
      {"empty marker", [&](auto& root) { test::make_db(root / rel, "CREATE TABLE morv_marker(key TEXT PRIMARY KEY, value TEXT);", config::kOneLibraryPassPhrase); }, "foreign"},
      {"ours", [&](auto& root) { ASSERT_TRUE(write_export(root.string(), Json(nullptr), {}, test::our_key())); }, "ours"},
  };
  for (const auto& c : cases) {
    TempDir vol;
    c.make(vol.path);
    // Taken after `make` and compared after the check, so a journal, a new folder or a changed
    // file would be noticed.
    const auto before = test::snapshot(vol.path);
    EXPECT_EQ(check_export(vol.path.string(), test::our_key()), (Json{{"db", c.status}})) << c.name;
    EXPECT_EQ(test::snapshot(vol.path), before) << c.name;
  }
}

TEST(OneLibraryDb, ReadingAMissingPathCreatesNothing) {
  TempDir dir;
  const std::string path = (dir.path / "exportLibrary.db").string();
  auto r = read_export(path, test::our_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("open " + path + ": ", 0), 0u) << r.error();
  EXPECT_FALSE(std::filesystem::exists(path));
  // SQLite takes the path as a C string, which would end at the NUL and name a different file from
  // the one asked for.
  EXPECT_FALSE(read_export(path + std::string(1, '\0') + "x", test::our_key()));
}

TEST(OneLibraryDb, RowsBecomeParameters) {
  const Json row = Json::parse(R"({"b": true, "big": 18446744073709551615, "neg": -5, "x": 2.5, "s": "t",
                                   "o": {"k": [1, 2]}, "n": null, "extra": 1})");
  // The result follows this list and not the row: `extra` is not asked for and disappears, while
  // `missing` is not in the row and becomes NULL, just like the explicit null of `n`.
  const auto v = row_to_params(row, {"b", "big", "neg", "x", "s", "o", "n", "missing"});
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(std::get<std::int64_t>(v[0]), 1);
  // 2^64 - 1 does not fit a signed 64-bit integer, so it is passed as a double; -5 fits and stays
  // an integer.
  EXPECT_EQ(std::get<double>(v[1]), 18446744073709551615.0);
  EXPECT_EQ(std::get<std::int64_t>(v[2]), -5);
  EXPECT_EQ(std::get<double>(v[3]), 2.5);
  EXPECT_EQ(std::get<std::string>(v[4]), "t");
  // SQL has no type for nested values, so an object is stored as its compact JSON text.
  EXPECT_EQ(std::get<std::string>(v[5]), R"({"k":[1,2]})");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(v[6]));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(v[7]));
}

// Values that only another writer could leave: infinity, invalid UTF-8 and a blob.
TEST(OneLibraryDb, ReadBackConversions) {
  TempDir vol;
  ASSERT_TRUE(write_export(vol.path.string(), Json{{"genre", Json::array({Json{{"genre_id", 1}, {"name", "House"}}})}}, {},
                           test::our_key()));
  const std::string path = database_path(vol.path.string());
  // Runs SQL on the encrypted file directly, past the writer, to leave values there that the
  // writer is not asked for.
  const auto edit = [&](const std::string& sql) { test::make_db(path, sql, config::kOneLibraryPassPhrase); };
  // 9e999 is beyond the range of a double and becomes infinity. The byte FF occurs nowhere in
  // valid UTF-8, and the cast stores it as text unchecked.
  edit("INSERT INTO label VALUES (1, CAST(X'41FF42' AS TEXT)); INSERT INTO content (content_id, bpmx100, length) "
       "VALUES (1, 9e999, -9e999);");
  auto r = read_export(path, test::our_key());
  ASSERT_TRUE(r) << r.error();
  // The bad byte alone is replaced by U+FFFD; its neighbours stay. The literal is in two pieces
  // because "B" is a hex digit and would be read as part of the escape.
  EXPECT_EQ((*r)["label"][0]["name"], "A\xEF\xBF\xBD" "B");
  // JSON cannot express infinity, so both signs are read as null while the rest of the row
  // survives.
  EXPECT_TRUE((*r)["content"][0]["bpmx100"].is_null());
  EXPECT_TRUE((*r)["content"][0]["length"].is_null());
  EXPECT_EQ((*r)["content"][0]["content_id"], 1);
  EXPECT_EQ((*r)["genre"], Json::parse(R"([{"genre_id": 1, "name": "House"}])"));
  // Members and tables in ascending byte order.
  std::vector<std::string> tables;
  for (auto& [k, _] : r->items()) tables.push_back(k);
  EXPECT_EQ(tables.size(), 22u);
  EXPECT_TRUE(std::is_sorted(tables.begin(), tables.end()));
  EXPECT_EQ(tables[0], "album");
  EXPECT_EQ(tables[1], "artist");
  // The columns show only in a row, so the table needs one. In the schema `name` comes second; in
  // the reply it is fifth.
  edit("INSERT INTO album VALUES (1, 'A', 2, NULL, 0, 'a');");
  r = read_export(path, test::our_key());
  std::vector<std::string> columns;
  for (auto& [k, _] : (*r)["album"][0].items()) columns.push_back(k);
  EXPECT_EQ(columns, (std::vector<std::string>{"album_id", "artist_id", "image_id", "isComplation", "name", "nameForSearch"}));

  edit("INSERT INTO image VALUES (1, X'0102FF');");
  r = read_export(path, test::our_key());
  ASSERT_FALSE(r);
  // One blob fails the whole read, with no partial result. The message names the table and lists
  // the bytes in decimal: 01 02 FF gives 1, 2, 255.
  EXPECT_EQ(r.error(), "image: Invalid column name: blob column not expected ([1, 2, 255])");
}

}  // namespace
