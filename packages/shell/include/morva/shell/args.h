// Reading command arguments: by camelCase key from the one JSON object of a call. Unknown keys
// are ignored, a repeated key is an error, optional arguments are absent when missing or null,
// and a record may also come as an array of its fields in declaration order. Values convert
// strictly: no float becomes an integer, no integer is narrowed, nothing else becomes a string
// or a boolean; a refusal names what was given and what was expected.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "morva/shell/invocation.h"

namespace morva::shell {

// "invalid args `<key>` for command `<command>`: <reason>"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// Who decides about keys repeated inside the argument's value: the argument reader refuses any
// (the default), or a record reader that reads the members in order decides per key. A repeat
// of the argument's own key in the call's object is refused either way.
enum class RepeatedKeys { refuse, leave_to_reader };

// The member's value (valid while the invocation lives), null when an optional argument is
// missing or null, or the reason why there is none usable. `required` decides whether a missing
// key is an error or an absent optional.
Result<const Json*> arg_value(const Invocation& inv, std::string_view key, bool required,
                              RepeatedKeys repeats = RepeatedKeys::refuse);

// Strict conversion of one JSON value; the error is the reason (without the key).
template <class T, class = void>
struct JsonReader;

template <>
struct JsonReader<Json> {
  static Result<Json> read(const Json& v) { return v; }
};

template <>
struct JsonReader<bool> {
  static Result<bool> read(const Json& v) {
    if (!v.is_boolean()) return err(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct JsonReader<std::string> {
  static Result<std::string> read(const Json& v) {
    if (!v.is_string()) return err(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct JsonReader<double> {
  static Result<double> read(const Json& v) {
    if (!v.is_number()) return err(invalid_type(v, "f64"));
    return v.get<double>();
  }
};

// Integers: only integer JSON numbers within the type's range.
template <class T>
struct JsonReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string name() {
    return (std::is_signed_v<T> ? "i" : "u") + std::to_string(8 * sizeof(T));
  }
  static Result<T> read(const Json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    } else if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) return static_cast<T>(i);
      }
    } else {
      return err(invalid_type(v, name()));
    }
    return err("invalid value: " + describe_json(v) + ", expected " + name());
  }
};

template <class T>
struct JsonReader<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return err(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = JsonReader<T>::read(e);
      if (!r) return err(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class T>
struct JsonReader<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Json& v) {
    if (!v.is_object()) return err(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& [k, e] : v.items()) {
      auto r = JsonReader<T>::read(e);
      if (!r) return err(r.error());
      out.emplace(k, std::move(*r));
    }
    return out;
  }
};

template <class T>
Result<T> arg(const Invocation& inv, std::string_view key) {
  auto v = arg_value(inv, key, true);
  if (!v) return err(v.error());
  auto r = JsonReader<T>::read(**v);
  if (!r) return err(invalid_args(key, inv.command, r.error()));
  return std::move(*r);
}

template <class T>
Result<std::optional<T>> optional_arg(const Invocation& inv, std::string_view key) {
  auto v = arg_value(inv, key, false);
  if (!v) return err(v.error());
  if (*v == nullptr) return std::optional<T>{};
  auto r = JsonReader<T>::read(**v);
  if (!r) return err(invalid_args(key, inv.command, r.error()));
  return std::optional<T>(std::move(*r));
}

// A request header for raw-body commands: its value when every byte is visible ASCII (32 to 126)
// or a tab; a value holding any other byte counts as absent, like a missing header.
std::optional<std::string> visible_ascii_header(const Invocation& inv, std::string_view name);

// A header that carries an unsigned integer: decimal digits only, at most `max`. Missing: the
// error "missing <what>"; anything else: "invalid <what> \"<value>\"".
Result<std::uint64_t> unsigned_header(const Invocation& inv, std::string_view name, std::string_view what,
                                      std::uint64_t max);

// A field of a record given as an object (by name) or as an array (by position). Null when absent.
const Json* record_field(const Json& record, std::size_t index, std::string_view name);

}  // namespace morva::shell
