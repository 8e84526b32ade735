/*
 * Turns a root path into an open folder descriptor and does the later work relative to
 * descriptors. A relative path is split into names, the folders are opened one after another from
 * the root, and a file is then written in the last one. Most failures come back as results
 * carrying the system's reason, while the small helpers report through errno or a code.
 */
#include "onelibrary/volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "onelibrary/text.h"

namespace morva::onelibrary {

std::string os_reason(int err) { return std::strerror(err); }

shell::Result<Volume> open_volume(const std::string& root) {
  const auto fail = [&](const std::string& why) { return shell::err("volume root " + shown(root) + ": " + why); };
  if (root.find('\0') != std::string::npos) return fail("the path holds a NUL character");
  if (root.empty() || root.front() != '/') return fail("not an absolute path");
  char resolved[PATH_MAX];
  if (::realpath(root.c_str(), resolved) == nullptr) return fail(os_reason(errno));
  Fd fd(::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(os_reason(errno));
  return Volume{root, resolved, std::move(fd)};
}

// On DotDot the names before it stay in the list, so check the result before using them: a/../b
// leaves a.
PathFault split_relative(std::string_view rel, std::vector<std::string>& names) {
  names.clear();
  if (rel.find('\0') != std::string_view::npos) return PathFault::Nul;
  std::size_t at = 0;
  while (at <= rel.size()) {
    std::size_t end = rel.find('/', at);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view name = rel.substr(at, end - at);
    if (name == "..") return PathFault::DotDot;
    if (!name.empty() && name != ".") names.emplace_back(name);
    at = end + 1;
  }
  return PathFault::None;
}

shell::Result<Fd> open_folders(const Fd& base, const std::string& base_path, std::span<const std::string> names,
                               bool create) {
  // A separate descriptor, so that the result is the caller's own even when names is empty, and
  // base stays open.
  Fd current(::fcntl(base.get(), F_DUPFD_CLOEXEC, 0));
  if (!current) return shell::err("mkdir " + shown(base_path) + ": " + os_reason(errno));
  std::string path = base_path;
  for (const std::string& name : names) {
    path = join_path(path, name);
    // O_NOFOLLOW covers only the last component of a path, so each name must be a single one
    // without a slash.
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(current.get(), name.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      if (!create) return Fd();
      // EEXIST means the folder appeared in between; the second open uses the same flags, so a
      // link there still fails.
      if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return shell::err("mkdir " + shown(path) + ": " + os_reason(errno));
      fd = ::openat(current.get(), name.c_str(), flags);
    }
    if (fd < 0) return shell::err("mkdir " + shown(path) + ": " + os_reason(errno));
    current = Fd(fd);
  }
  return current;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    // Interrupted before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

shell::Result<void> write_file_at(const Fd& dir, const std::string& name, std::span<const unsigned char> bytes,
                                  const std::string& shown_path) {
  const auto fail = [&](int e) { return shell::err("write " + shown(shown_path) + ": " + os_reason(e)); };
  Fd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(errno);
  if (!write_all(fd.get(), bytes.data(), bytes.size())) return fail(errno);
  // Closed here so that the result can be checked, because some file systems report a failed write
  // only at close.
  if (::close(fd.release()) != 0) return fail(errno);
  return {};
}

int sync_folder(const Fd& dir) {
  if (::fsync(dir.get()) == 0 || errno == EINVAL) return 0;
  return errno;
}

}  // namespace morva::onelibrary
