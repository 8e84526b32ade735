/*
 * Writes an export database and its analysis files onto a mounted volume. The database is first
 * built in a private work folder, then copied to a temporary name on the volume, probed with the
 * same key and renamed over the final name, so a failure before the rename leaves an earlier
 * database in place. Analysis files and a companion file follow the rename, and one sync of the
 * file system ends the export. Analysis files can also be written alone in batches. Both entry
 * points check the paths first and then hold a claim on the volume, kept in a mutex-guarded set
 * shared by the process, until they return.
 */
#include "onelibrary/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include <sqlite3.h>

#include "onelibrary/ext_image.h"
#include "onelibrary/schema.h"
#include "onelibrary/text.h"

namespace morva::onelibrary {

namespace {

// Taken once per work folder; a name that exists already is skipped for the next number.
std::atomic<std::uint64_t> g_work_folder_counter{0};

// Volumes with an export running: one writer per volume at a time.
std::mutex g_volumes_mutex;
std::set<std::string> g_volumes_busy;  // guarded by g_volumes_mutex

// The private folder the database is built in: made exclusively (0700) in the system's
// temporary folder, so nothing planted there beforehand is used, and removed by removing only
// the files SQLite makes in it, never through a link.
class WorkFolder {
 public:
  // The name joins the process id and the counter: process 4321 first tries
  // morva-onelibrary-4321-0 and, if that exists, morva-onelibrary-4321-1. Threads never draw the
  // same number, because fetch_add hands each one out once.
  static shell::Result<WorkFolder> make() {
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the folder would be made relative to the current
    // directory.
    const std::string tmp = env != nullptr && *env != '\0' ? env : "/tmp";
    const std::string prefix = join_path(tmp, "morva-onelibrary-" + std::to_string(::getpid()) + "-");
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const std::string path = prefix + std::to_string(g_work_folder_counter.fetch_add(1));
      if (::mkdir(path.c_str(), 0700) == 0) {
        Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return shell::err("mkdir " + path + ": " + os_reason(errno));
        return WorkFolder(path, std::move(fd));
      }
      // Only a taken name is worth another number. A missing or unwritable parent would fail the
      // same way each time.
      if (errno != EEXIST) return shell::err("mkdir " + path + ": " + os_reason(errno));
    }
    return shell::err("mkdir " + prefix + "…: " + os_reason(EEXIST));
  }
  WorkFolder(WorkFolder&&) = default;
  WorkFolder(const WorkFolder&) = delete;
  ~WorkFolder() {
    // An object without a descriptor owns no folder and removes nothing, which matters because
    // make() moves the WorkFolder into its Result.
    if (!fd_) return;
    // Files that were never created just make unlinkat fail, which is ignored. rmdir removes only
    // an empty folder, so any further file kept here needs its suffix in this list.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      ::unlinkat(fd_.get(), (std::string(kDatabaseName) + suffix).c_str(), 0);
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  const Fd& fd() const { return fd_; }
  std::string database() const { return join_path(path_, kDatabaseName); }

 private:
  WorkFolder(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  Fd fd_;
};

std::string db_error(sqlite3* db) { return sqlite3_errmsg(db); }

shell::Result<void> exec(sqlite3* db, std::string_view sql) {
  char* message = nullptr;
  // sqlite3_exec needs a terminated string, which a string_view does not promise, hence the copy.
  // It runs several statements separated by semicolons and stops at the first failure.
  if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string why = message != nullptr ? message : db_error(db);
    sqlite3_free(message);
    return shell::err(why);
  }
  return {};
}

// Inserts the rows of one table; the number of rows.
shell::Result<std::size_t> fill_table(sqlite3* db, const ExportTable& table, const Json& rows) {
  const auto fail = [&](const std::string& why) { return shell::err(std::string(table.name) + ": " + why); };
  if (rows.empty()) return std::size_t{0};
  const std::vector<std::string> columns = table.columns();
  std::string sql = "INSERT OR REPLACE INTO " + std::string(table.name) + " (";
  std::string marks;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    sql += (i ? ", " : "") + columns[i];
    marks += i ? ", ?" : "?";
  }
  sql += ") VALUES (" + marks + ")";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return fail(db_error(db));
  Statement stmt(raw);
  for (const Json& row : rows) {
    if (!row.is_object()) return fail("row is not an object");
    const auto values = row_to_params(row, columns);
    if (auto bound = bind_params(db, raw, values); !bound) return fail(bound.error());
    const int rc = sqlite3_step(raw);
    if (rc != SQLITE_DONE) return fail(rc == SQLITE_ROW ? "the insert returned a row" : db_error(db));
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the next row
    // depends on this.
    sqlite3_reset(raw);
  }
  return rows.size();
}

// The database in the work folder: schema, marker and every row, in one transaction.
shell::Result<std::map<std::string, std::size_t>> build_database(const std::string& path, const Json& dump,
                                                                  const PassPhrase& key) {
  auto db = open_connection(path, OpenMode::CreateReadWrite);
  if (!db) return shell::err("create " + db.error());
  // The key has to be set before anything reads or writes the file, so this comes ahead of the
  // schema.
  if (auto k = apply_db_key(db->get(), key); !k) return shell::err("pragma key: " + k.error());
  if (auto s = exec(db->get(), EXPORT_SCHEMA_SQL); !s) return shell::err("schema: " + s.error());
  if (auto m = exec(db->get(), EXPORT_MARKER_SQL); !m) return shell::err("marker: " + m.error());
  std::map<std::string, std::size_t> inserted;
  // A dump that is not an object still yields a database with schema and marker, and an empty map.
  if (dump.is_object()) {
    if (auto b = exec(db->get(), "BEGIN"); !b) return shell::err("begin: " + b.error());
    for (const ExportTable& table : EXPORT_TABLES) {
      auto it = dump.find(std::string(table.name));
      // A table that is absent or not an array gets no entry in the map, while an empty array gets
      // an entry of 0. Names in the dump that EXPORT_TABLES lacks are ignored.
      if (it == dump.end() || !it->is_array()) continue;
      auto n = fill_table(db->get(), table, *it);
      if (!n) return shell::err(n.error());
      inserted[std::string(table.name)] = *n;
    }
    if (auto c = exec(db->get(), "COMMIT"); !c) return shell::err("commit: " + c.error());
  }
  (void)exec(db->get(), "PRAGMA wal_checkpoint(TRUNCATE);");
  return inserted;
}

// Copies the work database to the temporary name on the volume and syncs it; a failed copy
// removes what it wrote.
shell::Result<void> copy_to_volume(const WorkFolder& work, const Fd& device, const std::string& tmp_path) {
  // Takes the error number as an argument, so it is read before unlinkat can change errno.
  const auto fail = [&](int e) {
    ::unlinkat(device.get(), std::string(kTemporaryName).c_str(), 0);
    return shell::err("copy " + shown(tmp_path) + ": " + os_reason(e));
  };
  Fd in(::openat(work.fd().get(), std::string(kDatabaseName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return shell::err("copy " + shown(tmp_path) + ": " + os_reason(errno));
  // O_EXCL makes this fail if the name exists, so the caller unlinks a leftover first. Failing
  // here bypasses fail(), since no file of this call exists yet to remove.
  Fd out(::openat(device.get(), std::string(kTemporaryName).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return shell::err("copy " + shown(tmp_path) + ": " + os_reason(errno));
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    if (!write_all(out.get(), buf.data(), static_cast<std::size_t>(n))) return fail(errno);
  }
  // The data must reach the volume before the caller renames the file, or a power loss could leave
  // the final name on incomplete contents.
  if (::fsync(out.get()) != 0) return fail(errno);
  // Closed by hand because close can still report a write error; release() keeps the destructor
  // from closing the descriptor again.
  if (::close(out.release()) != 0) return fail(errno);
  return {};
}

Json written_json(const AnlzWritten& w) {
  Json out = Json::object();
  out["anlzBytes"] = w.bytes;
  out["anlzFiles"] = w.files;
  return out;
}

}  // namespace

shell::Result<VolumeClaim> VolumeClaim::take(const Volume& volume) {
  std::lock_guard lock(g_volumes_mutex);
  // insert reports false when the key is already present, so a second caller gets an error at once
  // instead of waiting.
  if (!g_volumes_busy.insert(volume.canonical).second) return shell::err("another export to " + shown(volume.root) + " is running");
  return VolumeClaim(volume.canonical);
}

// A moved-from string has an unspecified value. Without the clear, the source's destructor could
// release a volume that the new claim still holds.
VolumeClaim::VolumeClaim(VolumeClaim&& o) noexcept : key_(std::move(o.key_)) { o.key_.clear(); }

VolumeClaim::~VolumeClaim() {
  if (key_.empty()) return;
  std::lock_guard lock(g_volumes_mutex);
  g_volumes_busy.erase(key_);
}

shell::Result<Json> write_export(const std::string& volume_root, const Json& dump, const std::vector<AnlzFileSpec>& anlz,
                                 const PassPhrase& key) {
  auto volume = open_volume(volume_root);
  if (!volume) return shell::err(volume.error());
  // Checked before any folder is created, so a bad path leaves the volume untouched.
  if (auto paths = check_anlz_paths(anlz); !paths) return shell::err(paths.error());
  auto claim = VolumeClaim::take(*volume);
  if (!claim) return shell::err(claim.error());

  const std::vector<std::string> device_names = {"PIONEER", "rekordbox"};
  auto device = open_folders(volume->fd, volume_root, device_names, true);
  if (!device) return shell::err(device.error());
  const std::string device_path = join_path(volume_root, kDeviceFolder);
  const std::string db_path = join_path(device_path, kDatabaseName);
  const std::string tmp_path = join_path(device_path, kTemporaryName);

  // Only a database of this program is ever replaced.
  struct stat st {};
  if (::fstatat(device->get(), std::string(kDatabaseName).c_str(), &st, 0) == 0 &&
      probe_db_file(db_path, key) != ExportDbStatus::Ours)
    return shell::err("refusing to overwrite an existing OneLibrary DB without our marker: " + shown(db_path) +
                      " (never patch a third-party export)");
  ::unlinkat(device->get(), std::string(kTemporaryName).c_str(), 0);

  auto work = WorkFolder::make();
  if (!work) return shell::err(work.error());
  auto inserted = build_database(work->database(), dump, key);
  if (!inserted) return shell::err(inserted.error());
  if (auto copied = copy_to_volume(*work, *device, tmp_path); !copied) return shell::err(copied.error());
  // The copy must read back as ours before it may replace anything.
  if (probe_db_file(tmp_path, key) != ExportDbStatus::Ours) {
    ::unlinkat(device->get(), std::string(kTemporaryName).c_str(), 0);
    return shell::err("the DB copy could not be read back from the volume: " + shown(tmp_path));
  }
  // Both names are in the same folder, so the rename swaps the file in one step and a reader finds
  // either the old database or the new one.
  if (::renameat(device->get(), std::string(kTemporaryName).c_str(), device->get(), std::string(kDatabaseName).c_str()) != 0)
    return shell::err("rename " + shown(tmp_path) + " → " + shown(db_path) + ": " + os_reason(errno));
  // The file's own fsync does not cover its directory entry; the folder needs a sync for the new
  // name to last.
  if (const int e = sync_folder(*device); e != 0) return shell::err("sync " + shown(device_path) + ": " + os_reason(e));

  // From here on an error returns with the new database already in place.
  auto written = write_anlz_files(*volume, anlz);
  if (!written) return shell::err(written.error());
  const std::string companion_path = join_path(device_path, kCompanionName);
  if (auto c = write_file_at(*device, std::string(kCompanionName), EXPORT_EXT_IMAGE, companion_path); !c)
    return shell::err(c.error());
  // One sync for everything this export and its earlier analysis batches wrote.
  if (::syncfs(volume->fd.get()) != 0) return shell::err("sync " + shown(volume_root) + ": " + os_reason(errno));

  Json out = written_json(*written);
  // File names on Linux can hold bytes that are not UTF-8, which JSON text cannot carry.
  out["dbPath"] = utf8_or_replaced(db_path);
  Json counts = Json::object();
  for (const auto& [table, n] : *inserted) counts[table] = n;
  out["inserted"] = std::move(counts);
  return out;
}

// Claims the volume for this batch only, so other work may take it between batches. Nothing is
// synced here; the syncfs at the end of write_export covers these files.
shell::Result<Json> write_anlz_batch(const std::string& volume_root, const std::vector<AnlzFileSpec>& anlz) {
  auto volume = open_volume(volume_root);
  if (!volume) return shell::err(volume.error());
  if (auto paths = check_anlz_paths(anlz); !paths) return shell::err(paths.error());
  auto claim = VolumeClaim::take(*volume);
  if (!claim) return shell::err(claim.error());
  auto written = write_anlz_files(*volume, anlz);
  if (!written) return shell::err(written.error());
  return written_json(*written);
}

}  // namespace morva::onelibrary
