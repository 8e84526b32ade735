/*
 * Turns the JSON list of an export's analysis files into bytes, checks where they would land,
 * writes them to a volume, and computes a path's hash and folder number. read_anlz_specs decodes
 * each entry through decode_anlz_bytes, so one bad entry leaves no list at all. check_anlz_paths
 * has to pass on that list before write_anlz_files, which splits the same paths again without
 * looking at the faults. anlz_path_hash and anlz_path_json touch no file.
 */
#include "onelibrary/anlz.h"

#include <array>
#include <cstdio>

#include "onelibrary/schema.h"
#include "onelibrary/text.h"

namespace morva::onelibrary {

namespace {

constexpr std::array<signed char, 256> base64_table() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kBase64 = base64_table();

// The code points of UTF-8 text; a byte that starts no valid sequence counts as U+FFFD.
template <class F>
void for_each_code_point(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      ok = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok) {
      f(0xFFFDu);
      // Only one byte is skipped, so the bytes after a broken lead are examined again: E2 82 at
      // the end of the text gives U+FFFD twice.
      ++i;
    } else {
      f(cp);
      i += n;
    }
  }
}

// Which of the volume's device files a relative path names, compared as a FAT volume would.
bool names_device_file(const std::vector<std::string>& names) {
  if (names.size() != 3) return false;
  const auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  };
  if (!same(names[0], "PIONEER") || !same(names[1], "rekordbox")) return false;
  return same(names[2], kDatabaseName) || same(names[2], kTemporaryName) || same(names[2], kCompanionName);
}

}  // namespace

shell::Result<std::vector<unsigned char>> decode_anlz_bytes(std::string_view text) {
  std::vector<unsigned char> out;
  if (text.size() % 4 != 0) return shell::err("invalid Base64: length " + std::to_string(text.size()) + " is not a multiple of 4");
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    int pad = 0;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[at + k]);
      // '=' is padding only in the last two places of the last group; elsewhere the lookup gives
      // -1 and refuses it.
      if (c == '=' && last && k >= 2) {
        ++pad;
        group <<= 6;
        continue;
      }
      const int v = kBase64[c];
      if (v < 0 || pad > 0)
        return shell::err("invalid Base64: symbol " + std::to_string(static_cast<int>(c)) + " at offset " + std::to_string(at + k));
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // The bits that padding leaves over must be zero, so that the same bytes have one accepted
    // spelling: "QUI=" gives 0x414200 and the bytes 41 42, while "QUJ=" gives 0x414240 and is
    // refused.
    if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0))
      return shell::err("invalid Base64: nonzero bits after the last byte at offset " + std::to_string(at));
    out.push_back(static_cast<unsigned char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(group >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(group));
  }
  return out;
}

// Takes each entry as an object or as a [rel_path, bytes] pair. Other keys of an object are
// ignored, a repeated one of the two is refused, and the paths are not checked here.
shell::Result<std::vector<AnlzFileSpec>> read_anlz_specs(const shell::Json& value) {
  if (!value.is_array()) return shell::err(shell::invalid_type(value, "a sequence"));
  std::vector<AnlzFileSpec> out;
  out.reserve(value.size());
  for (const auto& entry : value) {
    const shell::Json* fields[2] = {nullptr, nullptr};
    static constexpr const char* kNames[2] = {"rel_path", "bytes"};
    if (entry.is_object()) {
      for (const auto& [key, v] : entry.get_ref<const shell::Json::object_t&>()) {
        for (int k = 0; k < 2; ++k) {
          if (key != kNames[k]) continue;
          if (fields[k] != nullptr) return shell::err("duplicate field `" + key + "`");
          fields[k] = &v;
        }
      }
    } else if (entry.is_array()) {
      if (entry.size() != 2) return shell::err("invalid length " + std::to_string(entry.size()) + ", expected struct AnlzFileSpec with 2 elements");
      fields[0] = &entry[0];
      fields[1] = &entry[1];
    } else {
      return shell::err(shell::invalid_type(entry, "struct AnlzFileSpec"));
    }
    AnlzFileSpec spec;
    for (int k = 0; k < 2; ++k) {
      if (fields[k] == nullptr) return shell::err(std::string("missing field `") + kNames[k] + "`");
      if (!fields[k]->is_string()) return shell::err(shell::invalid_type(*fields[k], "a string"));
    }
    spec.rel_path = fields[0]->get<std::string>();
    auto bytes = decode_anlz_bytes(fields[1]->get_ref<const std::string&>());
    if (!bytes) return shell::err(bytes.error());
    spec.bytes = std::move(*bytes);
    out.push_back(std::move(spec));
  }
  return out;
}

// Passes the list only if each path is relative, stays inside the root, names something below it
// and is none of the device library's own files, which an analysis file would otherwise replace.
shell::Result<void> check_anlz_paths(const std::vector<AnlzFileSpec>& files) {
  std::vector<std::string> names;
  for (const auto& f : files) {
    const auto fail = [&](const char* why) { return shell::err("analysis path " + shown(f.rel_path) + ": " + why); };
    if (!f.rel_path.empty() && f.rel_path.front() == '/') return fail("not relative to the volume root");
    switch (split_relative(f.rel_path, names)) {
      case PathFault::Nul: return fail("the path holds a NUL character");
      case PathFault::DotDot: return fail("leaves the volume root");
      case PathFault::None: break;
    }
    if (names.empty()) return fail("names no file");
    if (names_device_file(names)) return fail("names a file of the device library");
  }
  return {};
}

// Expects paths that passed check_anlz_paths: the result of split_relative is ignored, and
// names.back() needs at least one name. The first failure ends the loop and leaves the files
// written before it in place.
shell::Result<AnlzWritten> write_anlz_files(const Volume& volume, const std::vector<AnlzFileSpec>& files) {
  AnlzWritten written;
  std::vector<std::string> names;
  for (const auto& f : files) {
    split_relative(f.rel_path, names);
    const std::string name = names.back();
    names.pop_back();
    auto dir = open_folders(volume.fd, volume.root, names, true);
    if (!dir) return shell::err(dir.error());
    if (auto w = write_file_at(*dir, name, f.bytes, join_path(volume.root, f.rel_path)); !w) return shell::err(w.error());
    ++written.files;
    written.bytes += f.bytes.size();
  }
  return written;
}

// Mixes the low 16 bits of each code point in twice, in wrapping 32-bit arithmetic, then reduces
// to 0–200002. For "A" (65) h becomes 65, then 65 * 37813 + 65 = 2457910, then 57874 (0xE212).
AnlzPath anlz_path_hash(std::string_view rel_path) {
  std::uint32_t h = 0;
  for_each_code_point(rel_path, [&](std::uint32_t cp) {
    const std::uint32_t c = cp & 0xFFFF;
    h = h * 0x5BC9u + c;
    h = h * 0x93B5u + c;
  });
  h %= 200003u;
  // Gathers bits 0, 2, 6, 7, 9, 13 and 16 of h into bits 0 to 6, so the folder lies in 0–0x7F. Of
  // these, 0xE212 has bits 9 and 13 set, which gives 0x10 | 0x20 = 0x30.
  const std::uint32_t f = (h & 1) | ((h >> 1) & 2) | ((h >> 4) & 0x0C) | ((h >> 5) & 0x10) | ((h >> 8) & 0x20) | ((h >> 10) & 0x40);
  return AnlzPath{h, f};
}

shell::Json anlz_path_json(const AnlzPath& path) {
  // Sized for eight hex digits and for P with three, plus terminators: 0000E212 and P030 in the
  // example above.
  char hash[9], p[5];
  std::snprintf(hash, sizeof hash, "%08X", path.hash);
  std::snprintf(p, sizeof p, "P%03X", path.folder);
  shell::Json out = shell::Json::object();
  out["hash"] = hash;
  out["p"] = p;
  return out;
}

}  // namespace morva::onelibrary
