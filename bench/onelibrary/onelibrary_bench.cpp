// The device-library writer's speed against public references in the same run:
// - `write_export` of a 10,000-track dump against the same schema, marker and INSERTs in one
//   transaction through the sqlite3 CLI (plain) and Debian's sqlcipher 3.4.1 CLI (encrypted);
//   the keyed opens, which cost the same whatever the dump holds, are shown apart;
// - a re-export of 10,000 unchanged audio files (`copy_into_volume` reusing each) against a
//   second `rsync -a --size-only` of the same tree.
// Prints the times and the ratios (ours / reference; below 1 is faster).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "morva/config/onelibrary.h"
#include "onelibrary/copy.h"
#include "onelibrary/db.h"
#include "onelibrary/schema.h"
#include "onelibrary/writer.h"
#include "timing.h"

namespace fs = std::filesystem;
using morva::shell::Json;
using namespace morva::onelibrary;
using morva::bench::best_of;
using morva::bench::run;

namespace {

// A dump shaped like the interface's: content rows with every column, and their name tables.
Json make_dump(int tracks) {
  Json content = Json::array(), artist = Json::array(), album = Json::array();
  for (int i = 1; i <= tracks; ++i) {
    Json row = Json::object();
    for (const auto& c : EXPORT_TABLES[0].columns()) row[c] = 0;
    row["content_id"] = i;
    row["title"] = "Track number " + std::to_string(i);
    row["titleForSearch"] = "track number " + std::to_string(i);
    row["subtitle"] = "";
    row["bpmx100"] = 12000 + i % 800;
    row["artist_id_artist"] = 1 + i % 500;
    row["album_id"] = 1 + i % 1000;
    row["djComment"] = "";
    row["dateCreated"] = row["dateAdded"] = "2026-05-18";
    row["path"] = "/Contents/Artist " + std::to_string(i % 500) + "/Album " + std::to_string(i % 1000) + "/track" + std::to_string(i) + ".mp3";
    row["fileName"] = "track" + std::to_string(i) + ".mp3";
    row["analysisDataFilePath"] = "/PIONEER/USBANLZ/P01A/0001FB1B/ANLZ0000.DAT";
    row["releaseDate"] = row["isrc"] = row["kuvoDeliveryComment"] = "";
    content.push_back(std::move(row));
  }
  for (int i = 1; i <= 500; ++i) artist.push_back(Json{{"artist_id", i}, {"name", "Artist " + std::to_string(i)}, {"nameForSearch", "artist " + std::to_string(i)}});
  for (int i = 1; i <= 1000; ++i) album.push_back(Json{{"album_id", i}, {"name", "Album " + std::to_string(i)}, {"isComplation", 0}});
  return Json{{"content", content}, {"artist", artist}, {"album", album}};
}

std::string sql_literal(const Json& v) {
  if (v.is_null()) return "NULL";
  if (v.is_string()) {
    std::string s = "'";
    for (char c : v.get<std::string>()) s += c == '\'' ? std::string("''") : std::string(1, c);
    return s + "'";
  }
  return v.dump();
}

// The same work as SQL text: schema, marker, and the rows in one transaction.
std::string make_sql(const Json& dump) {
  std::string sql = EXPORT_SCHEMA_SQL + std::string(EXPORT_MARKER_SQL) + "\nBEGIN;\n";
  for (const auto& table : EXPORT_TABLES) {
    auto it = dump.find(std::string(table.name));
    if (it == dump.end()) continue;
    const auto columns = table.columns();
    std::string head = "INSERT OR REPLACE INTO " + std::string(table.name) + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) head += (i ? ", " : "") + columns[i];
    head += ") VALUES (";
    for (const auto& row : *it) {
      sql += head;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        auto v = row.find(columns[i]);
        sql += (i ? ", " : "") + (v == row.end() ? std::string("NULL") : sql_literal(*v));
      }
      sql += ");\n";
    }
  }
  return sql + "COMMIT;\n";
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "morva-onelibrary-bench-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  const auto key = *PassPhrase::check(morva::config::kOneLibraryPassPhrase);

  const Json dump = make_dump(10000);
  const fs::path sql_file = dir / "rows.sql";
  std::ofstream(sql_file) << make_sql(dump);
  std::ofstream(dir / "key.sql") << "PRAGMA key = '" << morva::config::kOneLibraryPassPhrase << "';\n";

  int n = 0;
  const double ours = best_of(3, [&] {
    const fs::path vol = dir / ("vol" + std::to_string(n++));
    fs::create_directories(vol);
    if (auto r = write_export(vol.string(), dump, {}, key); !r) std::fprintf(stderr, "write_export: %s\n", r.error().c_str());
  });
  const std::string db = database_path((dir / "vol0").string());
  const double keyed_open = best_of(3, [&] { (void)probe_db_file(db, key); });
  const double sqlite = best_of(3, [&] {
    fs::remove(dir / "plain.db");
    run("sqlite3 '" + (dir / "plain.db").string() + "' < '" + sql_file.string() + "'");
  });
  const double sqlcipher = best_of(3, [&] {
    fs::remove(dir / "cipher.db");
    run("cat '" + (dir / "key.sql").string() + "' '" + sql_file.string() + "' | sqlcipher '" + (dir / "cipher.db").string() + "' > /dev/null");
  });
  // A fresh volume takes two keyed opens: the build and the read-back of the copy.
  const double opens = 2 * keyed_open;
  std::printf("write_export 10,000 tracks: ours %.3f s (of which 2 keyed opens %.3f s), sqlite3 CLI %.3f s, sqlcipher 3.4.1 CLI %.3f s\n",
              ours, opens, sqlite, sqlcipher);
  std::printf("  ratio ours/sqlcipher %.2f (goal <= 1.0); without the keyed opens ours/sqlite3 %.2f (goal <= 2)\n", ours / sqlcipher,
              (ours - opens) / sqlite);

  // 10,000 audio files of 64 KiB in 100 folders, copied once; then the re-export.
  const fs::path src = dir / "music", vol = dir / "stick", mirror = dir / "mirror";
  for (int a = 0; a < 100; ++a) {
    fs::create_directories(src / ("artist" + std::to_string(a)));
    for (int t = 0; t < 100; ++t) {
      std::ofstream f(src / ("artist" + std::to_string(a)) / ("t" + std::to_string(t) + ".mp3"), std::ios::binary);
      const std::string block(65536, static_cast<char>('a' + t % 26));
      f << block;
    }
  }
  fs::create_directories(vol);
  const auto export_all = [&] {
    for (int a = 0; a < 100; ++a)
      for (int t = 0; t < 100; ++t) {
        const std::string rel = "artist" + std::to_string(a) + "/t" + std::to_string(t) + ".mp3";
        (void)copy_into_volume(vol.string(), (src / rel).string(), "/Contents/" + rel);
      }
  };
  export_all();
  const double reexport = best_of(3, export_all);
  run("rsync -a --size-only '" + src.string() + "/' '" + mirror.string() + "/'");
  const double rsync = best_of(3, [&] { run("rsync -a --size-only '" + src.string() + "/' '" + mirror.string() + "/'"); });
  std::printf("re-export of 10,000 unchanged files: ours %.3f s, rsync -a --size-only %.3f s, ratio %.2f (goal <= 1.0)\n", reexport,
              rsync, reexport / rsync);
  fs::remove_all(dir);
  return 0;
}
