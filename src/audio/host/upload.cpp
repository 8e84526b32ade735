/*
 * Reads a PCM upload from an invocation, with the metadata in headers and the samples in the raw
 * body. read_upload takes the headers in a fixed order and returns the first error, so the body is
 * taken only once the required headers have parsed. The number parsers check the text against
 * their own strict grammar, so that stray characters are refused rather than skipped.
 */
#include "audio/host/upload.h"

#include "morva/shell/percent_decode.h"

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <limits>

namespace morva::audio::host {

// Empty text passes. Bytes of 128 and above fail, so a path with accented letters has to arrive
// percent-encoded, as read_upload expects.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

// An absent header and one with unprintable bytes both give nullopt, so callers report either as
// missing.
std::optional<std::string> visible_header(const shell::Invocation& inv, std::string_view name) {
  auto v = inv.header(name);
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return v;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter because std::tolower is undefined for negative char values.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Digits may stand on either side of the point, but there must be at least one: "5.", ".5" and
// "1e-3" pass, while ".", "1e", "0x10" and " 1" fail.
bool float_grammar(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  if (iequals(rest, "inf") || iequals(rest, "infinity") || iequals(rest, "nan")) return true;
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

// The grammar is checked first because strtod alone would also take leading spaces, hex and
// trailing text. After that the whole string is known to be a number, so no end pointer is needed.
// A value too large for a double, such as "1e999", comes back as infinity, not as an error.
shell::Result<double> parse_float_text(std::string_view text) {
  if (text.empty()) return shell::err("cannot parse float from empty string");
  if (!float_grammar(text)) return shell::err("invalid float literal");
  const std::string s(text);
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  const std::string_view word = std::string_view(s).substr(i);
  const bool negative = s[0] == '-';
  if (iequals(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (iequals(word, "inf") || iequals(word, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // strtod in the "C" locale regardless of the process locale.
  static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  // Under a locale with a decimal comma, plain strtod would read "1.5" as 1.
  return strtod_l(s.c_str(), nullptr, c_locale);
}

shell::Result<std::uint64_t> parse_unsigned_text(std::string_view text) {
  if (text.empty()) return shell::err("cannot parse integer from empty string");
  std::size_t i = text[0] == '+' ? 1 : 0;
  if (i == text.size()) return shell::err("invalid digit found in string");
  std::uint64_t v = 0;
  // Remembered rather than returned at once, so a bad character later in the text is still
  // reported as an invalid digit.
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return shell::err("invalid digit found in string");
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. With v at 1844674407370955161 a last digit of 5
    // gives exactly the 64-bit maximum and is accepted; for 6 the limit falls to
    // 1844674407370955160 and the test trips.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  if (overflow) return shell::err("number too large to fit in target type");
  return v;
}


shell::Result<std::uint64_t> read_seq_header(const shell::Invocation& inv) {
  auto v = visible_header(inv, "x-morva-seq");
  if (!v) return shell::err("missing x-morva-seq header");
  auto n = parse_unsigned_text(*v);
  if (!n) return shell::err("seq: " + n.error());
  return *n;
}

shell::Result<UploadPcmCommand> read_upload(shell::Invocation& inv, std::uint64_t& seq) {
  UploadPcmCommand up;
  auto id = visible_header(inv, "x-morva-buffer-id");
  if (!id) return shell::err("missing x-morva-buffer-id header");
  up.buffer_id = *id;
  // The path is optional: without a usable header it stays unset and the upload goes on.
  if (auto path = visible_header(inv, "x-morva-path")) up.path = shell::percent_decode(*path);
  auto rate_text = visible_header(inv, "x-morva-sample-rate");
  if (!rate_text) return shell::err("missing x-morva-sample-rate header");
  auto rate = parse_float_text(*rate_text);
  if (!rate) return shell::err("sample rate: " + rate.error());
  up.sample_rate = *rate;
  auto ch_text = visible_header(inv, "x-morva-channels");
  if (!ch_text) return shell::err("missing x-morva-channels header");
  auto ch = parse_unsigned_text(*ch_text);
  if (!ch) return shell::err("channels: " + ch.error());
  up.channels = *ch;
  auto s = read_seq_header(inv);
  if (!s) return shell::err(s.error());
  // Written only after the headers have parsed; an earlier error leaves the caller's value as it
  // was.
  seq = *s;
  if (!inv.has_bytes()) return shell::err("audio_upload_pcm expects a raw binary body");
  up.body = inv.take_pieces();
  return up;
}

}  // namespace morva::audio::host
