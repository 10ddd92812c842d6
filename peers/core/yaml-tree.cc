/*
 * Parses YAML text and rebuilds it as an ordered JSON tree. Merge keys are resolved on the YAML
 * value first, so the recursive conversion sees plain mappings; a failure in either step returns
 * an error and no tree.
 */
#include "peers/core/yaml-tree.h"

#include "libs/yaml/yaml.h"

namespace tolvane::peers::core {
namespace {

// JSON keys must be text, so scalar keys are spelled out: a key true becomes "true". A number
// keeps its own text.
std::string key_text(const yaml::Value& key) {
  const yaml::Value& k = key.untagged();
  if (const std::string* s = k.as_string()) return *s;
  if (const yaml::Number* n = k.as_number()) return n->text();
  if (auto b = k.as_bool()) return *b ? "true" : "false";
  if (k.is_null()) return "null";
  return yaml::describe(k);
}

Json to_json(const yaml::Value& value) {
  const yaml::Value& v = value.untagged();
  switch (v.kind()) {
    case yaml::Value::Kind::Null: return nullptr;
    case yaml::Value::Kind::Bool: return *v.as_bool();
    case yaml::Value::Kind::Number: {
      const yaml::Number& n = *v.as_number();
      if (n.kind() == yaml::Number::Kind::Float) return n.as_f64();
      if (n.kind() == yaml::Number::Kind::NegInt) return *n.as_i64();
      std::uint64_t u = *n.as_u64();
      // Non-negative integers become signed where they fit, so ordinary numbers share one JSON
      // type; 9223372036854775808, one past the signed limit, stays unsigned.
      return u <= static_cast<std::uint64_t>(INT64_MAX) ? Json(static_cast<std::int64_t>(u)) : Json(u);
    }
    case yaml::Value::Kind::String: return *v.as_string();
    case yaml::Value::Kind::Sequence: {
      Json out = Json::array();
      for (const auto& item : *v.as_sequence()) out.push_back(to_json(item));
      return out;
    }
    case yaml::Value::Kind::Mapping: {
      Json out = Json::object();
      for (const auto& entry : *v.as_mapping()) out[key_text(entry.key())] = to_json(entry.value);
      return out;
    }
    case yaml::Value::Kind::Tagged: break;  // untagged() never answers a tagged value
  }
  return nullptr;
}

}  // namespace

Result<Json> parse_yaml(std::string_view text) {
  auto value = yaml::parse(text);
  if (!value) return fail("yaml: " + value.error().text());
  if (auto merged = yaml::apply_merge(*value); !merged) return fail("yaml: " + merged.error().full());
  return to_json(*value);
}

}  // namespace tolvane::peers::core
