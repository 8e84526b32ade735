/*
 * Opens keyed SQLite databases, tells whether a volume's database carries the marker table, and
 * converts rows between JSON and SQLite values. open_export_db is the path to an existing file: it
 * opens read-only, applies the key, then reads once to prove that the key fits. The marker probe
 * and read_export both start from it, the first folding failures into a status, the second
 * returning them as errors. row_to_params and bind_params serve the other direction, from a JSON
 * row to a prepared statement.
 */
#include "onelibrary/db.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <sqlite3.h>

#include "onelibrary/schema.h"
#include "onelibrary/text.h"

namespace morva::onelibrary {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// The handle is null when SQLite could not allocate one, and then there is no message to ask for.
std::string db_error(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

}  // namespace

// Admits only a–z and 0–9, so the text can hold no quote; apply_db_key relies on this when it
// pastes the phrase into SQL. The error does not repeat the setting.
shell::Result<PassPhrase> PassPhrase::check(std::string_view setting) {
  const bool shaped = setting.size() == 64 && std::all_of(setting.begin(), setting.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                      });
  if (!shaped) return shell::err("the device-library pass phrase setting is not 64 lower-case letters and digits");
  return PassPhrase(std::string(setting));
}

std::string_view status_text(ExportDbStatus status) {
  switch (status) {
    case ExportDbStatus::Absent: return "absent";
    case ExportDbStatus::Foreign: return "foreign";
    case ExportDbStatus::Ours: return "ours";
  }
  return "foreign";
}

// With close_v2 a connection that still has open statements lives on until the last is finalized,
// so the order in which the two owners end is not critical.
void DbClose::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void StmtFinalize::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

shell::Result<Connection> open_connection(const std::string& path, OpenMode mode) {
  // c_str() would end at the NUL, and SQLite would open a different, shorter path.
  if (path.find('\0') != std::string::npos) return shell::err(shown(path) + ": the path holds a NUL character");
  const int access = mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  sqlite3* raw = nullptr;
  // NOMUTEX leaves out the connection's own locking: one connection must not be used by two
  // threads at the same time.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, access | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before rc is looked at, because a failed open usually still yields a handle that holds
  // the error message and has to be closed.
  Connection db(raw);
  if (rc != SQLITE_OK) return shell::err(path + ": " + db_error(raw));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return db;
}

// Has to run before any statement that reads the file. Success does not show that the key is
// right; open_export_db finds that out with its first read.
shell::Result<void> apply_db_key(sqlite3* db, const PassPhrase& key) {
  const std::string sql = "PRAGMA key = '" + key.text() + "';";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return shell::err(db_error(db));
  Statement stmt(raw);
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return shell::err(db_error(db));
  return {};
}

shell::Result<Connection> open_export_db(const std::string& path, const PassPhrase& key) {
  auto db = open_connection(path, OpenMode::ReadOnly);
  if (!db) return shell::err("open " + db.error());
  if (auto keyed = apply_db_key(db->get(), key); !keyed) return shell::err("pragma key " + path + ": " + keyed.error());
  // The key is only checked by the first statement that reads the file.
  sqlite3_stmt* raw = nullptr;
  // count(*) yields one row even for an empty schema, so anything but a row means that the file
  // could not be read with this key.
  int rc = sqlite3_prepare_v2(db->get(), "SELECT count(*) FROM sqlite_master", -1, &raw, nullptr);
  Statement stmt(raw);
  if (rc == SQLITE_OK) rc = sqlite3_step(raw);
  if (rc != SQLITE_ROW) return shell::err("not an OneLibrary DB " + path + ": " + db_error(db->get()));
  return std::move(*db);
}

shell::Result<std::int64_t> marker_count(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  // In a database without this table the prepare itself fails; probe_db_file counts that as
  // Foreign, just as it does a table with no rows.
  int rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM morv_marker", -1, &raw, nullptr);
  Statement stmt(raw);
  if (rc == SQLITE_OK) rc = sqlite3_step(raw);
  if (rc != SQLITE_ROW) return shell::err(db_error(db));
  return static_cast<std::int64_t>(sqlite3_column_int64(raw, 0));
}

// Absent means that stat did not reach the path. Whatever is there but does not open with the key,
// a directory or a database with another key included, is Foreign; Ours needs at least one marker
// row.
ExportDbStatus probe_db_file(const std::string& db_path, const PassPhrase& key) {
  struct stat st {};
  if (db_path.find('\0') != std::string::npos || ::stat(db_path.c_str(), &st) != 0) return ExportDbStatus::Absent;
  auto db = open_export_db(db_path, key);
  if (!db) return ExportDbStatus::Foreign;
  auto count = marker_count(db->get());
  return count && *count > 0 ? ExportDbStatus::Ours : ExportDbStatus::Foreign;
}

std::string database_path(const std::string& volume_root) {
  return join_path(join_path(volume_root, kDeviceFolder), kDatabaseName);
}

ExportDbStatus probe_export_marker(const std::string& volume_root, const PassPhrase& key) {
  return probe_db_file(database_path(volume_root), key);
}

Json check_export(const std::string& volume_root, const PassPhrase& key) {
  return Json{{"db", status_text(probe_export_marker(volume_root, key))}};
}

// Gives one value per column, in the order of `columns`, which has to match the statement's
// placeholders. A missing member and a null both become NULL, booleans become 0 or 1, and arrays
// and objects are stored as their JSON text.
std::vector<SqlValue> row_to_params(const Json& row, const std::vector<std::string>& columns) {
  std::vector<SqlValue> out;
  out.reserve(columns.size());
  for (const auto& name : columns) {
    auto it = row.find(name);
    if (it == row.end() || it->is_null()) out.emplace_back(std::monostate{});
    else if (it->is_boolean()) out.emplace_back(static_cast<std::int64_t>(it->get<bool>() ? 1 : 0));
    else if (it->is_number_integer() && !it->is_number_unsigned()) out.emplace_back(it->get<std::int64_t>());
    else if (it->is_number_unsigned()) {
      const auto u = it->get<std::uint64_t>();
      // SQLite integers are signed 64-bit: 9223372036854775807 still fits, while
      // 9223372036854775808 goes in as a double, which may round larger values.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) out.emplace_back(static_cast<std::int64_t>(u));
      else out.emplace_back(static_cast<double>(u));
    } else if (it->is_number()) out.emplace_back(it->get<double>());
    else if (it->is_string()) out.emplace_back(it->get<std::string>());
    else out.emplace_back(it->dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return out;
}

shell::Result<void> bind_params(sqlite3* db, sqlite3_stmt* stmt, const std::vector<SqlValue>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    const SqlValue& v = values[i];
    int rc;
    if (std::holds_alternative<std::monostate>(v)) rc = sqlite3_bind_null(stmt, at);
    else if (auto* n = std::get_if<std::int64_t>(&v)) rc = sqlite3_bind_int64(stmt, at, *n);
    else if (auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(stmt, at, *d);
    else {
      const auto& s = std::get<std::string>(v);
      // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so `values` must stay
      // alive and unchanged until the statement has been stepped or bound anew.
      rc = sqlite3_bind_text64(stmt, at, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return shell::err(db_error(db));
  }
  return {};
}

shell::Result<Json> row_to_json(sqlite3_stmt* stmt, const std::vector<std::string>& names) {
  std::map<std::string, Json> members;
  for (int i = 0; i < static_cast<int>(names.size()); ++i) {
    Json value;
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_NULL: value = nullptr; break;
      case SQLITE_INTEGER: value = static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)); break;
      case SQLITE_FLOAT: {
        const double d = sqlite3_column_double(stmt, i);
        // JSON has no infinity or NaN, so such a value is given as null.
        value = std::isfinite(d) ? Json(d) : Json(nullptr);
        break;
      }
      case SQLITE_TEXT: {
        // The text is fetched before its length, since the fetch may convert the value and
        // sqlite3_column_bytes then counts the converted form.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        value = utf8_or_replaced(std::string_view(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
        break;
      }
      default: {
        // A blob fails the row, and its bytes are listed in the message: 01 FF reads ([1, 255]).
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
        const int n = sqlite3_column_bytes(stmt, i);
        std::string list;
        for (int k = 0; k < n; ++k) list += (k ? ", " : "") + std::to_string(blob[k]);
        return shell::err("Invalid column name: blob column not expected ([" + list + "])");
      }
    }
    members[names[static_cast<std::size_t>(i)]] = std::move(value);
  }
  // The members go in sorted by column name, not in the table's column order; of two columns with
  // the same name the later one stays.
  Json row = Json::object();
  for (auto& [name, value] : members) row[name] = std::move(value);
  return row;
}

shell::Result<Json> read_export(const std::string& db_path, const PassPhrase& key) {
  auto db = open_export_db(db_path, key);
  if (!db) return shell::err(db.error());
  std::map<std::string_view, Json> tables;
  for (const ExportTable& table : EXPORT_TABLES) {
    // The name comes from EXPORT_TABLES and not from the caller, so it can be joined into the SQL;
    // the columns are whatever the file has.
    const std::string sql = "SELECT * FROM " + std::string(table.name);
    const auto fail = [&](const std::string& why) { return shell::err(std::string(table.name) + ": " + why); };
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db->get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return fail(db_error(db->get()));
    Statement stmt(raw);
    std::vector<std::string> names;
    for (int i = 0; i < sqlite3_column_count(raw); ++i) names.emplace_back(sqlite3_column_name(raw, i));
    Json rows = Json::array();
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      auto row = row_to_json(raw, names);
      if (!row) return fail(row.error());
      rows.push_back(std::move(*row));
    }
    // The loop also ends on an error partway through, so only SQLITE_DONE shows that the table is
    // complete; otherwise the whole read fails and no partial rows are returned.
    if (rc != SQLITE_DONE) return fail(db_error(db->get()));
    tables[table.name] = std::move(rows);
  }
  Json out = Json::object();
  for (auto& [name, rows] : tables) out[std::string(name)] = std::move(rows);
  return out;
}

}  // namespace morva::onelibrary
