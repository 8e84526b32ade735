// Files on a target volume, reached only through descriptors: the volume root is opened once
// (it must be an existing absolute folder), and every folder and file below it is opened name by
// name with O_NOFOLLOW, so a planted link can neither lead a write off the volume nor redirect
// it; a name that is a link fails with ELOOP or ENOTDIR.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morva/shell/checked_path.h"
#include "morva/shell/result.h"

namespace morva::onelibrary {

using shell::Fd;

std::string os_reason(int err);

struct Volume {
  std::string root;       // as the caller gave it, for paths in replies and messages
  std::string canonical;  // its canonical path, the key of the one-export-per-volume rule
  Fd fd;
};

// The volume root, which must be an existing absolute folder (otherwise the mount point of an
// unmounted stick would send the export to the system disk). Error: "volume root <path>: <why>".
shell::Result<Volume> open_volume(const std::string& root);

// The names of a relative path, empty and "." names dropped. Error (the caller's prefix comes
// first): a NUL character, or a ".." name.
enum class PathFault { None, Nul, DotDot };
PathFault split_relative(std::string_view rel, std::vector<std::string>& names);

// The folder reached from `base` (shown as `base_path`) by `names`, each opened without following
// links and, when `create` is set, made (0777 before the mask) when missing. Without `create`, a
// missing folder gives an invalid Fd. Error: "mkdir <folder>: <why>".
shell::Result<Fd> open_folders(const Fd& base, const std::string& base_path, std::span<const std::string> names,
                               bool create);

// Writes `bytes` as the whole file `name` in `dir` (0666 before the mask; an existing file is
// truncated; a link is never followed). Error: "write <shown_path>: <why>".
shell::Result<void> write_file_at(const Fd& dir, const std::string& name, std::span<const unsigned char> bytes,
                                  const std::string& shown_path);

// Writes all of `data` to `fd`; false with errno set when a write fails.
bool write_all(int fd, const void* data, std::size_t size);

// fsync of a folder; file systems that cannot sync folders (FAT: EINVAL) count as synced.
int sync_folder(const Fd& dir);

}  // namespace morva::onelibrary
