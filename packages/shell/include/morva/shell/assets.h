// The embedded interface: Brotli-compressed files keyed by URL path, looked up by exact key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::shell {

struct AssetEntry {
  std::string_view key;  // "/index.html"
  const std::uint8_t* data;
  std::size_t size;      // compressed
};

class AssetTable {
 public:
  AssetTable() = default;
  // `entries` must be sorted by key (the generator writes them so); the table does not copy them.
  AssetTable(std::span<const AssetEntry> entries, std::vector<std::string> script_hashes = {})
      : entries_(entries), script_hashes_(std::move(script_hashes)) {}

  const AssetEntry* find(std::string_view key) const;
  std::span<const AssetEntry> entries() const { return entries_; }
  const std::vector<std::string>& script_hashes() const { return script_hashes_; }

 private:
  std::span<const AssetEntry> entries_;
  std::vector<std::string> script_hashes_;
};

struct ServedAsset {
  std::string key;
  std::string mime_type;
  std::vector<std::uint8_t> bytes;  // decompressed
};

// Serves a request path: empty means index.html; candidates are the path, path + ".html",
// path + "/index.html", then "index.html". Decompresses the entry on every call.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// Content type by file extension ("text/javascript" for scripts, "application/wasm", ...).
std::string mime_type_for(std::string_view path);

// Brotli decompression of one entry; nothing on corrupt data.
std::optional<std::vector<std::uint8_t>> brotli_decompress(const std::uint8_t* data, std::size_t size);

}  // namespace morva::shell
