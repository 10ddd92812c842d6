// The YAML and JSON forms of the profile list record.
#include <array>

#include "src/config/prf-codec.h"
#include "src/config/prf-yaml-read.h"
#include "src/config/prf-yaml-walk.h"
#include "src/config/profiles.h"

namespace tolvane::config {

using prf::Walker;
using yaml::ReadError;
using yaml::ReadResult;
using yaml::ReadStatus;

namespace {
constexpr std::array<std::string_view, 2> kProfilesFields{"current", "items"};
}

ReadResult<IProfiles> IProfiles::deserialize_yaml(Walker& w, std::optional<std::uint32_t> node,
                                                  std::string_view path) {
  IProfiles out;
  auto map = PRF_TRY(w.record(node, "struct IProfiles", path));
  if (!map) return out;
  std::vector<bool> seen;
  PRF_TRY(w.fields(*map, kProfilesFields, path, seen,
                   [&](std::size_t f, std::uint32_t v, const std::string& p) -> ReadStatus {
                     if (f == 0)
                       out.current = PRF_TRY(prf::opt_text(w, v, p));
                     else
                       out.items = PRF_TRY(prf::opt_list<PrfItem>(w, v, p));
                     return {};
                   }));
  return out;
}

Result<IProfiles> IProfiles::deserialize_yaml(const yaml::Document& doc) {
  return prf::read_document<IProfiles>(doc);
}

ReadResult<IProfiles> IProfiles::deserialize_yaml(const yaml::Document& doc, yaml::Budget& budget,
                                                  std::optional<std::uint32_t> root) {
  Walker w(doc, budget);
  return deserialize_yaml(w, root, "");
}

Result<IProfiles> IProfiles::deserialize_json(const json::Value& v) {
  auto f = TVN_TRY(prf::json_fields(v, "struct IProfiles", kProfilesFields));
  IProfiles out;
  out.current = TVN_TRY(prf::json_opt_text(f[0]));
  out.items = TVN_TRY(prf::json_opt_list<PrfItem>(f[1]));
  return out;
}

Status IProfiles::serialize_yaml(yaml::Emitter& out) const {
  TVN_TRY(out.begin_mapping());
  TVN_TRY(prf::yaml_text(out, "current", current, true));
  TVN_TRY(out.string("items"));
  if (!items) {
    TVN_TRY(out.null());
  } else {
    TVN_TRY(out.begin_sequence());
    for (const auto& item : *items) TVN_TRY(item.serialize_yaml(out));
    TVN_TRY(out.end_sequence());
  }
  return out.end_mapping();
}

void IProfiles::serialize_json(json::Writer& out) const {
  out.begin_object();
  prf::json_text(out, "current", current, true);
  out.key("items");
  if (!items) {
    out.null();
  } else {
    out.begin_array();
    for (const auto& item : *items) item.serialize_json(out);
    out.end_array();
  }
  out.end_object();
}

Result<std::string> IProfiles::to_yaml() const {
  yaml::Emitter out;
  TVN_TRY(serialize_yaml(out));
  return out.take();
}

std::string IProfiles::to_json() const {
  json::Writer out;
  serialize_json(out);
  return out.take();
}

}  // namespace tolvane::config
