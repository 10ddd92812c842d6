// The profile records' codecs, one reader and one writer per format over the members Boost.Describe
// lists beside each record (prfitem.h, profiles.h).
//
// A record says how it is spelled with a `prf::Form<R>` specialisation: the name its errors use
// ("struct PrfOption"), the absent optionals it writes as null (`NullWhenAbsent`; the others are left
// out) and, where a key is no member name, `key(member)`. Keys are the member names; a member's type
// picks its rule in every form:
//   optional text, flag, count, map of texts   absent on the optional rule, else the value
//   optional list of records, optional record  the record's own rules
//   count (not optional)                       required: "missing field `k`" when not given
//   lists of nodes and of texts (SeqMap)       required; an empty plain value is the empty list
// Read from YAML by walking the document's events (prf-yaml-walk.h), from JSON from a parsed tree (an
// object by key, the last of a repeated key; an array by position); written in declaration order.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/mp11/algorithm.hpp>

#include "libs/base/error.h"
#include "libs/json/decode.h"
#include "libs/json/value.h"
#include "libs/json/writer.h"
#include "libs/yaml/yaml.h"
#include "src/config/described.h"
#include "src/config/prf-yaml-read.h"
#include "src/config/prf-yaml-walk.h"

namespace tolvane::config::prf {

template <class R>
struct Form;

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

namespace detail {

using config::detail::IsOptional;
using config::detail::MemberType;
using config::detail::Members;

template <class R>
concept HasRenames = requires(std::string_view m) {
  { Form<R>::key(m) } -> std::convertible_to<std::string_view>;
};

// The keys of a record, in declaration order.
template <class R>
inline constexpr auto kKeys = [] {
  std::array<std::string_view, config::detail::kMemberCount<R>> keys{};
  std::size_t i = 0;
  boost::mp11::mp_for_each<Members<R>>([&](auto d) {
    if constexpr (HasRenames<R>)
      keys[i++] = Form<R>::key(d.name);
    else
      keys[i++] = d.name;
  });
  return keys;
}();

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {
  using value_type = T;
};

template <class R, class D>
inline constexpr bool kNullWhenAbsent = Form<R>::NullWhenAbsent::template contains<D::pointer>;

// ---- reading YAML ----

template <class M>
ReadResult<M> yaml_member(Walker& w, std::uint32_t v, const std::string& p) {
  if constexpr (std::is_same_v<M, std::uint64_t>) {
    return w.count(v, p);
  } else if constexpr (std::is_same_v<M, std::vector<yaml::Value>>) {
    return seq_nodes(w, v, p);
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    return seq_texts(w, v, p);
  } else {
    using T = typename IsOptional<M>::value_type;
    if constexpr (std::is_same_v<T, std::string>) return opt_text(w, v, p);
    else if constexpr (std::is_same_v<T, bool>) return opt_flag(w, v, p);
    else if constexpr (std::is_same_v<T, std::uint64_t>) return opt_count(w, v, p);
    else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) return opt_text_map(w, v, p);
    else if constexpr (IsList<T>::value) return opt_list<typename IsList<T>::value_type>(w, v, p);
    else return opt_record<T>(w, v, p);
  }
}

// ---- reading JSON ----

template <class M>
Result<M> json_member(const json::Value& whole, const json::Value* v, std::string_view key) {
  if constexpr (std::is_same_v<M, std::uint64_t>) {
    if (!v) return std::unexpected(json::missing_field(whole, key));
    return json::read_int<std::uint64_t>(*v);
  } else {
    using T = typename IsOptional<M>::value_type;
    if constexpr (std::is_same_v<T, std::string>) {
      return json_opt_text(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      return json_opt_flag(v);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      return json_opt_count(v);
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
      return json_opt_text_map(v);
    } else if constexpr (IsList<T>::value) {
      if (!v || v->is_null()) return M();
      TVN_TRY(json::expect_array(*v));
      T out;
      for (const json::Value& e : v->items()) out.push_back(TVN_TRY(IsList<T>::value_type::deserialize_json(e)));
      return M(std::move(out));
    } else {
      if (!v || v->is_null()) return M();
      return M(TVN_TRY(T::deserialize_json(*v)));
    }
  }
}

// ---- writing ----

template <class T>
Status yaml_value(yaml::Emitter& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return out.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return out.boolean(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return out.unsigned_integer(v);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    TVN_TRY(out.begin_mapping());
    for (const auto& [k, text] : v) {
      TVN_TRY(out.string(k));
      TVN_TRY(out.string(text));
    }
    return out.end_mapping();
  } else if constexpr (IsList<T>::value) {
    TVN_TRY(out.begin_sequence());
    for (const auto& item : v) TVN_TRY(item.serialize_yaml(out));
    return out.end_sequence();
  } else {
    return v.serialize_yaml(out);
  }
}

template <class T>
void json_value(json::Writer& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    out.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.boolean(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    out.number(v);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    out.begin_object();
    for (const auto& [k, text] : v) out.key(k).string(text);
    out.end_object();
  } else if constexpr (IsList<T>::value) {
    out.begin_array();
    for (const auto& item : v) item.serialize_json(out);
    out.end_array();
  } else {
    v.serialize_json(out);
  }
}

// One member's key and value; nothing for an absent optional that the record's form leaves out.
template <class R, class D>
Status yaml_entry(yaml::Emitter& out, std::string_view key, const MemberType<D>& m) {
  if constexpr (IsOptional<MemberType<D>>::value) {
    if (!m) {
      if constexpr (!kNullWhenAbsent<R, D>) return {};
      TVN_TRY(out.string(key));
      return out.null();
    }
    TVN_TRY(out.string(key));
    return yaml_value(out, *m);
  } else {
    TVN_TRY(out.string(key));
    return yaml_value(out, m);
  }
}

}  // namespace detail

// A record at a YAML node (nullopt for a document without content): its mapping, or the empty
// record for an empty plain value; required members not given fail after the given ones are read.
template <class R>
ReadResult<R> read_yaml(Walker& w, std::optional<std::uint32_t> node, std::string_view path) {
  using detail::Members;
  constexpr auto& keys = detail::kKeys<R>;
  R out;
  auto map = PRF_TRY(w.record(node, Form<R>::name, path));
  std::vector<bool> seen;
  if (map)
    PRF_TRY(w.fields(*map, keys, path, seen, [&](std::size_t f, std::uint32_t v, const std::string& p) -> ReadStatus {
      return boost::mp11::mp_with_index<detail::kKeys<R>.size()>(f, [&](auto index) -> ReadStatus {
        using D = boost::mp11::mp_at_c<Members<R>, decltype(index)::value>;
        out.*D::pointer = PRF_TRY(detail::yaml_member<detail::MemberType<D>>(w, v, p));
        return {};
      });
    }));
  ReadStatus required;
  std::size_t i = 0;
  boost::mp11::mp_for_each<Members<R>>([&](auto d) {
    const std::size_t f = i++;
    if constexpr (!detail::IsOptional<detail::MemberType<decltype(d)>>::value)
      if (required && (f >= seen.size() || !seen[f])) required = std::unexpected(w.missing_field(map, keys[f], path));
  });
  if (!required) return std::unexpected(std::move(required).error());
  return out;
}

// A record from a parsed JSON value: an object by key, an array by position.
template <class R>
Result<R> read_json(const json::Value& v) {
  constexpr auto& keys = detail::kKeys<R>;
  auto given = TVN_TRY(json_fields(v, Form<R>::name, keys));
  R out;
  Status read;
  std::size_t i = 0;
  boost::mp11::mp_for_each<detail::Members<R>>([&](auto d) {
    using D = decltype(d);
    const std::size_t f = i++;
    if (!read) return;
    auto value = detail::json_member<detail::MemberType<D>>(v, given[f], keys[f]);
    if (!value)
      read = std::unexpected(std::move(value).error());
    else
      out.*D::pointer = std::move(*value);
  });
  if (!read) return std::unexpected(std::move(read).error());
  return out;
}

// The YAML mapping of a record: members in declaration order, absent ones as the form says.
template <class R>
Status write_yaml(yaml::Emitter& out, const R& r) {
  constexpr auto& keys = detail::kKeys<R>;
  TVN_TRY(out.begin_mapping());
  Status written;
  std::size_t i = 0;
  boost::mp11::mp_for_each<detail::Members<R>>([&](auto d) {
    using D = decltype(d);
    const std::string_view key = keys[i++];
    if (!written) return;
    written = detail::yaml_entry<R, D>(out, key, r.*D::pointer);
  });
  if (!written) return written;
  return out.end_mapping();
}

// The compact JSON object of a record, in the same order and with the same absent members.
template <class R>
void write_json(json::Writer& out, const R& r) {
  constexpr auto& keys = detail::kKeys<R>;
  out.begin_object();
  std::size_t i = 0;
  boost::mp11::mp_for_each<detail::Members<R>>([&](auto d) {
    using D = decltype(d);
    const std::string_view key = keys[i++];
    const auto& m = r.*D::pointer;
    if constexpr (detail::IsOptional<detail::MemberType<D>>::value) {
      if (!m) {
        if constexpr (detail::kNullWhenAbsent<R, D>) out.key(key).null();
        return;
      }
      out.key(key);
      detail::json_value(out, *m);
    } else {
      out.key(key);
      detail::json_value(out, m);
    }
  });
  out.end_object();
}

}  // namespace tolvane::config::prf
