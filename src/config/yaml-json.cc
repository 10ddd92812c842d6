/*
 * Turns YAML values into JSON in two ways: as a tree of JSON values, or as text written straight
 * into one string. Both walk the value recursively, drop tags, turn string, number and boolean
 * keys into member names, and fail with the same message on other keys. The text route first walks
 * the mapping to estimate its size, reserves once, then fills the buffer through two functions
 * that call each other. Key and number rules stand in both routes, so a change to one needs the
 * same change in the other. The tree sorts its members by name, while the text keeps the mapping's
 * order.
 */
#include "src/config/yaml-json.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/base/utf8.h"
#include "libs/json/writer.h"

namespace tolvane::config {

Result<nlohmann::json> yaml_to_json(const yaml::Value& v) {
  switch (v.kind()) {
    case yaml::Value::Kind::Null: return nlohmann::json(nullptr);
    case yaml::Value::Kind::Bool: return nlohmann::json(*v.as_bool());
    case yaml::Value::Kind::Number: {
      const yaml::Number& n = *v.as_number();
      // Integers stay integers: going through a double would round large ones, such as
      // 18446744073709551615.
      if (n.kind() == yaml::Number::Kind::PosInt) return nlohmann::json(*n.as_u64());
      if (n.kind() == yaml::Number::Kind::NegInt) return nlohmann::json(*n.as_i64());
      return nlohmann::json(n.as_f64());
    }
    case yaml::Value::Kind::String: return nlohmann::json(*v.as_string());
    case yaml::Value::Kind::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      // The JSON value has no reserve of its own, so the underlying array is reached by reference.
      out.get_ref<nlohmann::json::array_t&>().reserve(v.as_sequence()->size());
      for (const auto& item : *v.as_sequence()) out.push_back(TVN_TRY(yaml_to_json(item)));
      return out;
    }
    case yaml::Value::Kind::Mapping: return yaml_to_json(*v.as_mapping());
    case yaml::Value::Kind::Tagged: return yaml_to_json(v.untagged());
  }
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> yaml_to_json(const yaml::Mapping& mapping) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& entry : mapping) {
    const yaml::Value& key = entry.key().untagged();
    std::string name;
    if (const auto* s = key.as_string()) name = *s;
    else if (const auto* n = key.as_number()) name = n->text();
    else if (auto b = key.as_bool()) name = *b ? "true" : "false";
    else return fail(fmt::format("cannot use {} as a JSON object key", yaml::describe(key)));
    // Assignment lets the later entry win when two keys give one name: with `true: 1` and then
    // `"true": 2`, the member "true" ends as 2.
    out[std::move(name)] = TVN_TRY(yaml_to_json(entry.value));
  }
  return out;
}

namespace {

void append_text(std::string& out, std::string_view text) {
  // Valid text is quoted without a copy; only invalid bytes pay for a repaired one, as JSON text
  // has to be UTF-8.
  if (valid_utf8(text)) json::append_quoted(out, text);
  else json::append_quoted(out, utf8_lossy(text));
}

// The JSON member name of a key, or none for a key JSON cannot hold.
std::optional<std::string> key_name(const yaml::Value& key) {
  if (const auto* s = key.as_string()) return *s;
  if (const auto* n = key.as_number()) return n->text();
  if (auto b = key.as_bool()) return std::string(*b ? "true" : "false");
  return std::nullopt;
}

// The text is written into one buffer, sized first from a walk that counts the texts (a little
// over, never short for plain text), so that a multi-megabyte configuration is neither grown nor
// copied.
std::size_t json_size_estimate(const yaml::Value& value);

// The 2 is for the braces and the 1 for the colon. For `{a: b}` this gives 2 + 4 + 1 + 4 = 11, and
// the text {"a":"b"} takes 9.
std::size_t members_size_estimate(const yaml::Mapping& m) {
  std::size_t n = 2;
  for (const auto& e : m) n += json_size_estimate(e.key()) + 1 + json_size_estimate(e.value);
  return n;
}

std::size_t json_size_estimate(const yaml::Value& value) {
  const yaml::Value& v = value.untagged();
  switch (v.kind()) {
    // Two quotes and a comma. Escapes aren't counted, so text full of them can outgrow the
    // estimate, which costs a reallocation but no wrong output.
    case yaml::Value::Kind::String: return v.as_string()->size() + 3;
    case yaml::Value::Kind::Sequence: {
      std::size_t n = 2;
      for (const auto& item : *v.as_sequence()) n += json_size_estimate(item);
      return n;
    }
    case yaml::Value::Kind::Mapping: return members_size_estimate(*v.as_mapping());
    // One flat size for null, booleans and numbers; the longest 64-bit integer takes 20
    // characters.
    default: return 24;
  }
}

// Declared ahead because mappings and values call each other.
Status append_value(std::string& out, const yaml::Value& v);

Status append_mapping(std::string& out, const yaml::Mapping& mapping) {
  // Keys are unique as values, so only a key that is no plain text can share its text with another.
  bool plain = true;
  // A single key that is not a plain string sends the whole mapping down the slower path below,
  // which looks for equal names.
  for (const auto& entry : mapping)
    if (!entry.key().is_string()) {
      plain = false;
      break;
    }
  out += '{';
  if (plain) {
    bool first = true;
    for (const auto& entry : mapping) {
      if (!first) out += ',';
      first = false;
      append_text(out, *entry.key().as_string());
      out += ':';
      TVN_TRY(append_value(out, entry.value));
    }
    out += '}';
    return {};
  }
  // Members are gathered before anything is written, since a member already in the buffer couldn't
  // be replaced. The pointers refer to values inside `mapping`, which stays unchanged during the
  // call.
  std::vector<std::pair<std::string, const yaml::Value*>> members;
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& entry : mapping) {
    const yaml::Value& key = entry.key().untagged();
    auto name = key_name(key);
    if (!name) return fail(fmt::format("cannot use {} as a JSON object key", yaml::describe(key)));
    // The stored index is the place the new member is about to take. A repeated name keeps its
    // first place but takes the later value: `true: 1, a: 2, "true": 3` gives {"true":3,"a":2}.
    // The name is copied here because it is moved into the list next.
    auto [it, added] = at.try_emplace(*name, members.size());
    if (added) members.emplace_back(std::move(*name), &entry.value);
    else members[it->second].second = &entry.value;
  }
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out += ',';
    first = false;
    append_text(out, name);
    out += ':';
    TVN_TRY(append_value(out, *value));
  }
  out += '}';
  return {};
}

Status append_value(std::string& out, const yaml::Value& v) {
  switch (v.kind()) {
    case yaml::Value::Kind::Null: out += "null"; return {};
    case yaml::Value::Kind::Bool: out += *v.as_bool() ? "true" : "false"; return {};
    case yaml::Value::Kind::Number: {
      const yaml::Number& n = *v.as_number();
      if (n.kind() == yaml::Number::Kind::PosInt) json::append_integer(out, *n.as_u64());
      else if (n.kind() == yaml::Number::Kind::NegInt) json::append_integer(out, *n.as_i64());
      else json::append_float(out, n.as_f64());
      return {};
    }
    case yaml::Value::Kind::String: append_text(out, *v.as_string()); return {};
    case yaml::Value::Kind::Sequence: {
      out += '[';
      bool first = true;
      for (const auto& item : *v.as_sequence()) {
        if (!first) out += ',';
        first = false;
        TVN_TRY(append_value(out, item));
      }
      out += ']';
      return {};
    }
    case yaml::Value::Kind::Mapping: return append_mapping(out, *v.as_mapping());
    // The tag is dropped and the inner value goes through the same switch, so a tagged mapping
    // still gets the key checks.
    case yaml::Value::Kind::Tagged: return append_value(out, v.untagged());
  }
  out += "null";
  return {};
}

}  // namespace

Result<std::string> yaml_to_json_text(const yaml::Mapping& mapping) {
  std::string out;
  out.reserve(members_size_estimate(mapping));
  // A failure deep inside leaves half-written text in `out`, but that string is local, so the
  // caller gets either the complete text or the error.
  TVN_TRY(append_mapping(out, mapping));
  return out;
}

}  // namespace tolvane::config
