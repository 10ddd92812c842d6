/*
 * Binds the five profile records to the shared YAML and JSON codecs. Each `Form` specialization
 * gives the codec templates what the struct alone can't tell, the static assertions tie the
 * described member lists to the real structs at compile time, and the member functions forward to
 * the templates with the record as type argument. A change to a record's written form therefore
 * belongs in its `Form` or its described list, not in the forwarding functions.
 */
#include "src/config/prfitem.h"

#include "src/config/prf-codec.h"
#include "src/config/prf-yaml-read.h"
#include "src/config/prf-yaml-walk.h"

namespace tolvane::config {

using prf::Walker;
using yaml::ReadError;
using yaml::ReadResult;
using yaml::ReadStatus;

// How each record is spelled: its name in errors and the absent members written as null.

namespace prf {

using config::detail::MemberSet;

template <>
struct Form<PrfSelected> {
  static constexpr std::string_view name = "struct PrfSelected";
  using NullWhenAbsent = MemberSet<&PrfSelected::name, &PrfSelected::now>;
};
// The set is empty because the four figures are plain integers and can't be absent.
template <>
struct Form<PrfExtra> {
  static constexpr std::string_view name = "struct PrfExtra";
  using NullWhenAbsent = MemberSet<>;
};
// The five companion uids are written as null when absent; the other seven options are left out.
template <>
struct Form<PrfOption> {
  static constexpr std::string_view name = "struct PrfOption";
  using NullWhenAbsent = MemberSet<&PrfOption::merge, &PrfOption::script, &PrfOption::rules, &PrfOption::proxies,
                                   &PrfOption::groups>;
};
// Of the twelve coded members, the seven not named here, such as `desc` and `home`, are left out
// when absent.
template <>
struct Form<PrfItem> {
  static constexpr std::string_view name = "struct PrfItem";
  using NullWhenAbsent =
      MemberSet<&PrfItem::uid, &PrfItem::type, &PrfItem::name, &PrfItem::file, &PrfItem::updated>;
};
template <>
struct Form<SeqMap> {
  static constexpr std::string_view name = "struct SeqMap";
  using NullWhenAbsent = MemberSet<>;
  // `delete` is a C++ keyword, so the member carries an underscore that the file's key doesn't
  // have; "prepend" and "append" pass unchanged.
  static constexpr std::string_view key(std::string_view member) { return member == "delete_" ? "delete" : member; }
};

}  // namespace prf

using config::detail::kListsEveryMember;
// A member added to a struct but not to its BOOST_DESCRIBE_STRUCT line stops the build here,
// instead of being silently passed over by the codecs.
static_assert(kListsEveryMember<PrfSelected> && kListsEveryMember<PrfExtra> && kListsEveryMember<PrfOption> &&
              kListsEveryMember<SeqMap>);
// Boost.PFR counts all 13 fields and the described list has 12, so 13 == 12 + 1 holds. A new field
// must also be described, or the count becomes 14 and the build stops.
static_assert(boost::pfr::tuple_size_v<PrfItem> == config::detail::kMemberCount<PrfItem> + 1, "all but file_data");

// The index is optional so that one signature serves a list element, a nested record and the root
// of a document without content, which comes as nullopt.
ReadResult<PrfSelected> PrfSelected::deserialize_yaml(Walker& w, std::optional<std::uint32_t> node,
                                                      std::string_view path) {
  return prf::read_yaml<PrfSelected>(w, node, path);
}
Result<PrfSelected> PrfSelected::deserialize_json(const json::Value& v) { return prf::read_json<PrfSelected>(v); }
Status PrfSelected::serialize_yaml(yaml::Emitter& out) const { return prf::write_yaml(out, *this); }
void PrfSelected::serialize_json(json::Writer& out) const { prf::write_json(out, *this); }

ReadResult<PrfExtra> PrfExtra::deserialize_yaml(Walker& w, std::optional<std::uint32_t> node, std::string_view path) {
  return prf::read_yaml<PrfExtra>(w, node, path);
}
Result<PrfExtra> PrfExtra::deserialize_json(const json::Value& v) { return prf::read_json<PrfExtra>(v); }
Status PrfExtra::serialize_yaml(yaml::Emitter& out) const { return prf::write_yaml(out, *this); }
void PrfExtra::serialize_json(json::Writer& out) const { prf::write_json(out, *this); }

ReadResult<PrfOption> PrfOption::deserialize_yaml(Walker& w, std::optional<std::uint32_t> node,
                                                  std::string_view path) {
  return prf::read_yaml<PrfOption>(w, node, path);
}
Result<PrfOption> PrfOption::deserialize_json(const json::Value& v) { return prf::read_json<PrfOption>(v); }
Status PrfOption::serialize_yaml(yaml::Emitter& out) const { return prf::write_yaml(out, *this); }
void PrfOption::serialize_json(json::Writer& out) const { prf::write_json(out, *this); }

ReadResult<PrfItem> PrfItem::deserialize_yaml(Walker& w, std::optional<std::uint32_t> node, std::string_view path) {
  return prf::read_yaml<PrfItem>(w, node, path);
}
Result<PrfItem> PrfItem::deserialize_json(const json::Value& v) { return prf::read_json<PrfItem>(v); }
Status PrfItem::serialize_yaml(yaml::Emitter& out) const { return prf::write_yaml(out, *this); }
void PrfItem::serialize_json(json::Writer& out) const { prf::write_json(out, *this); }

ReadResult<SeqMap> SeqMap::deserialize_yaml(Walker& w, std::optional<std::uint32_t> node, std::string_view path) {
  return prf::read_yaml<SeqMap>(w, node, path);
}

// The walker lives only for this call and keeps references to the caller's document and budget, so
// aliases and nesting count against the caller's limits. The empty path makes errors name
// top-level keys bare, as in "prepend[0]".
ReadResult<SeqMap> SeqMap::deserialize_yaml(const yaml::Document& doc, yaml::Budget& budget,
                                            std::optional<std::uint32_t> root) {
  Walker w(doc, budget);
  return deserialize_yaml(w, root, "");
}

// `read_document` makes its own budget and calls the overload that takes a walker, so this one
// doesn't call itself.
Result<SeqMap> SeqMap::deserialize_yaml(const yaml::Document& doc) { return prf::read_document<SeqMap>(doc); }

}  // namespace tolvane::config
