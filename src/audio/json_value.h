// A parsed JSON value that keeps what a record reader must see and nlohmann's own tree drops:
// repeated keys (in document order) and whether a number was written as an integer.
//
// Thread-safe: yes (immutable after parsing). Realtime-safe: no.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/result.h"
#include "morva/shell/json.h"

namespace morva::audio {

struct JsonValue {
  enum class Type { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Signed (always negative)
  double f = 0;         // Float
  std::string str;
  std::vector<JsonValue> items;                          // Array
  std::vector<std::pair<std::string, JsonValue>> members;  // Object, in document order, repeats kept

  bool is_null() const { return type == Type::Null; }
  bool is_number() const { return type == Type::Unsigned || type == Type::Signed || type == Type::Float; }
  double as_double() const;
};

// Parses one JSON text. Errors carry nlohmann's parser message.
Result<JsonValue> parse_json(std::string_view text);

// How a value is named in "invalid type: …" messages: `null`, `boolean `true``, `integer `5``,
// `floating point `2.5``, `string "x"`, `sequence`, `map`.
std::string describe_unexpected(const JsonValue& value);

// Floats in messages are written as the shell's argument errors write them.
using shell::format_float;

}  // namespace morva::audio
