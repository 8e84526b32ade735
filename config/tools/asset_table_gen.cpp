// Build step: turns the built interface folder into a C++ source holding every file
// Brotli-compressed, keyed by its URL path ("/index.html", "/assets/…") in key order, so the
// shell finds an entry by exact key.
//   morva_asset_table_gen <dist folder> <output .cpp>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <dist folder> <output.cpp>\n", argv[0]);
    return 2;
  }
  fs::path dist = argv[1];
  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    files.emplace_back("/" + fs::relative(it->path(), dist).generic_string(), it->path());
  }
  if (ec) {
    std::fprintf(stderr, "asset table: cannot read %s: %s\n", dist.c_str(), ec.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());

  std::string out = "// Generated from the built interface by morva_asset_table_gen; do not edit.\n"
                    "#include \"morva/config/assets.h\"\n\nnamespace morva::config {\nnamespace {\n";
  std::string entries;
  std::size_t index = 0;
  for (const auto& [key, path] : files) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(raw.size()) + 16);
    std::size_t size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(), raw.data(),
                               &size, packed.data())) {
      std::fprintf(stderr, "asset table: cannot compress %s\n", path.c_str());
      return 1;
    }
    out += "// " + key + ": " + std::to_string(raw.size()) + " bytes, " + std::to_string(size) + " compressed\n";
    out += "const std::uint8_t asset_" + std::to_string(index) + "[] = {";
    for (std::size_t i = 0; i < size; ++i) {
      if (i % 24 == 0) out += "\n";
      out += std::to_string(packed[i]) + ",";
    }
    if (size == 0) out += "0";
    out += "};\n";
    std::string escaped;
    for (char c : key) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    entries += "    {\"" + escaped + "\", asset_" + std::to_string(index) + ", " + std::to_string(size) + "},\n";
    ++index;
  }
  out += "const shell::AssetEntry entries[] = {\n" + (entries.empty() ? std::string("    {\"\", nullptr, 0},\n") : entries) + "};\n";
  out += "}  // namespace\n\nshell::AssetTable embedded_assets() {\n";
  out += files.empty() ? "  return shell::AssetTable({});\n" : "  return shell::AssetTable(entries);\n";
  out += "}\n\n}  // namespace morva::config\n";

  fs::path tmp = fs::path(argv[2]).string() + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary);
    o << out;
    if (!o) {
      std::fprintf(stderr, "asset table: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  fs::rename(tmp, argv[2]);
  return 0;
}
