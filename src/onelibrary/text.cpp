/*
 * Checks UTF-8 by hand and builds strings for paths and messages; each public function returns a
 * new string and leaves its input alone.
 */
#include "onelibrary/text.h"

#include <cstdint>

namespace morva::onelibrary {

namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is not one.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  const std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  std::uint32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses encodings longer than needed, such as C0 80 for NUL, and surrogates.
  const bool overlong = (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string utf8_or_replaced(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Steps over one byte, not the whole broken sequence: E2 82 41 gives two U+FFFD and then A.
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string join_path(std::string_view root, std::string_view rel) {
  std::string out(root);
  // An empty root gets no slash, which would turn a relative path into an absolute one.
  if (!out.empty() && out.back() != '/') out += '/';
  out += rel;
  return out;
}

std::string shown(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\0') out += "\\0";
    else out += c;
  }
  return out;
}

}  // namespace morva::onelibrary
