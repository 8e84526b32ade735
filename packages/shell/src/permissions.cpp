/*
 * Decides whether a window may run a command and which paths that command may touch. check_command
 * looks for the command's exact name, then a matching window pattern, then the local-only rule.
 * check_path turns the text into a canonical path and tests it against the command's scope, deny
 * patterns before allow patterns. Patterns and paths are split at "/" and compared name by name,
 * so "*" stays within one name while "**" spans several. Whatever is not expressly granted is
 * refused.
 */
#include "morva/shell/permissions.h"

#include <system_error>

namespace morva::shell {
namespace fs = std::filesystem;

namespace {

// Empty parts are dropped, so "/a//b/" and "a/b" both give the two names a and b.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// One name against one pattern segment with "*" and "?".
bool match_name(std::string_view pat, std::string_view name, bool literal_dot) {
  // With literal_dot, a leading dot must be written out in the pattern: "*" does not match ".git",
  // but ".*" does.
  if (literal_dot && !name.empty() && name[0] == '.' && (pat.empty() || pat[0] != '.')) return false;
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pat.size() && pat[p] == '*') {
      // Remembers the latest star and where its match began. On a mismatch the star takes one more
      // character and matching resumes after it: "*.txt" against "a.b.txt" first tries "a" for the
      // star, fails at "b", and succeeds with "a.b".
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool match_segments(const std::vector<std::string_view>& pat, std::size_t pi,
                    const std::vector<std::string_view>& path, std::size_t ni, bool literal_dot) {
  // Pattern and path must end together; a match of only the path's beginning is not enough.
  if (pi == pat.size()) return ni == path.size();
  if (pat[pi] == "**") {
    // A trailing "**" after other names means "something below": "a/**" does not match "a".
    std::size_t least = (pi + 1 == pat.size() && pi > 0) ? ni + 1 : ni;
    for (std::size_t k = least; k <= path.size(); ++k) {
      // "**" may not swallow a dot name either. Longer spans would contain the same name, so the
      // search stops.
      if (literal_dot && k > ni && !path[k - 1].empty() && path[k - 1][0] == '.') break;
      if (match_segments(pat, pi + 1, path, k, literal_dot)) return true;
    }
    return false;
  }
  if (ni == path.size()) return false;
  return match_name(pat[pi], path[ni], literal_dot) && match_segments(pat, pi + 1, path, ni + 1, literal_dot);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view path, bool literal_leading_dot) {
  return match_segments(split(pattern), 0, split(path), 0, literal_leading_dot);
}

Result<fs::path> canonical_for_scope(std::string_view text) {
  // A NUL is refused because system calls would end the path there, and open something other than
  // what was checked.
  if (text.empty() || text.find('\0') != std::string_view::npos) return err("forbidden path: " + std::string(text));
  fs::path p{std::string(text)};
  if (!p.is_absolute()) return err("forbidden path: " + std::string(text) + " (not an absolute path)");
  for (const auto& part : p)
    if (part == "..") return err("forbidden path: " + std::string(text) + " (\"..\" is not allowed)");
  std::error_code ec;
  // Resolves links in the part that exists and keeps the rest as written, so a file yet to be
  // created can be checked too.
  fs::path canonical = fs::weakly_canonical(p, ec);
  if (ec) return err("forbidden path: " + std::string(text) + " (" + ec.message() + ")");
  // weakly_canonical leaves a trailing separator on folders given with one; scopes see names only.
  std::string s = canonical.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

const Permission* PermissionChecker::find(std::string_view command) const {
  for (const auto& p : cap_.permissions)
    if (p.command == command) return &p;
  return nullptr;
}

Result<void> PermissionChecker::check_command(std::string_view command, std::string_view window_label,
                                              bool local) const {
  // "plugin:fs|read_file" reads as "fs.read_file" in the refusal.
  std::string pretty(command);
  // 7 is the length of "plugin:".
  if (pretty.rfind("plugin:", 0) == 0) pretty = pretty.substr(7);
  if (auto bar = pretty.find('|'); bar != std::string::npos) pretty[bar] = '.';
  const Permission* p = find(command);
  if (p == nullptr) return err(pretty + " not allowed: the command is not in the permission set");
  bool window_ok = false;
  for (const auto& pattern : cap_.windows)
    if (glob_match(pattern, window_label, true)) window_ok = true;
  if (!window_ok) return err(pretty + " not allowed on window \"" + std::string(window_label) + "\"");
  if (cap_.local_only && !local) return err(pretty + " not allowed: only the local interface may call it");
  return {};
}

Result<fs::path> PermissionChecker::check_path(std::string_view command, std::string_view path) const {
  const Permission* p = find(command);
  // A command without a scope, or with a scope name that is not defined, gets no path at all.
  if (p == nullptr || !p->scope) return err("forbidden path: " + std::string(path));
  auto scope_it = cap_.scopes.find(*p->scope);
  if (scope_it == cap_.scopes.end()) return err("forbidden path: " + std::string(path));
  auto canonical = canonical_for_scope(path);
  // Returned as it is, so the caller sees why the path was refused.
  if (!canonical) return canonical;
  const std::string c = canonical->string();
  // Deny comes first, so a path that matches both lists is refused.
  for (const auto& pattern : scope_it->second.deny)
    if (glob_match(pattern, c, cap_.require_literal_leading_dot)) return err("forbidden path: " + std::string(path));
  for (const auto& pattern : scope_it->second.allow)
    if (glob_match(pattern, c, cap_.require_literal_leading_dot)) return canonical;
  return err("forbidden path: " + std::string(path));
}

}  // namespace morva::shell
