/*
 * Reads arguments and headers out of an invocation and words the errors for what is missing or
 * malformed. arg_value looks up one key of a JSON payload and reports failures through
 * invalid_args, while the header readers check plain text. record_field then picks single fields
 * out of a structured value.
 */
#include "morva/shell/args.h"

#include <charconv>

namespace morva::shell {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string s = "invalid args `";
  s += key;
  s += "` for command `";
  s += command;
  s += "`: ";
  s += reason;
  return s;
}

Result<const Json*> arg_value(const Invocation& inv, std::string_view key, bool required, RepeatedKeys repeats) {
  auto fail = [&](std::string reason) { return err(invalid_args(key, inv.command, reason)); };
  if (inv.has_bytes()) {
    return fail("command " + inv.command + " expected a value for key " + std::string(key) +
                " but the IPC call used a bytes payload");
  }
  if (inv.payload_error) return fail(*inv.payload_error);
  const Json& payload = inv.json();
  if (!payload.is_object()) return fail(invalid_type(payload, "a map"));
  const Json* value = nullptr;
  // The scan goes on after a match, so a key seen twice is refused instead of one of the two
  // silently winning.
  for (const auto& [k, v] : payload.get_ref<const Json::object_t&>()) {
    if (k != key) continue;
    if (value != nullptr) return fail("duplicate field `" + k + "`");
    value = &v;
  }
  if (value != nullptr && inv.repeated_keys && repeats == RepeatedKeys::refuse)
    if (const std::string* k = first_repeated_key(*value)) return fail("duplicate field `" + *k + "`");
  if (value == nullptr) {
    // A null pointer is a success without a value: an optional key looks the same to the caller
    // whether left out or given as null.
    if (!required) return static_cast<const Json*>(nullptr);
    return fail("command " + inv.command + " missing required key " + std::string(key));
  }
  // A required key given as null is a value of the wrong type for the reader.
  if (value->is_null() && !required) return static_cast<const Json*>(nullptr);
  return value;
}

std::optional<std::string> visible_ascii_header(const Invocation& inv, std::string_view name) {
  auto value = inv.header(name);
  if (!value) return std::nullopt;
  // One byte outside tab and 32 to 126, such as any part of a non-ASCII UTF-8 character, makes the
  // header count as absent.
  for (unsigned char c : *value)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  return value;
}

Result<std::uint64_t> unsigned_header(const Invocation& inv, std::string_view name, std::string_view what,
                                      std::uint64_t max) {
  auto value = inv.header(name);
  if (!value) return err("missing " + std::string(what));
  std::uint64_t n = 0;
  const char* end = value->data() + value->size();
  auto [ptr, ec] = std::from_chars(value->data(), end, n);
  // from_chars accepts no sign or leading space here, and stops early at other characters: "12a"
  // leaves ptr at the "a" and is refused. Too many digits for 64 bits show up in ec.
  if (value->empty() || ec != std::errc() || ptr != end || n > max)
    return err("invalid " + std::string(what) + " " + Json(*value).dump(-1, ' ', false, Json::error_handler_t::replace));
  return n;
}

// A record may come as an object, read by name, or as an array, read by position. Null means the
// field is absent; a field holding JSON null still gives a pointer.
const Json* record_field(const Json& record, std::size_t index, std::string_view name) {
  if (record.is_object()) {
    auto it = record.find(std::string(name));
    return it == record.end() ? nullptr : &*it;
  }
  if (record.is_array()) return index < record.size() ? &record[index] : nullptr;
  return nullptr;
}

}  // namespace morva::shell
