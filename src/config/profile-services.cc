#include "src/config/profile-services.h"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tolvane::config {

namespace {

bool non_empty(const yaml::Value& v) {
  if (const auto* m = v.as_mapping()) return !m->empty();
  if (const auto* s = v.as_sequence()) return !s->empty();
  if (const auto* t = v.as_string()) {
    return t->find_first_not_of(" \t\n\r\f\v") != std::string::npos;
  }
  return false;
}

Result<nlohmann::json> to_json(const yaml::Value& v) {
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
      for (const auto& item : *v.as_sequence()) out.push_back(TVN_TRY(to_json(item)));
      return out;
    }
    case yaml::Value::Kind::Mapping: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& entry : *v.as_mapping()) {
        const yaml::Value& key = entry.key().untagged();
        std::string name;
        if (const auto* s = key.as_string()) name = *s;
        else if (const auto* n = key.as_number()) name = n->text();
        else if (auto b = key.as_bool()) name = *b ? "true" : "false";
        else return fail(fmt::format("cannot use {} as a JSON object key", yaml::describe(key)));
        out[name] = TVN_TRY(to_json(entry.value));
      }
      return out;
    }
    case yaml::Value::Kind::Tagged: return to_json(v.untagged());
  }
  return nlohmann::json(nullptr);
}

}  // namespace

std::optional<std::vector<TrayProfileEntry>> tray_profile_entries(const IProfiles& list) {
  if (!list.items) return std::nullopt;
  std::vector<TrayProfileEntry> out;
  for (const PrfItem& item : *list.items) {
    if (!item.uid || !item.name) continue;
    out.push_back(TrayProfileEntry{*item.uid, *item.name, list.current == item.uid});
  }
  return out;
}

bool is_current_related(const IProfiles& list, std::string_view uid) {
  if (!list.current) return false;
  if (uid == *list.current) return true;
  auto item = list.get_item(*list.current);
  if (!item) return false;
  const std::optional<PrfOption>& option = (*item)->option;
  auto companion = [&](const std::optional<std::string> PrfOption::*field, std::string_view fixed) -> std::string {
    if (option && (*option).*field) return *((*option).*field);
    return std::string(fixed);
  };
  for (const std::string& related :
       {companion(&PrfOption::merge, "Merge"), companion(&PrfOption::script, "Script"),
        companion(&PrfOption::rules, "Rules"), companion(&PrfOption::proxies, "Proxies"),
        companion(&PrfOption::groups, "Groups")})
    if (uid == related) return true;
  return false;
}

Result<std::optional<std::string>> profile_dns_policy_fingerprint(std::string_view uid, const yaml::Mapping& config) {
  const yaml::Value* dns_value = config.get("dns");
  if (dns_value == nullptr) return std::optional<std::string>();
  const yaml::Mapping* dns = dns_value->untagged().as_mapping();
  if (dns == nullptr) return std::optional<std::string>();
  yaml::Mapping entries;
  for (const char* key : {"proxy-server-nameserver", "proxy-server-nameserver-policy", "nameserver-policy"}) {
    const yaml::Value* v = dns->get(key);
    if (v != nullptr && non_empty(*v)) entries.push_back_unique(key, *v);
  }
  if (entries.empty()) return std::optional<std::string>();
  nlohmann::json json = TVN_TRY(to_json(yaml::Value(std::move(entries))));
  const std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string hashed(uid);
  hashed += '\0';
  hashed += text;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size(), digest);
  std::string hex;
  for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
  return std::optional<std::string>(std::move(hex));
}

}  // namespace tolvane::config
