// Events as scripts for the pages. A payload whose text fits one script goes whole; a larger one
// crosses as a series of scripts that each carry a bounded part of it, from which the page
// builds the value (the bridge's __build) and delivers it when the last has arrived, so neither
// side ever parses, escapes or joins the whole payload in one go.
#include "gtk_runtime_impl.h"

namespace morva::shell::gtk {
namespace {


// The size of `v` as JSON text, counted until it passes `cap` (then some size above `cap`).
// Escapes are not counted: the bound on a script is a soft one.
std::size_t size_up_to(const Json& v, std::size_t cap) {
  std::size_t n = 2;
  switch (v.type()) {
    case Json::value_t::string:
      return v.get_ref<const std::string&>().size() + 2;
    case Json::value_t::array:
      for (const Json& e : v) {
        n += 1 + size_up_to(e, cap > n ? cap - n : 0);
        if (n > cap) return n;
      }
      return n;
    case Json::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) {
        n += it.key().size() + 4;
        n += size_up_to(it.value(), cap > n ? cap - n : 0);
        if (n > cap) return n;
      }
      return n;
    default:
      return 24;
  }
}

bool has_proto_key(const Json& v) {
  if (v.is_array())
    for (const Json& e : v)
      if (has_proto_key(e)) return true;
  if (v.is_object())
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.key() == "__proto__" || has_proto_key(it.value())) return true;
  return false;
}

// A value as a script expression. JSON text is one, except that in a literal a "__proto__"
// member sets the object's prototype instead of defining a key: such a value goes as text for
// JSON.parse, which defines it.
std::string expression(const Json& v) {
  std::string text = to_json_text(v);
  return has_proto_key(v) ? "JSON.parse(" + js_string(text) + ")" : text;
}

// Writes the build steps of one large payload into scripts of about kScriptBytes each. A step is
// an op name and its argument in the script's array: "v" a value, "k" the key of the next member,
// "a" / "o" / "t" open an array, object or string, "s" a piece of the open string, "e" closes.
class PayloadScripts {
 public:
  PayloadScripts(const std::string& shell, const std::string& key) : prefix_(shell + "__build(" + key + ",[") {}

  void value(const Json& v) {
    if (size_up_to(v, kScriptBytes) <= kScriptBytes) return step("\"v\"," + expression(v));
    if (v.is_string()) {
      step("\"t\"");
      const std::string& s = v.get_ref<const std::string&>();
      for (std::size_t at = 0; at < s.size();) {
        std::size_t end = std::min(s.size(), at + kScriptBytes);
        // Cut between UTF-8 characters, so each piece's text is a part of the whole's.
        while (end < s.size() && end > at + 1 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
        step("\"s\"," + js_string(std::string_view(s).substr(at, end - at)));
        at = end;
      }
    } else if (v.is_array()) {
      step("\"a\"");
      for (const Json& e : v) value(e);
    } else {
      step("\"o\"");
      for (auto it = v.begin(); it != v.end(); ++it) {
        step("\"k\"," + js_string(it.key()));
        value(it.value());
      }
    }
    step("\"e\"");
  }

  std::vector<std::string> finish() {
    flush();
    return std::move(scripts_);
  }

 private:
  void step(const std::string& text) {
    if (!steps_.empty() && steps_.size() + text.size() > kScriptBytes) flush();
    if (!steps_.empty()) steps_ += ',';
    steps_ += text;
  }
  void flush() {
    if (steps_.empty()) return;
    scripts_.push_back(prefix_ + steps_ + "]);");
    steps_.clear();
  }

  std::string prefix_;
  std::string steps_;
  std::vector<std::string> scripts_;
};

}  // namespace

std::string js_string(std::string_view s) { return to_json_text(Json(std::string(s))); }

std::vector<std::string> event_scripts(const std::string& shell, const std::string& name, std::uint64_t id,
                                       const Json& payload) {
  const std::string head = js_string(name) + "," + std::to_string(id) + ",";
  if (size_up_to(payload, kScriptBytes) <= kScriptBytes)
    return {shell + "__event(" + head + expression(payload) + ");"};
  const std::string key = js_string("event-" + std::to_string(id));
  PayloadScripts parts(shell, key);
  parts.value(payload);
  std::vector<std::string> scripts = parts.finish();
  scripts.push_back(shell + "__eventFromParts(" + head + key + ");");
  return scripts;
}

}  // namespace morva::shell::gtk
