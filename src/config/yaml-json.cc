#include "src/config/yaml-json.h"

#include <fmt/format.h>

namespace tolvane::config {

Result<nlohmann::json> yaml_to_json(const yaml::Value& v) {
  switch (v.kind()) {
    case yaml::Value::Kind::Null: return nlohmann::json(nullptr);
    case yaml::Value::Kind::Bool: return nlohmann::json(*v.as_bool());
    case yaml::Value::Kind::Number: {
      const yaml::Number& n = *v.as_number();
      if (n.kind() == yaml::Number::Kind::PosInt) return nlohmann::json(*n.as_u64());
      if (n.kind() == yaml::Number::Kind::NegInt) return nlohmann::json(*n.as_i64());
      return nlohmann::json(n.as_f64());
    }
    case yaml::Value::Kind::String: return nlohmann::json(*v.as_string());
    case yaml::Value::Kind::Sequence: {
      nlohmann::json out = nlohmann::json::array();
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
    out[std::move(name)] = TVN_TRY(yaml_to_json(entry.value));
  }
  return out;
}

}  // namespace tolvane::config
