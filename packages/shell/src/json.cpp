#include "morva/shell/json.h"

#include <cmath>
#include <set>

namespace morva::shell {
namespace {

// Builds the value like the library's own DOM parser, remembering repeated keys.
class DuplicateTrackingSax : public nlohmann::json_sax<Json> {
 public:
  explicit DuplicateTrackingSax(ParsedJson& out) : out_(out) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(v)); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (!f.keys.insert(k).second) out_.duplicates.push_back(pointer() + "/" + escape(k));
    f.key = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = json_reason(ex);
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json value;
    std::set<std::string> keys;
    std::string key;
    std::string segment;  // this frame's place in its parent
  };

  static std::string escape(const std::string& k) {
    std::string s;
    for (char c : k) {
      if (c == '~') s += "~0";
      else if (c == '/') s += "~1";
      else s += c;
    }
    return s;
  }
  std::string pointer() const {
    std::string p;
    for (std::size_t i = 1; i < stack_.size(); ++i) p += "/" + stack_[i].segment;
    return p;
  }
  std::string place() const {
    if (stack_.empty()) return {};
    const Frame& f = stack_.back();
    if (f.value.is_object()) return escape(f.key);
    return std::to_string(f.value.size());
  }
  bool put(Json v) {
    if (stack_.empty()) {
      out_.value = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_object()) f.value[f.key] = std::move(v);  // the last of repeated keys stays
    else f.value.push_back(std::move(v));
    return true;
  }
  bool open(Json v) {
    Frame f;
    f.segment = place();
    f.value = std::move(v);
    stack_.push_back(std::move(f));
    return true;
  }
  bool close() {
    Json v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }

  ParsedJson& out_;
  std::vector<Frame> stack_;
  std::string error_;
};

Json sanitize(const Json& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return nullptr;
  if (v.is_object()) {
    Json o = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = sanitize(it.value());
    return o;
  }
  if (v.is_array()) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(sanitize(e));
    return a;
  }
  return v;
}

bool has_non_finite(const Json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (has_non_finite(e)) return true;
  return false;
}

}  // namespace

Result<ParsedJson> parse_json(std::string_view text) {
  ParsedJson out;
  DuplicateTrackingSax sax(out);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) return err(sax.error().empty() ? "invalid JSON" : sax.error());
  return out;
}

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
