// Real volumes for the device-library tests: a temporary folder, an exFAT image on a loop device
// mounted through exfat-fuse (case-insensitive names, no symbolic links, whole-second times) and
// a 256 KiB tmpfs that fills up. The last two need root; where the machine refuses one, the
// test is skipped with the reason.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "shell_fixture.h"

namespace morva::test {

inline int quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

inline std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// An exFAT file system in an image file, attached to a loop device and mounted through FUSE.
class ExfatVolume {
 public:
  // Null with `why` set when the machine refuses a step.
  static std::unique_ptr<ExfatVolume> make(std::string& why, int mebibytes = 32) {
    auto v = std::unique_ptr<ExfatVolume>(new ExfatVolume());
    if (::geteuid() != 0) return why = "not root", nullptr;
    const std::string image = (v->dir_.path / "volume.img").string();
    v->mount_ = v->dir_.path / "mnt";
    std::filesystem::create_directories(v->mount_);
    if (quiet("truncate -s " + std::to_string(mebibytes) + "M '" + image + "'") != 0 || quiet("mkfs.exfat '" + image + "'") != 0)
      return why = "mkfs.exfat failed", nullptr;
    v->loop_ = capture("losetup -f --show '" + image + "' 2>/dev/null");
    if (v->loop_.empty()) return why = "no loop device", nullptr;
    if (quiet("mount.exfat-fuse '" + v->loop_ + "' '" + v->mount_.string() + "'") != 0)
      return why = "mount.exfat-fuse refused " + v->loop_, nullptr;
    v->mounted_ = true;
    return v;
  }
  ~ExfatVolume() {
    if (mounted_) quiet("umount '" + mount_.string() + "'");
    if (!loop_.empty()) quiet("losetup -d '" + loop_ + "'");
  }
  const std::filesystem::path& root() const { return mount_; }

 private:
  ExfatVolume() = default;
  TempDir dir_;
  std::filesystem::path mount_;
  std::string loop_;
  bool mounted_ = false;
};

// A tmpfs of `kibibytes`, for writes that run out of space.
class TinyVolume {
 public:
  static std::unique_ptr<TinyVolume> make(std::string& why, int kibibytes = 256) {
    auto v = std::unique_ptr<TinyVolume>(new TinyVolume());
    const std::string opts = "size=" + std::to_string(kibibytes) + "k";
    if (::mount("tmpfs", v->dir_.path.c_str(), "tmpfs", 0, opts.c_str()) != 0) return why = "tmpfs mount refused", nullptr;
    v->mounted_ = true;
    return v;
  }
  ~TinyVolume() {
    if (mounted_) ::umount2(dir_.path.c_str(), MNT_DETACH);
  }
  const std::filesystem::path& root() const { return dir_.path; }

 private:
  TinyVolume() = default;
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace morva::test

#define MORVA_VOLUME_OR_SKIP(var, Type, ...)                                        \
  std::string var##_why;                                                            \
  auto var = morva::test::Type::make(var##_why __VA_OPT__(, ) __VA_ARGS__);         \
  if (!var) GTEST_SKIP() << #Type " not available here: " << var##_why
