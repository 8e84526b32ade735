/*
 * Compresses texts, or the files of a folder, with brotli and builds the entries of an asset table
 * from them. The entries point into the object's own buffers, so it must outlive the tables made
 * from it.
 */
#include "test_assets.h"

#include <brotli/encode.h>

#include <fstream>
#include <iterator>

namespace morva::test {

OwnedAssets::OwnedAssets(const std::map<std::string, std::string>& files) {
  for (const auto& [key, content] : files) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
    // Goes in as the buffer's capacity and comes back as the compressed length.
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                          reinterpret_cast<const std::uint8_t*>(content.data()), &size, out.data());
    out.resize(size);
    keys_.push_back(key);
    blobs_.push_back(std::move(out));
  }
  // Runs after the first loop, when both vectors have stopped growing and their elements no longer
  // move.
  for (std::size_t i = 0; i < keys_.size(); ++i) entries_.push_back({keys_[i], blobs_[i].data(), blobs_[i].size()});
}

OwnedAssets OwnedAssets::from_folder(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  read_folder(folder, files);
  return OwnedAssets(files);
}

void OwnedAssets::read_folder(const std::filesystem::path& folder, std::map<std::string, std::string>& files) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files["/" + std::filesystem::relative(e.path(), folder).generic_string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
}

}  // namespace morva::test
