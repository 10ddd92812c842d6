// The profile list: which entry is current and all entries in the order the user sees them.
//
// It lives in "profiles.yaml" in the application home and, while the program runs, in the profile
// layer of the configuration store. An absent `items` differs from an empty one in the file, so the
// record keeps that difference; operations that add to the list first make it an empty list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/json/value.h"
#include "libs/json/writer.h"
#include "libs/yaml/yaml.h"
#include "src/config/prfitem.h"

namespace tolvane::config {

struct IProfiles {
  std::optional<std::string> current;
  std::optional<std::vector<PrfItem>> items;

  friend bool operator==(const IProfiles&, const IProfiles&) = default;

  // ---- the record's forms ----

  [[nodiscard]] static yaml::ReadResult<IProfiles> deserialize_yaml(prf::Walker& w, std::optional<std::uint32_t> node,
                                                                    std::string_view path);
  // The one document of "profiles.yaml". A document without content reads as a list with `current`
  // and `items` absent; a syntax error or a second document fails.
  [[nodiscard]] static Result<IProfiles> deserialize_yaml(const yaml::Document& doc);
  [[nodiscard]] static Result<IProfiles> deserialize_json(const json::Value& v);
  [[nodiscard]] Status serialize_yaml(yaml::Emitter& out) const;
  void serialize_json(json::Writer& out) const;
  // The written YAML form (no header line).
  [[nodiscard]] Result<std::string> to_yaml() const;
  // The compact JSON form.
  [[nodiscard]] std::string to_json() const;
};

}  // namespace tolvane::config
