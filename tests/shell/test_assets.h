// Asset tables for tests, compressed at run time from files or texts.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "morva/shell/assets.h"

namespace morva::test {

// Owns the compressed bytes behind its table.
class OwnedAssets {
 public:
  explicit OwnedAssets(const std::map<std::string, std::string>& files);  // key -> content
  static OwnedAssets from_folder(const std::filesystem::path& folder);
  // Adds the files of `folder` to `files`, keyed "/" + their path inside it.
  static void read_folder(const std::filesystem::path& folder, std::map<std::string, std::string>& files);
  shell::AssetTable table() const { return shell::AssetTable(entries_); }

 private:
  std::vector<std::string> keys_;
  std::vector<std::vector<std::uint8_t>> blobs_;
  std::vector<shell::AssetEntry> entries_;
};

}  // namespace morva::test
