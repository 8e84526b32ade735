/*
 * Opens an already checked path without following a symbolic link that took the place of one of
 * its parts. The walk starts at "/" and opens each directory relative to the descriptor of the one
 * before. The last name is left to open_checked, which opens it inside that parent.
 */
#include "morva/shell/checked_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace morva::shell {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

CheckedParent open_checked_parent(const std::filesystem::path& canonical) {
  CheckedParent out;
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return out;
  std::string last;
  for (const auto& part : canonical.relative_path()) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {  // never in a checked path
      errno = EACCES;
      return out;
    }
    // The walk stays one name behind: for "/a/b/c" it opens a, then b, and hands back c unopened.
    if (!last.empty()) {
      Fd next(::openat(dir.get(), last.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return out;
      dir = std::move(next);
    }
    last = std::move(name);
  }
  out.dir = std::move(dir);
  out.name = std::move(last);
  return out;
}

Fd open_checked(const std::filesystem::path& canonical, int flags, mode_t mode) {
  CheckedParent parent = open_checked_parent(canonical);
  if (!parent.dir) return Fd();
  // An empty name means the path was "/" itself.
  if (parent.name.empty()) return Fd(::openat(parent.dir.get(), ".", flags | O_CLOEXEC, mode));
  return Fd(::openat(parent.dir.get(), parent.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

}  // namespace morva::shell
