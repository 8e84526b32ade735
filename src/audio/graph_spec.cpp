/*
 * Turns parsed JSON into the audio graph's spec structs, or into a message saying what was wrong
 * and what was expected. A record is described by a table of Field rows whose readers hold
 * references into the struct being filled, and two shared loops apply such a table to an object or
 * to a positional array. Reading stops at the first problem, whose text travels up unchanged until
 * the functions at the bottom wrap it in an Error. A struct can be half filled by then, so results
 * are dropped on failure.
 */
#include "audio/graph_spec.h"

#include <functional>
#include <limits>

namespace morva::audio {

// The reference points into the node itself, so it ends with the node or when another alternative
// is assigned to it. Each alternative of NodeSpec needs an `id` member, or the visitor does not
// compile.
const std::string& node_id(const NodeSpec& node) {
  return std::visit([](const auto& n) -> const std::string& { return n.id; }, node);
}

namespace {

using shell::Json;
using Members = Json::object_t;
using Items = Json::array_t;
// Every reader returns an empty text on success and the message otherwise.
using Status = std::string;
using FieldReader = std::function<Status(const Json&)>;

using shell::describe_json;
using shell::invalid_type;

// One row of a record's table. Its place matters as much as its key: it is the position of the
// value in the array form. The two optional flags are independent, so a field can be optional in
// an object and still be needed in an array.
struct Field {
  const char* key;
  bool object_optional;  // an absent key keeps the preset default
  bool array_optional;   // may be left off the end of the array form
  FieldReader read;
};

// `n` is the full number of rows, not the fewest items accepted: a GridRef array may hold two
// items, yet the text says "struct GridRef with 4 elements".
std::string struct_expectation(std::string_view name, std::size_t n) {
  return "struct " + std::string(name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

Status read_object_members(const Members& members,
                           const std::vector<Field>& fields, const char* skip_key = nullptr) {
  // Marks the rows already read, to refuse a repeated key and to find the rows that never came.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : members) {
    if (skip_key && key == skip_key) continue;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      // A key that matches no row falls out of this loop without an error, so unknown members are
      // ignored.
      if (key != fields[k].key) continue;
      // Tested before the value is read, so a second `gain` is reported as a duplicate even when
      // its value also has the wrong type.
      if (seen[k]) return "duplicate field `" + key + "`";
      seen[k] = true;
      if (Status s = fields[k].read(value); !s.empty()) return s;
      break;
    }
  }
  // Runs after the members have been read, so a bad value is reported ahead of a missing field. Of
  // several missing fields, the one earliest in the table is named.
  for (std::size_t k = 0; k < fields.size(); ++k)
    if (!seen[k] && !fields[k].object_optional) return std::string("missing field `") + fields[k].key + "`";
  return {};
}

// Reads items by position from `first` on: 0 for a plain record, 1 for a node, whose item 0 is its
// kind. `first` must not exceed the item count, because the subtraction is unsigned and would
// wrap; read_node ensures this by refusing an empty array.
Status read_array_items(const Items& items, std::size_t first, std::string_view name,
                        const std::vector<Field>& fields) {
  std::size_t n = items.size() - first;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (k >= n) {
      // Ends at the first optional row without an item, so the rows behind an array-optional row
      // must be array-optional too. A required one placed there would be skipped without a
      // message.
      if (fields[k].array_optional) break;
      // Here k equals the number of items present: ["gain", "g1"] has n = 1, reads the id, then
      // fails at k = 1 with "invalid length 1, expected struct GainSpec with 2 elements".
      return "invalid length " + std::to_string(k) + ", expected " + struct_expectation(name, fields.size());
    }
    if (Status s = fields[k].read(items[first + k]); !s.empty()) return s;
  }
  // Surplus items are an error, unlike unknown object keys. The count leaves out the items before
  // `first`, so a gain node of four items is reported as length 3.
  if (n > fields.size()) return "invalid length " + std::to_string(n) + ", expected fewer elements in array";
  return {};
}

// Both forms share one table, so a new field is added in one place, but the spot chosen for it
// becomes part of the array format.
Status read_record(const Json& v, std::string_view name, const std::vector<Field>& fields) {
  if (v.is_object()) return read_object_members(v.get_ref<const Members&>(), fields);
  if (v.is_array()) return read_array_items(v.get_ref<const Items&>(), 0, name, fields);
  return invalid_type(v, "struct " + std::string(name));
}

// Field readers.
FieldReader string_into(std::string& out) {
  // The reader keeps a reference to `out`, as the readers below do, so it must run while the
  // target still exists. On a type error the target is left as it was.
  return [&out](const Json& v) -> Status {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return {};
  };
}
FieldReader opt_string_into(std::optional<std::string>& out) {
  return [&out](const Json& v) -> Status {
    // Null is a value here and empties the target, whereas an absent key never reaches the reader
    // and leaves the target alone.
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return {};
  };
}
FieldReader bool_into(bool& out) {
  return [&out](const Json& v) -> Status {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return {};
  };
}
FieldReader f64_into(double& out) {
  return [&out](const Json& v) -> Status {
    // Integers pass as well, so 2 is read as 2.0, while "2" in quotes is refused.
    if (!v.is_number()) return invalid_type(v, "f64");
    out = v.get<double>();
    return {};
  };
}
template <typename U>
FieldReader unsigned_into(U& out, const char* type_name) {
  return [&out, type_name](const Json& v) -> Status {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      // Compared at full width before narrowing: for u8, 255 is stored and 256 is refused instead
      // of wrapping to 0. For u64 the test is never true.
      if (u > std::numeric_limits<U>::max()) return "invalid value: " + describe_json(v) + ", expected " + type_name;
      out = static_cast<U>(u);
      return {};
    }
    // Unsigned integers have already returned, so this catches signed ones such as -1, which have
    // a fitting type but a wrong value. A fraction such as 2.5 goes on to the type error.
    if (v.is_number_integer()) return "invalid value: " + describe_json(v) + ", expected " + type_name;
    return invalid_type(v, type_name);
  };
}

std::string variant_list(const std::vector<const char*>& names) {
  if (names.size() == 2) return std::string("`") + names[0] + "` or `" + names[1] + "`";
  std::string s = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) s += ", ";
    s += std::string("`") + names[k] + "`";
  }
  return s;
}

// A unit-only enum: its string, or a map with that string as its one key and null as value.
template <typename E>
FieldReader enum_into(E& out, std::vector<const char*> names) {
  return [&out, names](const Json& v) -> Status {
    const std::string* name = nullptr;
    const Json* content = nullptr;
    if (v.is_string()) {
      name = &v.get_ref<const std::string&>();
    } else if (v.is_object()) {
      const Members& members = v.get_ref<const Members&>();
      // The map form needs exactly one member, since its key is taken as the variant name:
      // {"echo": null} means the same as "echo".
      if (members.size() != 1) return "invalid value: map, expected map with a single key";
      name = &members.begin()->first;
      content = &members.begin()->second;
    } else {
      return invalid_type(v, "string or map");
    }
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (*name != names[k]) continue;
      // Reached only for a known name, so {"foo": 3} is reported as an unknown variant, and
      // {"echo": 3} as content where none is allowed.
      if (content && !content->is_null()) return invalid_type(*content, "unit variant");
      // The index in the list becomes the enum value: "highpass" is entry 1 of kFilterTypes and is
      // stored as the enumerator with value 1.
      out = static_cast<E>(k);
      return {};
    }
    return "unknown variant `" + *name + "`, expected " + variant_list(names);
  };
}
// The order of this list and of kEffectKinds must follow the numbering of their enums, because
// enum_into casts the index. A swapped pair would store the wrong value without any error.
const std::vector<const char*> kFilterTypes = {"lowpass", "highpass"};
const std::vector<const char*> kEffectKinds = {"reverb", "echo", "chorus", "stutter"};
// Used for the error text alone. The choice itself is the chain of comparisons in read_node, so a
// new kind has to be added in both places.
const std::vector<const char*> kNodeKinds = {"source", "gain", "eq", "filter", "analyser", "effect"};

template <typename T>
FieldReader sequence_into(std::vector<T>& out, std::function<Status(const Json&, T&)> element) {
  return [&out, element](const Json& v) -> Status {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    // Old content is replaced. When an item fails, those before it stay in `out`, so the vector
    // must not be used after an error.
    out.clear();
    out.reserve(v.size());
    for (const Json& item : v) {
      // Made anew for each item, so a field left out of one item gets its default and not the
      // value of the item before.
      T t{};
      if (Status s = element(item, t); !s.empty()) return s;
      out.push_back(std::move(t));
    }
    return {};
  };
}

// Records.
Status read_loop(const Json& v, LoopRegion& out) {
  return read_record(v, "LoopRegion", {{"start", false, false, f64_into(out.start)},
                                       {"end", false, false, f64_into(out.end)}});
}
FieldReader opt_loop_into(std::optional<LoopRegion>& out) {
  return [&out](const Json& v) -> Status {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    // Read into a local first, so `out` keeps its earlier value when either field is bad.
    LoopRegion r;
    if (Status s = read_loop(v, r); !s.empty()) return s;
    out = r;
    return {};
  };
}
Status read_grid(const Json& v, GridRef& out) {
  // The array form takes two to four items: [120, "a"] leaves both anchors at their defaults, and
  // [120, "a", 0.5] sets only `anchorTime`.
  return read_record(v, "GridRef", {{"bpm", false, false, f64_into(out.bpm)},
                                    {"sourceId", false, false, string_into(out.source_id)},
                                    {"anchorTime", true, true, f64_into(out.anchor_time)},
                                    {"anchorBeat", true, true, f64_into(out.anchor_beat)}});
}

Status read_buffer(const Json& v, WireBuffer& out) {
  // `path` may be missing from an object but not from an array, where `upload` follows it: ["b1"]
  // fails with invalid length 1, while ["b1", null] passes and leaves `upload` at its default.
  return read_record(v, "WireBuffer", {{"id", false, false, string_into(out.id)},
                                       {"path", true, false, opt_string_into(out.path)},
                                       {"upload", true, true, bool_into(out.upload)}});
}

std::vector<Field> source_fields(SourceSpec& s) {
  // An object may leave out `buffer`, `input` and `loop`, but an array must carry all eight
  // values, with null for the unset ones. Seven values after the kind give "invalid length 7,
  // expected struct SourceSpec with 8 elements".
  return {{"id", false, false, string_into(s.id)},
          {"buffer", true, false, opt_string_into(s.buffer)},
          {"input", true, false, opt_string_into(s.input)},
          {"offset", false, false, f64_into(s.offset)},
          {"playing", false, false, bool_into(s.playing)},
          {"rate", false, false, f64_into(s.rate)},
          {"pitch", false, false, f64_into(s.pitch)},
          {"loop", true, false, opt_loop_into(s.loop)}};
}
std::vector<Field> gain_fields(GainSpec& s) {
  return {{"id", false, false, string_into(s.id)}, {"gain", false, false, f64_into(s.gain)}};
}
std::vector<Field> eq_fields(EqSpec& s) {
  return {{"id", false, false, string_into(s.id)},   {"bands", false, false, unsigned_into(s.bands, "u8")},
          {"low", false, false, f64_into(s.low)},    {"loMid", false, false, f64_into(s.lo_mid)},
          {"mid", false, false, f64_into(s.mid)},    {"hiMid", false, false, f64_into(s.hi_mid)},
          {"high", false, false, f64_into(s.high)}};
}
std::vector<Field> filter_fields(FilterSpec& s) {
  return {{"id", false, false, string_into(s.id)},
          {"type", false, false, enum_into(s.type, kFilterTypes)},
          {"frequency", false, false, f64_into(s.frequency)},
          {"q", false, false, f64_into(s.q)},
          {"gain", false, false, f64_into(s.gain)}};
}
std::vector<Field> analyser_fields(AnalyserSpec& s) { return {{"id", false, false, string_into(s.id)}}; }
std::vector<Field> effect_fields(EffectSpec& s) {
  // enum_into has no case for null, so this wrapper clears the optional itself. The kind goes
  // through a local, so `s.effect` changes only on success.
  FieldReader effect = [&s](const Json& v) -> Status {
    if (v.is_null()) {
      s.effect.reset();
      return {};
    }
    EffectKind k{};
    if (Status st = enum_into(k, kEffectKinds)(v); !st.empty()) return st;
    s.effect = k;
    return {};
  };
  // The rows from `sendGate` on can be left off an array and must therefore stay at the end.
  // `dampingHz` stands before them, so only an object can omit it. Inserting a row shifts the
  // array position of those behind it.
  return {{"id", false, false, string_into(s.id)},
          {"effect", true, false, effect},
          {"level", false, false, f64_into(s.level)},
          {"time", false, false, f64_into(s.time)},
          {"feedback", false, false, f64_into(s.feedback)},
          {"toneHz", false, false, f64_into(s.tone_hz)},
          {"dampingHz", true, false, f64_into(s.damping_hz)},
          {"freeze", false, false, bool_into(s.freeze)},
          {"sendGate", true, true, bool_into(s.send_gate)},
          {"lfoRate", true, true, f64_into(s.lfo_rate)},
          {"lfoAmp", true, true, f64_into(s.lfo_amp)},
          {"lfoBeats", true, true, f64_into(s.lfo_beats)},
          {"wide", true, true, bool_into(s.wide)},
          {"sub", true, true, f64_into(s.sub)},
          {"repeat", true, true, unsigned_into(s.repeat, "u64")},
          {"filter", true, true, bool_into(s.filter)},
          {"shimmer", true, true, bool_into(s.shimmer)},
          {"toneType", true, true, enum_into(s.tone_type, kFilterTypes)}};
}

// Reads the variant record of a node of the given kind, from object members (the "kind" key
// skipped) or from array items after the kind string.
template <typename Spec>
Status read_variant(const Json& v, std::string_view name, std::vector<Field> (*fields_of)(Spec&),
                    NodeSpec& out) {
  // The readers in `fields` write into `spec`, so it has to outlive them and is moved out only
  // after the last one has run. On failure `out` is untouched.
  Spec spec{};
  std::vector<Field> fields = fields_of(spec);
  Status s = v.is_object() ? read_object_members(v.get_ref<const Members&>(), fields, "kind")
                           : read_array_items(v.get_ref<const Items&>(), 1, name, fields);
  if (!s.empty()) return s;
  out = std::move(spec);
  return {};
}

Status read_node(const Json& v, NodeSpec& out) {
  const Json* kind = nullptr;
  if (v.is_object()) {
    // The object is scanned for `kind` before any field is read, so the tag may stand anywhere and
    // its errors come first. The scan goes on after a hit in order to find a second `kind`.
    for (const auto& [key, value] : v.get_ref<const Members&>()) {
      if (key != "kind") continue;
      if (kind) return "duplicate field `kind`";
      if (!value.is_string()) return invalid_type(value, "variant identifier");
      kind = &value;
    }
  } else if (v.is_array()) {
    // An empty array leaves `kind` null and ends in the missing field message below.
    if (!v.empty()) {
      kind = &v[0];
      if (!kind->is_string()) return invalid_type(*kind, "variant identifier");
    }
  } else {
    return invalid_type(v, "internally tagged enum NodeSpec");
  }
  if (!kind) return "missing field `kind`";
  const std::string& k = kind->get_ref<const std::string&>();
  if (k == "source") return read_variant<SourceSpec>(v, "SourceSpec", source_fields, out);
  if (k == "gain") return read_variant<GainSpec>(v, "GainSpec", gain_fields, out);
  if (k == "eq") return read_variant<EqSpec>(v, "EqSpec", eq_fields, out);
  if (k == "filter") return read_variant<FilterSpec>(v, "FilterSpec", filter_fields, out);
  if (k == "analyser") return read_variant<AnalyserSpec>(v, "AnalyserSpec", analyser_fields, out);
  if (k == "effect") return read_variant<EffectSpec>(v, "EffectSpec", effect_fields, out);
  return "unknown variant `" + k + "`, expected " + variant_list(kNodeKinds);
}

Status read_edge(const Json& v, std::pair<std::string, std::string>& out) {
  if (!v.is_array()) return invalid_type(v, "a tuple of size 2");
  std::string* parts[2] = {&out.first, &out.second};
  for (std::size_t k = 0; k < 2; ++k) {
    // An edge has no object form. ["a"] stores the first name and then fails with invalid length
    // 1; a third item is refused only after both names were read.
    if (k >= v.size()) return "invalid length " + std::to_string(k) + ", expected a tuple of size 2";
    if (Status s = string_into(*parts[k])(v[k]); !s.empty()) return s;
  }
  if (v.size() > 2) return "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
  return {};
}

Status read_channels(const Json& v, WireChannels& out) {
  return read_record(v, "WireChannels", {{"left", false, false, unsigned_into(out.left, "u16")},
                                         {"right", false, false, unsigned_into(out.right, "u16")}});
}

// Serves outputs and inputs alike, since an InputSpec binds to OutputSpec&; `name` affects only
// the error texts.
Status read_route(const Json& v, OutputSpec& out, std::string_view name) {
  FieldReader channels = [&out](const Json& c) { return read_channels(c, out.channels); };
  return read_record(v, name, {{"id", false, false, string_into(out.id)},
                               {"device", false, false, string_into(out.device)},
                               {"channels", true, true, channels}});
}

Status read_master(const Json& v, MasterSpec& out) {
  return read_record(v, "MasterSpec", {{"id", false, false, string_into(out.id)},
                                       {"gain", false, false, f64_into(out.gain)}});
}

}  // namespace

// Checks shape and types only; whether the ids in an edge belong to listed nodes is not looked at
// here. `inputs` is the one top-level field that may be absent.
Result<WireGraphSpec> read_graph_spec(const Json& v) {
  WireGraphSpec spec;
  FieldReader master = [&spec](const Json& m) { return read_master(m, spec.master); };
  Status s = read_record(
      v, "WireGraphSpec",
      {{"buffers", false, false, sequence_into<WireBuffer>(spec.buffers, read_buffer)},
       {"nodes", false, false, sequence_into<NodeSpec>(spec.nodes, read_node)},
       {"edges", false, false, sequence_into<std::pair<std::string, std::string>>(spec.edges, read_edge)},
       {"master", false, false, master},
       {"outputs", false, false,
        sequence_into<OutputSpec>(spec.outputs,
                                  [](const Json& o, OutputSpec& r) { return read_route(o, r, "OutputSpec"); })},
       {"inputs", true, true,
        sequence_into<InputSpec>(spec.inputs,
                                 [](const Json& o, InputSpec& r) { return read_route(o, r, "InputSpec"); })}});
  if (!s.empty()) return Error{s};
  return spec;
}

// A null is a success holding an empty optional. Callers test the Result for failure and the
// optional for presence.
Result<std::optional<LoopRegion>> read_loop_region_or_null(const Json& v) {
  std::optional<LoopRegion> out;
  if (Status s = opt_loop_into(out)(v); !s.empty()) return Error{s};
  return out;
}

Result<std::optional<GridRef>> read_grid_ref_or_null(const Json& v) {
  // Null is handled here because read_grid accepts only an object or an array.
  if (v.is_null()) return std::optional<GridRef>{};
  GridRef g;
  if (Status s = read_grid(v, g); !s.empty()) return Error{s};
  return std::optional<GridRef>{std::move(g)};
}

// The parsed document ends with this function. Nothing in the result points into it, because the
// readers copy the strings out.
Result<WireGraphSpec> read_graph_spec_json(std::string_view text) {
  auto v = shell::parse_json(text);
  if (!v) return Error{v.error()};
  return read_graph_spec(v->value);
}
Result<std::optional<LoopRegion>> read_loop_region_json(std::string_view text) {
  auto v = shell::parse_json(text);
  if (!v) return Error{v.error()};
  return read_loop_region_or_null(v->value);
}
Result<std::optional<GridRef>> read_grid_ref_json(std::string_view text) {
  auto v = shell::parse_json(text);
  if (!v) return Error{v.error()};
  return read_grid_ref_or_null(v->value);
}

}  // namespace morva::audio
