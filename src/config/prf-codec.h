// Small pieces the profile record codecs share: the JSON field table reader and the writers of
// optional values in both forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/json/decode.h"
#include "libs/json/value.h"
#include "libs/json/writer.h"
#include "libs/yaml/yaml.h"

namespace tolvane::config::prf {

// The value of each field of a record given as a JSON object (by key, the last of a repeated key)
// or as an array (by position); nullptr for a field not given. Arrays of the wrong length and other
// kinds fail with the record's fixed texts.
[[nodiscard]] Result<std::vector<const json::Value*>> json_fields(const json::Value& v, std::string_view record,
                                                                  std::span<const std::string_view> names);

// Readers of optional JSON fields: a missing field and null are absent.
[[nodiscard]] Result<std::optional<std::string>> json_opt_text(const json::Value* v);
[[nodiscard]] Result<std::optional<bool>> json_opt_flag(const json::Value* v);
[[nodiscard]] Result<std::optional<std::uint64_t>> json_opt_count(const json::Value* v);
[[nodiscard]] Result<std::optional<std::map<std::string, std::string>>> json_opt_text_map(const json::Value* v);

// An optional JSON list of records, each read by the record's own JSON rule.
template <class R>
Result<std::optional<std::vector<R>>> json_opt_list(const json::Value* v) {
  if (!v || v->is_null()) return std::nullopt;
  TVN_TRY(json::expect_array(*v));
  std::vector<R> out;
  for (const json::Value& e : v->items()) out.push_back(TVN_TRY(R::deserialize_json(e)));
  return out;
}

// YAML writers of one mapping entry. `always` writes an absent value as null; otherwise the key is
// left out.
[[nodiscard]] Status yaml_text(yaml::Emitter& out, std::string_view key, const std::optional<std::string>& v,
                               bool always);
[[nodiscard]] Status yaml_flag(yaml::Emitter& out, std::string_view key, const std::optional<bool>& v);
[[nodiscard]] Status yaml_count(yaml::Emitter& out, std::string_view key, const std::optional<std::uint64_t>& v,
                                bool always);
[[nodiscard]] Status yaml_text_map(yaml::Emitter& out, std::string_view key,
                                   const std::optional<std::map<std::string, std::string>>& v);

void json_text(json::Writer& out, std::string_view key, const std::optional<std::string>& v, bool always);
void json_flag(json::Writer& out, std::string_view key, const std::optional<bool>& v);
void json_count(json::Writer& out, std::string_view key, const std::optional<std::uint64_t>& v, bool always);
void json_text_map(json::Writer& out, std::string_view key, const std::optional<std::map<std::string, std::string>>& v);

}  // namespace tolvane::config::prf
