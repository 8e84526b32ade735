// The file-access plugin. Every path is checked against its command's scope on the canonical
// form before anything is touched, and the command then opens that canonical path name by name,
// refusing any symbolic link on the way (see checked_path.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "morva/shell/app.h"
#include "morva/shell/args.h"
#include "morva/shell/checked_path.h"
#include "morva/shell/percent_decode.h"

namespace morva::shell {
namespace fs = std::filesystem;

namespace {

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// Takes the error code as an argument, so errno is read before the text is built; allocating
// strings could change it.
std::string failed(const std::string& what, const fs::path& p, int code) {
  return "failed to " + what + " at path: " + p.string() + " with error: " + os_error(code);
}

// True for the boolean true and nothing else: a missing key, the text "true" and the number 1
// count as false.
bool option(const Json& options, const char* key) {
  if (!options.is_object()) return false;
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

Result<Json> options_arg(const Invocation& inv) {
  auto o = optional_arg<Json>(inv, "options");
  if (!o) return err(o.error());
  return o->value_or(Json::object());
}

using Paths = std::function<Result<std::vector<std::string>>(const Invocation&)>;

// The function keeps the pointer and not a copy of the text, so key must outlive the command; the
// callers pass string literals.
Paths path_arg(const char* key) {
  return [key](const Invocation& inv) -> Result<std::vector<std::string>> {
    auto p = arg<std::string>(inv, key);
    if (!p) return err(p.error());
    return std::vector<std::string>{*p};
  };
}

// Builds a command that works on paths. `paths` pulls the raw texts out of the invocation, and
// `body` receives the checked, canonical paths as its third argument in the same order, so body
// must use those and not read the path arguments again.
PluginCommand make(std::string name, Paths paths,
                   std::function<Result<Json>(Invocation&, App&, const std::vector<fs::path>&)> body) {
  PluginCommand c;
  c.name = std::move(name);
  c.runs = PluginCommand::Runs::Blocking;
  c.paths = std::move(paths);
  c.run = [body = std::move(body)](Invocation& inv, App& app, const std::vector<fs::path>& checked) {
    auto r = body(inv, app, checked);
    if (r) inv.reply->ok(*r);
    else inv.reply->error(r.error());
  };
  return c;
}

// The most one `read_file` holds: the whole file (or the piece asked for) travels to the page in
// one reply.
constexpr std::size_t kMaxReadBytes = std::size_t(1) << 30;

std::string too_large(const fs::path& p) {
  return "failed to read file at path: " + p.string() + " with error: larger than " + std::to_string(kMaxReadBytes) +
         " bytes";
}

// Regular files only: a device or a FIFO has no end to read to. The open does not wait for a
// FIFO's writer, so such a path fails at once instead of holding a pool thread.
Result<Fd> open_regular(const fs::path& p, struct stat& st) {
  Fd fd = open_checked(p, O_RDONLY | O_NONBLOCK);
  if (!fd) return err(failed("open file", p, errno));
  // Asks the open descriptor and not the path, so the type and size belong to the very file that
  // is read afterwards.
  if (::fstat(fd.get(), &st) != 0) return err(failed("read file", p, errno));
  if (S_ISDIR(st.st_mode)) return err(failed("read file", p, EISDIR));
  if (!S_ISREG(st.st_mode)) return err("failed to read file at path: " + p.string() + " with error: not a regular file");
  return fd;
}

Result<Bytes> read_all(const fs::path& p) {
  struct stat st {};
  auto fd = open_regular(p, st);
  if (!fd) return err(fd.error());
  // Checked before the buffer is allocated.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes) return err(too_large(p));
  Bytes out(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {  // the file grew since fstat: read on, within the bound
      if (out.size() >= kMaxReadBytes) return err(too_large(p));
      // At least 64 KiB, since doubling an empty buffer would leave it empty. A 10-byte file fills
      // its buffer on the first read, the buffer grows to 65536, the next read returns 0, and the
      // result is cut back to 10.
      out.resize(std::min(kMaxReadBytes, std::max<std::size_t>(out.size() * 2, 1 << 16)));
    }
    ssize_t n = ::read(fd->get(), out.data() + got, out.size() - got);
    // A signal interrupted the read before it got data; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(failed("read file", p, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// At most `length` bytes from `offset`: fewer at the file's end, none past it. A page reads a
// large file this way in pieces, so that no one reply holds its thread for the whole file.
Result<Bytes> read_piece(const fs::path& p, std::uint64_t offset, std::uint64_t length) {
  struct stat st {};
  auto fd = open_regular(p, st);
  if (!fd) return err(fd.error());
  // Judges the length asked for, even if the file holds less.
  if (length > kMaxReadBytes) return err(too_large(p));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The offset is compared first because size - offset is unsigned and would wrap around past the
  // end. With size 100, offset 90 and length 50 the buffer gets 10 bytes.
  Bytes out(static_cast<std::size_t>(offset >= size ? 0 : std::min(length, size - offset)));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd->get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(failed("read file", p, errno));
    if (n == 0) break;  // the file shrank since fstat
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Removes a file, a link or a folder with everything in it, by descriptors: a link inside is
// removed, never followed.
int remove_tree_at(int dir, const char* name) {
  struct stat st {};
  // Looks at the link itself, so a link to a folder goes to the unlinkat below and its target
  // stays.
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name, 0);
  // O_NOFOLLOW makes the open fail if the folder was swapped for a link after the check above.
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // From here on the stream owns fd, and closedir closes it; only when fdopendir fails must it be
  // closed by hand.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return -1;
  }
  int result = 0;
  while (dirent* e = ::readdir(d)) {
    // Following ".." would climb out of the folder and delete its siblings.
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Stops at the first failure; what was removed before it stays removed. Each level of nesting
    // holds one descriptor open.
    if (remove_tree_at(fd, e->d_name) != 0) {
      result = -1;
      break;
    }
  }
  // closedir may change errno, and the caller builds its message from it.
  int saved = errno;
  ::closedir(d);
  if (result != 0) {
    errno = saved;
    return -1;
  }
  // Succeeds only on an empty folder, so an entry added in the meantime makes it fail.
  return ::unlinkat(dir, name, AT_REMOVEDIR);
}

// write may take fewer bytes than offered, so the loop goes on from where it stopped. On failure
// the bytes already written stay in the file.
Result<void> write_all(int fd, const Bytes& data, const fs::path& p) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(failed("write file", p, errno));
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// Milliseconds with their fraction: 2 s and 500000000 ns give 2500.0.
double ms(const struct timespec& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_nsec / 1e6; }

// Owns the descriptor of a file opened for the page and closes it when its last holder lets go.
// Share it by pointer: a copy would close the same descriptor twice.
struct OpenFile {
  int fd = -1;
  fs::path path;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Plugin fs_plugin() {
  Plugin p{"fs", {}};

  p.commands.push_back(make("exists", path_arg("path"), [](Invocation&, App&, const auto& c) -> Result<Json> {
    struct stat st {};
    // Every failure of stat answers false, including a folder on the way that may not be searched.
    return Json(::stat(c[0].c_str(), &st) == 0);
  }));

  p.commands.push_back(make("read_file", path_arg("path"), [](Invocation& inv, App&, const auto& c) -> Result<Json> {
    auto offset = optional_arg<std::uint64_t>(inv, "offset");
    if (!offset) return err(offset.error());
    auto length = optional_arg<std::uint64_t>(inv, "length");
    if (!length) return err(length.error());
    // Either option alone selects the piecewise read: the offset defaults to 0 and the length to
    // the largest reply.
    auto bytes = *offset || *length
                     ? read_piece(c[0], offset->value_or(0), length->value_or(kMaxReadBytes))
                     : read_all(c[0]);
    if (!bytes) return err(bytes.error());
    inv.reply->ok_bytes(std::move(*bytes));
    return Json(nullptr);  // already answered; the sink drops this second reply
  }));

  p.commands.push_back(make("read_dir", path_arg("path"), [](Invocation&, App&, const auto& c) -> Result<Json> {
    std::error_code ec;
    fs::directory_iterator it(c[0], ec);
    if (ec) return err(failed("read directory", c[0], ec.value()));
    Json entries = Json::array();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return err(failed("read directory", c[0], ec.value()));
      // Kept apart from ec, so an entry whose type cannot be read is still listed, with its flags
      // false, and does not end the listing.
      std::error_code e2;
      bool link = it->is_symlink(e2);
      // Follows links, so a link to a folder has both isDirectory and isSymlink set.
      bool dir = it->is_directory(e2);
      bool file = it->is_regular_file(e2);
      Json entry = Json::object();
      entry["name"] = it->path().filename().string();
      entry["isDirectory"] = dir;
      entry["isFile"] = file;
      entry["isSymlink"] = link;
      entries.push_back(std::move(entry));
    }
    // A failed increment turns the iterator into the end iterator and so leaves the loop; this
    // check is what reports it.
    if (ec) return err(failed("read directory", c[0], ec.value()));
    return entries;
  }));

  p.commands.push_back(make("stat", path_arg("path"), [](Invocation&, App&, const auto& c) -> Result<Json> {
    struct stat st {};
    if (::stat(c[0].c_str(), &st) != 0) return err(failed("stat", c[0], errno));
    struct stat lst {};
    // stat follows a link while lstat does not, so the other fields describe the target and this
    // one the path itself.
    bool link = ::lstat(c[0].c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    Json info = Json::object();
    info["size"] = static_cast<std::uint64_t>(st.st_size);
    info["isFile"] = S_ISREG(st.st_mode);
    info["isDirectory"] = S_ISDIR(st.st_mode);
    info["isSymlink"] = link;
    info["mtime"] = ms(st.st_mtim);
    info["atime"] = ms(st.st_atim);
    info["birthtime"] = nullptr;
    info["mode"] = static_cast<std::uint32_t>(st.st_mode);
    // True when nobody has a write bit; it does not tell whether this process may write.
    info["readonly"] = (st.st_mode & 0222) == 0;
    // The file's identity after links are followed: a caller walking folders through symlinks
    // visits each folder once by (dev, ino).
    info["dev"] = static_cast<std::uint64_t>(st.st_dev);
    info["ino"] = static_cast<std::uint64_t>(st.st_ino);
    return info;
  }));

  // Only folders named ".morv" may be made (the scope says so); a recursive call creates nothing
  // but that folder, so its parent must exist already.
  p.commands.push_back(make("mkdir", path_arg("path"), [](Invocation& inv, App&, const auto& c) -> Result<Json> {
    auto options = options_arg(inv);
    if (!options) return err(options.error());
    bool recursive = option(*options, "recursive");
    CheckedParent parent = open_checked_parent(c[0]);
    if (!parent.dir) return err(failed("create directory", c[0], errno));
    struct stat st {};
    // With recursive, a folder that is already there counts as success. A link of that name does
    // not, and mkdirat then fails because the name is taken.
    if (recursive && ::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
      return Json(nullptr);
    if (::mkdirat(parent.dir.get(), parent.name.c_str(), 0755) != 0) return err(failed("create directory", c[0], errno));
    return Json(nullptr);
  }));

  p.commands.push_back(make("remove", path_arg("path"), [](Invocation& inv, App&, const auto& c) -> Result<Json> {
    auto options = options_arg(inv);
    if (!options) return err(options.error());
    CheckedParent parent = open_checked_parent(c[0]);
    // When the folder did open but there is no name to remove in it, no call has failed and errno
    // means nothing, so EBUSY is reported instead.
    if (!parent.dir || parent.name.empty()) return err(failed("remove", c[0], parent.dir ? EBUSY : errno));
    if (option(*options, "recursive")) {
      if (remove_tree_at(parent.dir.get(), parent.name.c_str()) != 0) return err(failed("remove", c[0], errno));
      return Json(nullptr);
    }
    struct stat st {};
    if (::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return err(failed("remove", c[0], errno));
    // unlinkat needs AT_REMOVEDIR for folders and rejects it for files, hence the look at the
    // type. A folder that is not empty fails here without recursive.
    if (::unlinkat(parent.dir.get(), parent.name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
      return err(failed("remove", c[0], errno));
    return Json(nullptr);
  }));

  p.commands.push_back(make(
      "rename",
      [](const Invocation& inv) -> Result<std::vector<std::string>> {
        // The order matters: the old path becomes c[0] and the new one c[1] below.
        auto from = arg<std::string>(inv, "oldPath");
        if (!from) return err(from.error());
        auto to = arg<std::string>(inv, "newPath");
        if (!to) return err(to.error());
        return std::vector<std::string>{*from, *to};
      },
      [](Invocation&, App&, const auto& c) -> Result<Json> {
        CheckedParent from = open_checked_parent(c[0]);
        if (!from.dir) return err(failed("rename", c[0], errno));
        CheckedParent to = open_checked_parent(c[1]);
        if (!to.dir) return err(failed("rename", c[0], errno));
        // Replaces an existing file at the new path. Across file systems it fails, as no copy is
        // attempted. The message names the old path whichever side caused the failure.
        if (::renameat(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str()) != 0)
          return err(failed("rename", c[0], errno));
        return Json(nullptr);
      }));

  // The body is the file's bytes; path and options travel URL-encoded in the headers.
  p.commands.push_back(make(
      "write_file",
      [](const Invocation& inv) -> Result<std::vector<std::string>> {
        if (!inv.has_bytes()) {
          auto path = arg<std::string>(inv, "path");
          if (!path) return err(path.error());
          return std::vector<std::string>{*path};
        }
        auto h = inv.header("path");
        if (!h) return err("missing file path");
        // Decoded before the scope check, so the checked path is the decoded one that gets opened.
        return std::vector<std::string>{percent_decode(*h)};
      },
      [](Invocation& inv, App&, const auto& c) -> Result<Json> {
        Json options = Json::object();
        Bytes data;
        if (inv.has_bytes()) {
          if (auto h = inv.header("options")) {
            auto parsed = parse_json(percent_decode(*h));
            if (!parsed) return err("invalid options header: " + parsed.error());
            // With a repeated key it would be unclear which value counts, so the options are
            // refused.
            if (parsed->repeats) return err("invalid options header: duplicate field `" + *first_repeated_key(parsed->value) + "`");
            options = std::move(parsed->value);
          }
          // Takes the bytes out of the invocation without a copy.
          data = std::move(inv.bytes());
        } else {
          auto d = arg<Bytes>(inv, "data");
          if (!d) return err(d.error());
          data = std::move(*d);
          auto o = options_arg(inv);
          if (!o) return err(o.error());
          options = *o;
        }
        int flags = O_WRONLY | O_CLOEXEC | (option(options, "append") ? O_APPEND : O_TRUNC);
        // Creating is the default when the key is absent. {"create": false} requires an existing
        // file, and so does a value that is not a boolean.
        bool create = !options.is_object() || !options.contains("create") || option(options, "create");
        if (create) flags |= O_CREAT;
        Fd fd = open_checked(c[0], flags, 0644);
        if (!fd) return err(failed("open file", c[0], errno));
        auto w = write_all(fd.get(), data, c[0]);
        if (!w) return err(w.error());
        // Some file systems report a failed write only when the file is closed.
        if (::close(fd.release()) != 0) return err(failed("close file", c[0], errno));
        return Json(nullptr);
      }));

  p.commands.push_back(make("open", path_arg("path"), [](Invocation& inv, App& app, const auto& c) -> Result<Json> {
    auto options = options_arg(inv);
    if (!options) return err(options.error());
    bool read = option(*options, "read"), write = option(*options, "write"), append = option(*options, "append");
    int flags = O_CLOEXEC;
    // Append implies writing, and with neither write nor append the file is opened for reading:
    // {"append": true} gives O_WRONLY with O_APPEND.
    if ((write || append) && read) flags |= O_RDWR;
    else if (write || append) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    if (append) flags |= O_APPEND;
    if (option(*options, "truncate")) flags |= O_TRUNC;
    if (option(*options, "create")) flags |= O_CREAT;
    // O_EXCL makes the open fail if the file already exists.
    if (option(*options, "createNew")) flags |= O_CREAT | O_EXCL;
    Fd fd = open_checked(c[0], flags, 0644);
    if (!fd) return err(failed("open file", c[0], errno));
    auto file = std::make_shared<OpenFile>();
    // Ownership moves only after the OpenFile exists, so a failed allocation above leaves the
    // descriptor with fd.
    file->fd = fd.release();
    file->path = c[0];
    return Json(app.resources().add(file));
  }));

  // Writes to a file that `open` returned; the handle was checked against the write scope then.
  PluginCommand write;
  write.name = "write";
  write.runs = PluginCommand::Runs::Blocking;
  write.run = [](Invocation& inv, App& app, const auto&) {
    if (!inv.has_bytes()) return inv.reply->error("write expects a raw binary body");
    // The upper bound makes the cast to 32 bits below lossless.
    auto rid = unsigned_header(inv, "rid", "resource id", std::numeric_limits<std::uint32_t>::max());
    if (!rid) return inv.reply->error(rid.error());
    auto file = app.resources().get<OpenFile>(static_cast<std::uint32_t>(*rid));
    if (!file) return inv.reply->error("resource id " + std::to_string(*rid) + " is invalid");
    // Continues at the descriptor's own position, so successive calls add one piece after another.
    // A handle opened for reading fails here.
    auto w = write_all(file->fd, inv.bytes(), file->path);
    if (!w) return inv.reply->error(w.error());
    // write_all writes everything or fails, so the body's size is the number of bytes written.
    inv.reply->ok(Json(inv.bytes().size()));
  };
  p.commands.push_back(std::move(write));
  return p;
}

}  // namespace morva::shell
