#include "morva/shell/args.h"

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

Result<std::optional<Json>> arg_value(const Invocation& inv, std::string_view key, bool required) {
  if (inv.has_bytes()) {
    std::string reason = "command " + inv.command + " expected a value for key " + std::string(key) +
                         " but the IPC call used a bytes payload";
    return err(invalid_args(key, inv.command, reason));
  }
  std::string pointer = "/" + std::string(key);
  for (const auto& d : inv.duplicate_keys) {
    if (d == pointer || d.rfind(pointer + "/", 0) == 0) {
      std::string field = d.substr(d.rfind('/') + 1);
      return err(invalid_args(key, inv.command, "duplicate field `" + field + "`"));
    }
  }
  const Json& payload = inv.json();
  const Json* value = nullptr;
  if (payload.is_object()) {
    auto it = payload.find(std::string(key));
    if (it != payload.end()) value = &*it;
  }
  if (value == nullptr || value->is_null()) {
    if (!required) return std::optional<Json>{};
    if (value == nullptr) {
      std::string reason = "command " + inv.command + " missing required key " + std::string(key);
      return err(invalid_args(key, inv.command, reason));
    }
    // A required key given as null is a value of the wrong type for the reader.
  }
  return std::optional<Json>(*value);
}

std::optional<std::string> visible_ascii_header(const Invocation& inv, std::string_view name) {
  auto value = inv.header(name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  return value;
}

const Json* record_field(const Json& record, std::size_t index, std::string_view name) {
  if (record.is_object()) {
    auto it = record.find(std::string(name));
    return it == record.end() ? nullptr : &*it;
  }
  if (record.is_array()) return index < record.size() ? &record[index] : nullptr;
  return nullptr;
}

}  // namespace morva::shell
