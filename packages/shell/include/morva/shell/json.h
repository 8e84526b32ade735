// JSON as the bridge carries it. A parse keeps every member of an object in document order, a
// repeated key included, so that each reader decides per key what a repeat means; nesting is
// bounded so that no walker of an accepted value can run out of stack.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "morva/shell/result.h"

namespace morva::shell {

using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused while parsing.
inline constexpr std::size_t kMaxJsonDepth = 512;

struct ParsedJson {
  // Objects hold every member in document order, repeats included; a lookup by key (find, at,
  // contains) sees the first. Readers that refuse repeats ask `first_repeated_key`.
  Json value;
  bool repeats = false;  // some object repeats a key
};

// Parses one UTF-8 JSON text. Syntax errors, invalid UTF-8 and nesting deeper than kMaxJsonDepth
// fail with one message; an escaped lone UTF-16 surrogate (as JSON.stringify writes one) reads
// as U+FFFD. Time O(n log n) and memory O(n) in the text's size.
Result<ParsedJson> parse_json(std::string_view text);

// The key of the first member of `object` (document order) that repeats an earlier member's key;
// null when there is none or `object` is no object.
const std::string* repeated_key(const Json& object);

// Like `repeated_key`, for every object inside `value` (depth first, document order).
const std::string* first_repeated_key(const Json& value);

// How a value is named in "invalid type: …" reasons: `null`, `boolean `true``, `integer `5``,
// `floating point `2.5``, `string "x"`, `sequence`, `map`.
std::string describe_json(const Json& value);

// "invalid type: <describe_json(value)>, expected <expected>"
std::string invalid_type(const Json& value, std::string_view expected);

// A float written the way the reasons write it: shortest round trip with at least one decimal,
// "1e20" style exponents outside [1e-4, 1e16).
std::string format_float(double x);

// The reader's message of a conversion failure, without the library's "[json.exception...]" tag.
std::string json_reason(const std::exception& e);

// Serialises for the page: non-finite numbers become null, invalid UTF-8 is replaced.
std::string to_json_text(const Json& value);

}  // namespace morva::shell
