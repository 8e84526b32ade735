// JSON as the bridge carries it: objects keep their member order, and a parse records the
// members whose key repeated inside one object (the argument readers refuse those).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "morva/shell/result.h"

namespace morva::shell {

using Json = nlohmann::ordered_json;

struct ParsedJson {
  Json value;
  // JSON pointers ("/a/0/b") of every member whose key appeared before in the same object.
  std::vector<std::string> duplicates;
};

// Parses text; on a syntax error the result is the reader's message.
Result<ParsedJson> parse_json(std::string_view text);

// The reader's message of a conversion failure, without the library's "[json.exception...]" tag.
std::string json_reason(const std::exception& e);

// Serialises for the page: non-finite numbers become null, invalid UTF-8 is replaced.
std::string to_json_text(const Json& value);

}  // namespace morva::shell
