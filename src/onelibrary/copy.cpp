#include "onelibrary/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "onelibrary/text.h"
#include "onelibrary/volume.h"

namespace morva::onelibrary {

namespace {

// A copy carries the source's modification time; a file within this of it (FAT keeps whole or
// even two seconds) and of the same size is taken as the same file without reading it.
constexpr long kSameTimeSeconds = 2;
constexpr std::size_t kBlock = 1 << 20;

std::atomic<std::uint64_t> g_part_counter{0};

bool read_exact(int fd, unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Whether the regular file `name` in `dir` holds the source's bytes (same size already known).
bool same_contents(const std::string& from, const struct stat& src, const Fd& dir, const std::string& name,
                   const struct stat& dst) {
  if (std::labs(static_cast<long>(dst.st_mtim.tv_sec - src.st_mtim.tv_sec)) <= kSameTimeSeconds) return true;
  Fd a(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  Fd b(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!a || !b) return false;
  std::vector<unsigned char> x(kBlock), y(kBlock);
  for (off_t left = src.st_size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<off_t>(left, static_cast<off_t>(kBlock)));
    if (!read_exact(a.get(), x.data(), n) || !read_exact(b.get(), y.data(), n)) return false;
    if (std::memcmp(x.data(), y.data(), n) != 0) return false;
    left -= static_cast<off_t>(n);
  }
  return true;
}

// Copies through a temporary name in the destination folder and renames it into place, so a
// name on the volume only ever holds a whole copy; a failed copy removes its temporary file.
shell::Result<void> copy_file(const std::string& from, const struct stat& src, const Fd& dir, const std::string& name,
                              const std::string& dest_path) {
  const std::string part = "." + name + ".morva-" + std::to_string(::getpid()) + "-" + std::to_string(g_part_counter++) + ".part";
  const auto fail = [&](int e) {
    ::unlinkat(dir.get(), part.c_str(), 0);
    return shell::err("copy " + shown(from) + " → " + shown(dest_path) + ": " + os_reason(e));
  };
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return shell::err("copy " + shown(from) + " → " + shown(dest_path) + ": " + os_reason(errno));
  Fd out(::openat(dir.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return shell::err("copy " + shown(from) + " → " + shown(dest_path) + ": " + os_reason(errno));
  std::vector<unsigned char> buf(kBlock);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    if (!write_all(out.get(), buf.data(), static_cast<std::size_t>(n))) return fail(errno);
  }
  const struct timespec times[2] = {src.st_atim, src.st_mtim};
  if (::futimens(out.get(), times) != 0) return fail(errno);
  if (::fsync(out.get()) != 0) return fail(errno);
  if (::close(out.release()) != 0) return fail(errno);
  // The name was free when it was chosen; a file that appeared there since is not replaced.
  if (::renameat2(dir.get(), part.c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return fail(errno);
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(EEXIST);
    if (::renameat(dir.get(), part.c_str(), dir.get(), name.c_str()) != 0) return fail(errno);
  }
  return {};
}

}  // namespace

std::string candidate_name(const std::string& name, int i) {
  if (i == 0) return name;
  const std::size_t dot = name.find_last_of('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = utf8_or_replaced(has_ext ? name.substr(0, dot) : name);
  const std::string ext = has_ext ? utf8_or_replaced(name.substr(dot + 1)) : "";
  const std::string numbered = stem + " (" + std::to_string(i) + ")";
  return ext.empty() ? numbered : numbered + "." + ext;
}

shell::Result<shell::Json> copy_into_volume(const std::string& volume_root, const std::string& from, const std::string& to) {
  struct stat src {};
  if (from.find('\0') != std::string::npos) return shell::err("source " + shown(from) + ": the path holds a NUL character");
  if (::stat(from.c_str(), &src) != 0) return shell::err("source " + shown(from) + ": " + os_reason(errno));
  // A device or a FIFO would block the copy or never end it.
  if (!S_ISREG(src.st_mode)) return shell::err("source " + shown(from) + ": not a regular file");
  auto volume = open_volume(volume_root);
  if (!volume) return shell::err(volume.error());

  std::size_t start = 0;
  while (start < to.size() && to[start] == '/') ++start;
  const std::string rel = to.substr(start);
  std::vector<std::string> names;
  if (split_relative(rel, names) != PathFault::None) return shell::err("internal: destination left the volume root");
  if (names.empty()) return shell::err("destination not a file: " + shown(volume_root));
  const std::string file = names.back();
  names.pop_back();
  std::string folder_rel;
  for (const auto& n : names) folder_rel += n + "/";
  const std::string folder_path = join_path(volume_root, folder_rel);

  auto dir = open_folders(volume->fd, volume_root, names, false);
  if (!dir) return shell::err(dir.error());
  std::string chosen;
  bool copy = true;
  for (int i = 0; *dir; ++i) {
    const std::string candidate = candidate_name(file, i);
    struct stat dst {};
    if (::fstatat(dir->get(), candidate.c_str(), &dst, AT_SYMLINK_NOFOLLOW) != 0) {
      chosen = candidate;
      break;
    }
    if (!S_ISREG(dst.st_mode)) return shell::err("destination not a file: " + shown(join_path(folder_path, candidate)));
    if (dst.st_size == src.st_size && same_contents(from, src, *dir, candidate, dst)) {
      chosen = candidate;
      copy = false;
      break;
    }
  }
  if (chosen.empty()) chosen = file;  // the folder does not exist yet: the name itself is free
  if (copy) {
    auto made = open_folders(volume->fd, volume_root, names, true);
    if (!made) return shell::err(made.error());
    if (auto c = copy_file(from, src, *made, chosen, join_path(folder_path, chosen)); !c) return shell::err(c.error());
  }
  shell::Json out = shell::Json::object();
  out["bytes"] = static_cast<std::uint64_t>(src.st_size);
  out["copied"] = copy;
  out["finalTo"] = utf8_or_replaced("/" + folder_rel + chosen);
  return out;
}

}  // namespace morva::onelibrary
