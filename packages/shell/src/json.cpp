/*
 * Reads JSON text into values that keep repeated keys, and writes values and error descriptions as
 * text. For reading, lone surrogate escapes are mended first, then nlohmann's SAX parser drives
 * Builder, which fills the result in place and notes whether any object repeats a key. Which key
 * it was is searched for separately, on the finished value. For writing, NaN and infinities become
 * null and invalid UTF-8 is replaced instead of throwing.
 */
#include "morva/shell/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

namespace morva::shell {
namespace {

using Members = Json::object_t::Container;  // an ordered object is a vector of members

// Builds the value in place from the parser's events: every container is reached through a
// pointer into its parent, which is only appended to while no child is open, so the pointers
// stay valid. The parser itself is iterative; the stack here is bounded by kMaxJsonDepth.
class Builder : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(ParsedJson& out) : out_(out) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override {
    // Checked while the finished object is still on the stack. Once one repeat is known, later
    // objects skip the sort.
    if (!out_.repeats && repeated_key(*stack_.back()) != nullptr) out_.repeats = true;
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool key(string_t& k) override {
    // Held until the value arrives. place() moves it into the member before a nested object opens,
    // so the inner keys can reuse the field.
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = json_reason(ex);
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  // Puts a value at the root, at the end of the open array, or under the pending key of the open
  // object. The returned pointer holds only until the next append to the same container, so open()
  // alone keeps it.
  Json* place(Json v) {
    if (stack_.empty()) {
      out_.value = std::move(v);
      return &out_.value;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    // Appended past the map's own insert, which would merge a repeated key into the first.
    auto& members = static_cast<Members&>(top.get_ref<Json::object_t&>());
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    // Counts open containers, not scalars: with a limit of 3, `[[[1]]]` passes and a fourth `[` is
    // refused. Returning false stops the parser, and error_ carries the reason to parse_json.
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }

  ParsedJson& out_;
  std::vector<Json*> stack_;
  std::string key_;
  std::string error_;
};

// Copies the value with each non-finite number turned into null. Members are appended directly to
// the underlying vector, so repeated keys survive the copy.
Json sanitize(const Json& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return nullptr;
  if (v.is_object()) {
    Json o = Json::object();
    auto& members = static_cast<Members&>(o.get_ref<Json::object_t&>());
    for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) members.emplace_back(k, sanitize(e));
    return o;
  }
  if (v.is_array()) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(sanitize(e));
    return a;
  }
  return v;
}

// Stops at the first hit; it spares to_json_text the copy when there is nothing to replace.
bool has_non_finite(const Json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (has_non_finite(e)) return true;
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `text[at]`, or -1.
int escaped_unit(std::string_view text, std::size_t at) {
  // Needs all six characters, so an offset at or past the end of the text also gives -1 without
  // being read.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int d = hex_digit(text[at + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A page's JSON.stringify writes a lone UTF-16 surrogate as its escape, which no UTF-8 text can
// hold: such escapes become U+FFFD, the way a text encoder treats them, instead of failing the
// whole text. Nothing is copied when there is none.
std::optional<std::string> replace_lone_surrogates(std::string_view text) {
  std::optional<std::string> out;
  // Start of the text not yet carried over to `out`; it moves only when an escape is replaced.
  std::size_t copied = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = escaped_unit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // the escaped character
      continue;
    }
    const int next = escaped_unit(text, i + 6);
    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      i += 11;  // a whole pair
      continue;
    }
    if (!out) out.emplace();
    out->append(text.substr(copied, i - copied));
    out->append("\\uFFFD");
    copied = i + 6;
    i += 5;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

Result<ParsedJson> parse_json(std::string_view text) {
  const std::optional<std::string> mended = replace_lone_surrogates(text);
  // From here `text` points into `mended`, which must outlive the parse.
  if (mended) text = *mended;
  ParsedJson out;
  Builder builder(out);
  // The final `true` makes the parser refuse anything but whitespace after the value.
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) return err(builder.error().empty() ? "invalid JSON" : builder.error());
  return out;
}

// Returns the key whose repeat comes earliest in the object, or null. The pointer leads into the
// object and lasts only while that is unchanged.
const std::string* repeated_key(const Json& object) {
  if (!object.is_object() || object.size() < 2) return nullptr;
  const auto& members = static_cast<const Members&>(object.get_ref<const Json::object_t&>());
  // Sorts positions, since the object is const and its order matters. Keys b, a, b, a sort to
  // positions 1, 3, 0, 2; the repeats are at 3 and 2, and the smaller one names "b".
  std::vector<std::size_t> order(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorted by key, then position: the second of two equal neighbours is a repeat.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    int c = members[a].first.compare(members[b].first);
    return c != 0 ? c < 0 : a < b;
  });
  std::size_t first = members.size();
  for (std::size_t i = 1; i < order.size(); ++i)
    if (members[order[i]].first == members[order[i - 1]].first) first = std::min(first, order[i]);
  return first == members.size() ? nullptr : &members[first].first;
}

// Looks at a container's own keys before descending, so an outer repeat is reported ahead of an
// inner one that stands earlier in the text.
const std::string* first_repeated_key(const Json& value) {
  if (!value.is_structured()) return nullptr;
  if (const std::string* k = repeated_key(value)) return k;
  for (const auto& e : value)
    if (const std::string* k = first_repeated_key(e)) return k;
  return nullptr;
}

std::string format_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  double a = std::fabs(x);
  // Plain notation inside this range, an exponent outside it: 0.0001 stays "0.0001", 3 becomes
  // "3.0" and 1e16 becomes "1e16".
  if (a == 0 || (a >= 1e-4 && a < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // "1.5e+20" -> "1.5e20", "1e-07" -> "1e-7"
  auto e = s.find('e');
  std::string mant = s.substr(0, e), ex = s.substr(e + 1);
  bool neg = !ex.empty() && ex[0] == '-';
  if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.erase(0, 1);
  while (ex.size() > 1 && ex[0] == '0') ex.erase(0, 1);
  return mant + "e" + (neg ? "-" : "") + ex;
}

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_float(v.get<double>()) + "`";
    // Dumped as JSON, so the text comes quoted and escaped, and invalid UTF-8 cannot throw while
    // an error is being described.
    case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::binary: return "byte array";
    default: return "map";
  }
}

// For the number 3 and "a string" this gives: invalid type: integer `3`, expected a string.
std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

// Drops the library's "[json.exception.…] " tag from the front; a message without it is returned
// whole.
std::string json_reason(const std::exception& e) {
  std::string s = e.what();
  if (s.rfind("[json.exception.", 0) == 0) {
    auto close = s.find("] ");
    if (close != std::string::npos) s = s.substr(close + 2);
  }
  return s;
}

std::string to_json_text(const Json& value) {
  if (has_non_finite(value)) return sanitize(value).dump(-1, ' ', false, Json::error_handler_t::replace);
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace morva::shell
