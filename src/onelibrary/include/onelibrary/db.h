// The device library's database: keyed opens, the marker probe, the conversions between JSON rows
// and SQL values, and the job that reads every table back as JSON. Every job opens its own
// connection and closes it at its end; no connection is shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morva/shell/json.h"
#include "morva/shell/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace morva::onelibrary {

using shell::Json;

// The pass phrase the databases are keyed with: 64 lower-case ASCII letters and digits, so that
// it stands in a single-quoted SQL literal unescaped. Only `check` makes one; its text never
// leaves this module except into the key statement.
class PassPhrase {
 public:
  // Fails, without repeating the value, when the setting has another form.
  static shell::Result<PassPhrase> check(std::string_view setting);
  const std::string& text() const { return text_; }

 private:
  explicit PassPhrase(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

enum class ExportDbStatus { Absent, Foreign, Ours };
// "absent", "foreign" or "ours".
std::string_view status_text(ExportDbStatus status);

struct DbClose {
  void operator()(sqlite3* db) const;
};
using Connection = std::unique_ptr<sqlite3, DbClose>;

struct StmtFinalize {
  void operator()(sqlite3_stmt* stmt) const;
};
using Statement = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// How a connection opens its file: an existing file for reading only (probes, the read-back,
// the reader: nothing is created, and a journal left beside the file stays as it is), or a
// work database that is made when missing.
enum class OpenMode { ReadOnly, CreateReadWrite };

// Opens through SQLCipher with URI names, no per-connection mutex, extended result codes and a
// busy timeout of 5,000 ms. Errors: "<path>: <database error>" (the caller adds its verb).
shell::Result<Connection> open_connection(const std::string& path, OpenMode mode);

// Issues "PRAGMA key" with the pass phrase; SQLCipher's "ok" row is its success. Errors: the
// database's message.
shell::Result<void> apply_db_key(sqlite3* db, const PassPhrase& key);

// An existing database file opened for reading with the key and checked to be a database:
// "open …: …", "pragma key …: …", "not an OneLibrary DB …: …".
shell::Result<Connection> open_export_db(const std::string& path, const PassPhrase& key);

// The number of rows of `morv_marker`, or the database error.
shell::Result<std::int64_t> marker_count(sqlite3* db);

// What the file at `db_path` is; never fails and never creates or changes a file.
ExportDbStatus probe_db_file(const std::string& db_path, const PassPhrase& key);
// The same for the database of the volume at `volume_root`.
ExportDbStatus probe_export_marker(const std::string& volume_root, const PassPhrase& key);
// {"db": status}
Json check_export(const std::string& volume_root, const PassPhrase& key);

// One SQL value of a row: null, integer, real or text (no blob is ever written).
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;

// One value per column of `columns`, in that order, looked up by name in `row` (an object).
std::vector<SqlValue> row_to_params(const Json& row, const std::vector<std::string>& columns);

// Binds `values` to the parameters 1..n of `stmt`; the database error on failure.
shell::Result<void> bind_params(sqlite3* db, sqlite3_stmt* stmt, const std::vector<SqlValue>& values);

// The current row of `stmt` as an object with members in ascending byte order of the names (a
// later column of the same name wins); a blob is an error.
shell::Result<Json> row_to_json(sqlite3_stmt* stmt, const std::vector<std::string>& names);

// Every table of the device schema, in its order, as {table: [row, …]}; the members in
// ascending byte order. Errors: those of `open_export_db`, or "<table>: <error>".
shell::Result<Json> read_export(const std::string& db_path, const PassPhrase& key);

// The database path of a volume (platform join of the root and the device folder).
std::string database_path(const std::string& volume_root);

}  // namespace morva::onelibrary
