// The device schema of a device library's database: its 22 tables in the order the writer fills
// and the reader reads them, each with its column definitions, and the program's marker table.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace morva::onelibrary {

struct ExportTable {
  std::string_view name;
  // The column definitions as the CREATE TABLE statement writes them ("name type, name type").
  std::string_view definition;
  // The column names in declared order: the writer's column list.
  std::vector<std::string> columns() const;
};

extern const std::array<ExportTable, 22> EXPORT_TABLES;

// The 22 CREATE TABLE statements in ascending byte order of table name, each ended by a line
// feed. No IF NOT EXISTS: it runs only on an empty database.
extern const std::string EXPORT_SCHEMA_SQL;

// The marker that makes a database one of this program's.
inline constexpr std::string_view EXPORT_MARKER_SQL =
    "CREATE TABLE IF NOT EXISTS morv_marker(key TEXT PRIMARY KEY, value TEXT);\n"
    "         INSERT OR REPLACE INTO morv_marker VALUES ('source', 'morva');";

// Where a volume keeps its device library, relative to the volume root.
inline constexpr std::string_view kDeviceFolder = "PIONEER/rekordbox";
inline constexpr std::string_view kDatabaseName = "exportLibrary.db";
inline constexpr std::string_view kTemporaryName = "exportLibrary.db.tmp";
inline constexpr std::string_view kCompanionName = "exportExt.pdb";

}  // namespace morva::onelibrary
