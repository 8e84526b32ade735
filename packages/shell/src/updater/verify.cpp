/*
 * Checks that a package was signed with a given Ed25519 key, and orders version numbers.
 * parse_public_key makes the key that verify takes; verify returns the signed comment, which
 * check_release_comment compares with the expected version and file name. Keys and signatures may
 * come as their plain text or as Base64 of that text, and file_text brings both to one form.
 * is_newer stands apart from the signature work and uses the version parser and comparison below.
 */
#include <sodium.h>

#include <cctype>
#include <cstring>
#include <sstream>

#include "morva/shell/updater.h"

namespace morva::shell::updater {
namespace {

// Whitespace is dropped first, so wrapped lines decode too. The buffer is a little larger than
// needed, for example 100 characters give 75 + 3 bytes, and is then cut to the decoded length.
// With no end pointer passed, libsodium fails on leftover characters instead of stopping at them.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
  std::vector<std::uint8_t> out(clean.size() * 3 / 4 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), clean.data(), clean.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return err("invalid Base64");
  out.resize(len);
  return out;
}

// Empty lines are left out and a closing carriage return is cut, so the fixed line indexes used by
// the callers count lines with content and work for both kinds of line ending.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The file's text: given as is when it holds its comment line, else decoded from Base64.
Result<std::string> file_text(std::string_view text_or_base64) {
  if (text_or_base64.find("untrusted comment:") != std::string_view::npos) return std::string(text_or_base64);
  auto decoded = base64_decode(text_or_base64);
  if (!decoded) return err(decoded.error());
  return std::string(decoded->begin(), decoded->end());
}

bool sodium_ready() {
  // sodium_init returns 1 when the library was already set up, so only a negative result is a
  // failure.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text_or_base64) {
  auto text = file_text(text_or_base64);
  if (!text) return err("invalid public key: " + text.error());
  auto lines = lines_of(*text);
  if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0) return err("invalid public key: bad format");
  auto raw = base64_decode(lines[1]);
  // The 42 bytes are a 2-byte algorithm mark, an 8-byte key id and the 32-byte key, which gives
  // the offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return err("invalid public key: bad key line");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Needs four lines: a comment, the package signature, the signed comment and a second signature.
// The comment is returned only after both signatures have matched, so callers can rely on its text
// as signed.
Result<std::string> verify(const PublicKey& key, const std::uint8_t* data, std::size_t size,
                           std::string_view signature) {
  if (!sodium_ready()) return err("signature verification unavailable");
  auto text = file_text(signature);
  if (!text) return err("invalid signature: " + text.error());
  auto lines = lines_of(*text);
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind("trusted comment: ", 0) != 0)
    return err("invalid signature: bad format");
  auto sig = base64_decode(lines[1]);
  // The 74 bytes are the 2-byte mark, the 8-byte key id and the 64-byte signature that `ed` points
  // to.
  if (!sig || sig->size() != 74) return err("invalid signature: bad signature line");
  // `Ed` means the signature covers the data itself, `ED` that it covers a hash of it. The mark
  // must choose the branch, because a signature made one way does not match the other.
  bool prehashed;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') prehashed = false;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') prehashed = true;
  else return err("invalid signature: unknown algorithm");
  // The key id only picks the clearer message for a wrong key; the proof is the signature check
  // that follows.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return err("signature verification failed: the package was signed with another key");
  const std::uint8_t* ed = sig->data() + 10;
  int r;
  if (prehashed) {
    // The hash length is part of what was signed, so it has to stay at the maximum of 64 bytes,
    // without a key.
    std::uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, data, size, nullptr, 0);
    r = crypto_sign_verify_detached(ed, hash, sizeof hash, key.key.data());
  } else {
    r = crypto_sign_verify_detached(ed, data, size, key.key.data());
  }
  if (r != 0) return err("signature verification failed: the package does not match its signature");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return err("invalid signature: bad trusted comment signature");
  std::string comment = lines[2].substr(std::strlen("trusted comment: "));
  // The second signature covers the first one followed by the comment text without its prefix.
  // This binds the comment to this package: a comment taken from another signature file fails
  // here.
  std::vector<std::uint8_t> signed_part(ed, ed + 64);
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), key.key.data()) != 0)
    return err("signature verification failed: the trusted comment does not match");
  return comment;
}

// Ties a signature to one release, so that a validly signed package of another version or name is
// refused. Both words must be present and match exactly as text: `v1.2.0` does not match `1.2.0`
// here, although is_newer treats them as equal.
Result<void> check_release_comment(std::string_view comment, std::string_view version, std::string_view file) {
  std::optional<std::string_view> signed_version, signed_file;
  std::size_t i = 0;
  while (i < comment.size()) {
    // Splits at spaces and tabs. In `version:1.2.0 file:app.bin` the first word ends at 13, the
    // next starts at 14. Two separators in a row give an empty word, which matches nothing, and a
    // repeated word replaces the earlier one.
    std::size_t j = comment.find_first_of(" \t", i);
    if (j == std::string_view::npos) j = comment.size();
    std::string_view word = comment.substr(i, j - i);
    if (word.rfind("version:", 0) == 0) signed_version = word.substr(8);
    if (word.rfind("file:", 0) == 0) signed_file = word.substr(5);
    i = j + 1;
  }
  auto quoted = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (!signed_version || *signed_version != version)
    return err("signature verification failed: the signed comment names " +
               (signed_version ? "version " + quoted(*signed_version) : std::string("no version")) +
               ", the release is version " + quoted(version));
  if (!signed_file || *signed_file != file)
    return err("signature verification failed: the signed comment names " +
               (signed_file ? "file " + quoted(*signed_file) : std::string("no file")) + ", the release's file is " +
               quoted(file));
  return {};
}

namespace {
// `pre` holds the dot-separated parts after the dash and is empty for a final release.
struct Version {
  std::vector<unsigned long> core;
  std::vector<std::string> pre;
};

// Turns `v1.2-beta.3+b7` into core {1, 2, 0} and pre {beta, 3}. Parts without leading digits count
// as 0, so an empty string becomes 0.0.0 rather than an error.
Version parse_version(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // The build part is cut before the dash is looked for; otherwise `1.0.0+a-b` would pass for a
  // pre-release.
  auto plus = s.find('+');
  if (plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  auto dash = s.find('-');
  std::string_view core = s.substr(0, dash);
  std::size_t i = 0;
  // `<=` lets the last part be read even when it is empty; `i` then lands past the end and stops
  // the loop.
  while (i <= core.size()) {
    auto j = core.find('.', i);
    if (j == std::string_view::npos) j = core.size();
    v.core.push_back(std::strtoul(std::string(core.substr(i, j - i)).c_str(), nullptr, 10));
    i = j + 1;
  }
  while (v.core.size() < 3) v.core.push_back(0);
  if (dash != std::string_view::npos) {
    std::string_view pre = s.substr(dash + 1);
    std::size_t k = 0;
    while (k <= pre.size()) {
      auto j = pre.find('.', k);
      if (j == std::string_view::npos) j = pre.size();
      v.pre.emplace_back(pre.substr(k, j - k));
      k = j + 1;
    }
  }
  return v;
}

bool numeric(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

int compare(const Version& a, const Version& b) {
  for (std::size_t i = 0; i < std::max(a.core.size(), b.core.size()); ++i) {
    unsigned long x = i < a.core.size() ? a.core[i] : 0, y = i < b.core.size() ? b.core[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal cores, the final release ranks above its pre-releases: 1.0.0 is newer than
  // 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    if (x == y) continue;
    // Compared as numbers, so beta.10 is newer than beta.9; as text it would be the other way
    // round.
    if (numeric(x) && numeric(y)) return std::stoul(x) < std::stoul(y) ? -1 : 1;
    // A numeric part ranks below a text part.
    if (numeric(x) != numeric(y)) return numeric(x) ? -1 : 1;
    return x < y ? -1 : 1;
  }
  // When one list is the start of the other, the longer is newer: rc.1 comes after rc.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}
}  // namespace

// Strictly newer: equal versions, or ones that differ only after `+`, give false.
bool is_newer(std::string_view candidate, std::string_view current) {
  return compare(parse_version(candidate), parse_version(current)) > 0;
}

// Chosen when the program is compiled, so it names the architecture of the build.
const char* platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux";
#endif
}

}  // namespace morva::shell::updater
