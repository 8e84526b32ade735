// Opening what a scope check approved, without a window between check and use. A checked path
// is canonical, so none of its names is a symbolic link: it is walked name by name from "/" with
// every step refusing a link, so a link made or swapped in after the check (or a dangling link,
// which canonicalisation cannot see through) fails with ELOOP instead of leading elsewhere.
//
// Thread-safe: yes. Each call works on its own descriptors.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace morva::shell {

// An owned file descriptor (-1: none).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The folder that holds the path's last name, and that name.
struct CheckedParent {
  Fd dir;
  std::string name;  // empty for "/"
};

// Opens the folder above `canonical`'s last name; errno is set when `dir` is empty.
CheckedParent open_checked_parent(const std::filesystem::path& canonical);

// openat(2) of `canonical` with `flags` (O_NOFOLLOW and O_CLOEXEC added); -1 with errno set.
Fd open_checked(const std::filesystem::path& canonical, int flags, mode_t mode = 0);

}  // namespace morva::shell
