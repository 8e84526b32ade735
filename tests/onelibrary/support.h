// Shared helpers of the device-library tests: keys, file contents and small databases.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "morva/config/onelibrary.h"
#include "onelibrary/db.h"

namespace morva::test {

inline onelibrary::PassPhrase our_key() { return *onelibrary::PassPhrase::check(config::kOneLibraryPassPhrase); }
inline onelibrary::PassPhrase other_key() { return *onelibrary::PassPhrase::check(std::string(64, '7')); }

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Runs `sql` on a database file opened with `key` (none: plain SQLite), creating it.
inline void make_db(const std::filesystem::path& p, const std::string& sql, const std::string& key = "") {
  std::filesystem::create_directories(p.parent_path());
  sqlite3* db = nullptr;
  sqlite3_open(p.c_str(), &db);
  if (!key.empty()) sqlite3_exec(db, ("PRAGMA key = '" + key + "';").c_str(), nullptr, nullptr, nullptr);
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string m = msg ? msg : "?";
    sqlite3_free(msg);
    sqlite3_close(db);
    throw std::runtime_error(m);
  }
  sqlite3_close(db);
}

// Every file below `root` with its bytes, for "nothing changed" checks.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const auto rel = std::filesystem::relative(e.path(), root).string();
    out[rel] = e.is_regular_file() ? slurp(e.path()) : std::string(e.is_directory() ? "<dir>" : "<other>");
  }
  return out;
}

}  // namespace morva::test
