// The YAML and JSON forms of the profile list record.

#include "src/config/prf-codec.h"
#include "src/config/prf-yaml-read.h"
#include "src/config/prf-yaml-walk.h"
#include "src/config/profiles.h"

namespace tolvane::config {

using prf::Walker;
using yaml::ReadError;
using yaml::ReadResult;
using yaml::ReadStatus;

template <>
struct prf::Form<IProfiles> {
  static constexpr std::string_view name = "struct IProfiles";
  using NullWhenAbsent = config::detail::MemberSet<&IProfiles::current, &IProfiles::items>;
};
static_assert(config::detail::kListsEveryMember<IProfiles>);

// The other YAML overload with a budget ends here. `path` is handed to the reader along with the
// node, so a caller reading a nested node passes its own path.
ReadResult<IProfiles> IProfiles::deserialize_yaml(Walker& w, std::optional<std::uint32_t> node,
                                                  std::string_view path) {
  return prf::read_yaml<IProfiles>(w, node, path);
}

Result<IProfiles> IProfiles::deserialize_yaml(const yaml::Document& doc) {
  return prf::read_document<IProfiles>(doc);
}

// Builds a walker over the caller's document and budget and starts it at `root` with an empty
// path. The walker is a local, so it is gone once the result is returned.
ReadResult<IProfiles> IProfiles::deserialize_yaml(const yaml::Document& doc, yaml::Budget& budget,
                                                  std::optional<std::uint32_t> root) {
  Walker w(doc, budget);
  return deserialize_yaml(w, root, "");
}

Result<IProfiles> IProfiles::deserialize_json(const json::Value& v) { return prf::read_json<IProfiles>(v); }

Status IProfiles::serialize_yaml(yaml::Emitter& out) const { return prf::write_yaml(out, *this); }

void IProfiles::serialize_json(json::Writer& out) const { prf::write_json(out, *this); }

// A failed write returns its error before the text is taken, so a half-written document is never
// handed out.
Result<std::string> IProfiles::to_yaml() const {
  yaml::Emitter out;
  TVN_TRY(serialize_yaml(out));
  return out.take();
}

// Writing JSON reports no status, which is why this returns a plain string where to_yaml returns a
// Result.
std::string IProfiles::to_json() const {
  json::Writer out;
  serialize_json(out);
  return out.take();
}

}  // namespace tolvane::config
