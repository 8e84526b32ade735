// Reading command arguments: by camelCase key from the one JSON object of a call. Unknown keys
// are ignored, a repeated key is an error, optional arguments are absent when missing or null,
// and a record may also come as an array of its fields in declaration order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "morva/shell/invocation.h"

namespace morva::shell {

// "invalid args `<key>` for command `<command>`: <reason>"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// The member's value, or the reason why there is none usable. `required` decides whether a
// missing key (or null) is an error or an empty optional.
Result<std::optional<Json>> arg_value(const Invocation& inv, std::string_view key, bool required);

template <class T>
Result<T> arg(const Invocation& inv, std::string_view key) {
  auto v = arg_value(inv, key, true);
  if (!v) return err(v.error());
  try {
    return (**v).template get<T>();
  } catch (const std::exception& e) {
    return err(invalid_args(key, inv.command, json_reason(e)));
  }
}

template <class T>
Result<std::optional<T>> optional_arg(const Invocation& inv, std::string_view key) {
  auto v = arg_value(inv, key, false);
  if (!v) return err(v.error());
  if (!v->has_value()) return std::optional<T>{};
  try {
    return std::optional<T>((**v).template get<T>());
  } catch (const std::exception& e) {
    return err(invalid_args(key, inv.command, json_reason(e)));
  }
}

// A request header for raw-body commands: its value when every byte is visible ASCII (32 to 126)
// or a tab; a value holding any other byte counts as absent, like a missing header.
std::optional<std::string> visible_ascii_header(const Invocation& inv, std::string_view name);

// A field of a record given as an object (by name) or as an array (by position). Null when absent.
const Json* record_field(const Json& record, std::size_t index, std::string_view name);

}  // namespace morva::shell
