/*
 * Parses JSON text into a tree of JsonValue and words a value for error messages. The parser
 * reports each element as an event to a Builder, which files it in the container on top of its
 * stack; an end event pops that container. A failed parse becomes an Error, and a finished root is
 * moved out to the caller.
 */
#include "audio/json_value.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace morva::audio {

// Integers above 2^53 may round here, and a value that is not a number gives 0, so check
// is_number() first where a real 0 matters.
double JsonValue::as_double() const {
  switch (type) {
    case Type::Unsigned: return static_cast<double>(u);
    case Type::Signed: return static_cast<double>(i);
    case Type::Float: return f;
    default: return 0;
  }
}

namespace {

// Builds a JsonValue tree from nlohmann's SAX events.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  JsonValue root;
  std::string error;

  bool null() override { return put(JsonValue{}); }
  bool boolean(bool b) override {
    JsonValue v;
    v.type = JsonValue::Type::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t n) override {
    JsonValue v;
    // The parser sends integers written with a minus sign here, so -0 arrives as 0 and is stored
    // as Unsigned, which keeps Signed strictly negative.
    if (n >= 0) {
      v.type = JsonValue::Type::Unsigned;
      v.u = static_cast<std::uint64_t>(n);
    } else {
      v.type = JsonValue::Type::Signed;
      v.i = n;
    }
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    JsonValue v;
    v.type = JsonValue::Type::Unsigned;
    v.u = n;
    return put(std::move(v));
  }
  bool number_float(number_float_t x, const string_t&) override {
    JsonValue v;
    v.type = JsonValue::Type::Float;
    v.f = x;
    return put(std::move(v));
  }
  bool string(string_t& s) override {
    JsonValue v;
    v.type = JsonValue::Type::String;
    v.str = std::move(s);
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    JsonValue v;
    v.type = JsonValue::Type::Object;
    return open(std::move(v));
  }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    JsonValue v;
    v.type = JsonValue::Type::Array;
    return open(std::move(v));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // Where the next value goes: the open container on top of the stack, or the root.
  JsonValue* place(JsonValue&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    JsonValue* top = stack_.back();
    if (top->type == JsonValue::Type::Array) {
      top->items.push_back(std::move(v));
      return &top->items.back();
    }
    // key() ran before this value, so pending_key_ holds its name; appending without a lookup
    // keeps a repeated key as a second member.
    top->members.emplace_back(std::move(pending_key_), std::move(v));
    return &top->members.back().second;
  }
  bool put(JsonValue&& v) {
    place(std::move(v));
    return true;
  }
  bool open(JsonValue&& v) {
    // Place first, then push: place() takes the stack's top as the parent, and the pointer must be
    // to the stored value, not to v. In {"a":[1]} the stack is the root, then the array, so 1
    // lands in the array.
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<JsonValue*> stack_;  // containers are only appended to while open, so pointers stay valid
  std::string pending_key_;
};

}  // namespace

Result<JsonValue> parse_json(std::string_view text) {
  Builder builder;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, false);
  if (!ok) return Error{builder.error.empty() ? std::string("invalid JSON") : builder.error};
  return std::move(builder.root);
}

std::string describe_unexpected(const JsonValue& v) {
  switch (v.type) {
    case JsonValue::Type::Null: return "null";
    case JsonValue::Type::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case JsonValue::Type::Unsigned: return "integer `" + std::to_string(v.u) + "`";
    case JsonValue::Type::Signed: return "integer `" + std::to_string(v.i) + "`";
    case JsonValue::Type::Float: return "floating point `" + format_float(v.f) + "`";
    // dump() adds the quotes and escapes; it throws on invalid UTF-8, which the parser already
    // rejects in parsed text.
    case JsonValue::Type::String: return "string " + nlohmann::json(v.str).dump();
    case JsonValue::Type::Array: return "sequence";
    case JsonValue::Type::Object: return "map";
  }
  return "null";
}

}  // namespace morva::audio
