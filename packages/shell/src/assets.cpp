/*
 * Serves assets from a table of Brotli-compressed entries. serve_asset turns a request path into
 * candidate keys, takes the first one in the table, decompresses it whole and derives the MIME
 * type from the matched key. The lookup is a binary search, so the table's entries have to be
 * sorted by key.
 */
#include "morva/shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace morva::shell {

const AssetEntry* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound stops at the first key not less than the wanted one, which can be a different key
  // or the end.
  return it != entries_.end() && it->key == key ? &*it : nullptr;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(const std::uint8_t* data, std::size_t size) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (s == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::size_t avail_in = size;
  const std::uint8_t* next_in = data;
  BrotliDecoderResult r;
  // Each round yields at most 64 KiB, while next_in and avail_in carry the position forward. All
  // input is supplied up front, so a decoder asking for more has met truncated data; the loop ends
  // and the result is nothing.
  do {
    std::uint8_t chunk[65536];
    std::size_t avail_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), chunk, next_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(s);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string mime_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::pair<const char*, const char*> table[] = {
      {"html", "text/html"},          {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},     {"css", "text/css"},           {"json", "application/json"},
      {"map", "application/json"},    {"wasm", "application/wasm"},  {"svg", "image/svg+xml"},
      {"png", "image/png"},           {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},           {"webp", "image/webp"},        {"ico", "image/x-icon"},
      {"woff", "font/woff"},          {"woff2", "font/woff2"},       {"ttf", "font/ttf"},
      {"otf", "font/otf"},            {"txt", "text/plain"},         {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},           {"ogg", "audio/ogg"},          {"webm", "video/webm"},
  };
  for (const auto& [e, m] : table)
    if (ext == e) return m;
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string path(request_path.substr(0, request_path.find_first_of("?#")));
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  if (path.empty()) path = "index.html";
  // For "/about?x=1" the keys tried are "/about", "/about.html", "/about/index.html" and
  // "/index.html". The last one answers paths the table does not know with the start page.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    const AssetEntry* e = table.find(key);
    if (e == nullptr) continue;
    auto bytes = brotli_decompress(e->data, e->size);
    // An entry that does not decompress ends the request; later candidates are not tried in its
    // place.
    if (!bytes) return std::nullopt;
    return ServedAsset{key, mime_type_for(key), std::move(*bytes)};
  }
  return std::nullopt;
}

}  // namespace morva::shell
