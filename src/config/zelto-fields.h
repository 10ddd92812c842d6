// The settings members for the codecs, from the one list Boost.Describe keeps beside the structs in
// zelto.h: each member's key is its name, its kind follows from its type, and the few members whose
// written or read form differs from their type's are named here by pointer. Private to src/config.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

#include <boost/mp11/algorithm.hpp>

#include "src/config/described.h"
#include "src/config/zelto.h"

namespace tolvane::config::detail {

// Keys left out of both written forms while they hold nothing (an absent optional, an empty map).
using LeftOutWhenEmpty =
    MemberSet<&IZelto::enable_group_icon, &IZelto::common_tray_icon, &IZelto::menu_icon, &IZelto::menu_order,
              &IZelto::proxy_group_tools_position, &IZelto::notice_position, &IZelto::profile_dns_settings,
              &IZelto::clash_core, &IZelto::hotkeys, &IZelto::webdav_url, &IZelto::webdav_username,
              &IZelto::webdav_password, &IZelto::tray_proxy_groups_display_mode>;
// Texts that pass through the encryption hooks.
using Enciphered = MemberSet<&IZelto::webdav_url, &IZelto::webdav_username, &IZelto::webdav_password>;
// A count whose errors name the platform's size type ("usize") rather than "u64".
using SizeCount = MemberSet<&IZelto::app_log_max_count>;

// The kind of a settings member, from its type and the sets above.
template <class D>
consteval ZeltoKind kind_of() {
  using M = MemberType<D>;
  if constexpr (Enciphered::contains<D::pointer>) {
    static_assert(std::is_same_v<M, OptText>);
    return ZeltoKind::Webdav;
  } else if constexpr (SizeCount::contains<D::pointer>) {
    static_assert(std::is_same_v<M, std::optional<std::uint64_t>>);
    return ZeltoKind::Size;
  } else if constexpr (std::is_same_v<M, std::map<std::string, ProfileDnsSettings>>) {
    return ZeltoKind::DnsMap;
  } else {
    static_assert(IsOptional<M>::value, "every settings member but the DNS map is optional");
    using V = typename IsOptional<M>::value_type;
    if constexpr (std::is_same_v<V, std::string>) return ZeltoKind::Text;
    else if constexpr (std::is_same_v<V, bool>) return ZeltoKind::Bool;
    else if constexpr (std::is_same_v<V, std::uint64_t>) return ZeltoKind::U64;
    else if constexpr (std::is_same_v<V, std::uint16_t>) return ZeltoKind::U16;
    else if constexpr (std::is_same_v<V, std::uint8_t>) return ZeltoKind::U8;
    else if constexpr (std::is_same_v<V, std::int16_t>) return ZeltoKind::I16;
    else if constexpr (std::is_same_v<V, std::int32_t>) return ZeltoKind::I32;
    else if constexpr (std::is_same_v<V, std::vector<std::string>>) return ZeltoKind::TextList;
    else if constexpr (std::is_same_v<V, IZeltoTheme>) return ZeltoKind::Theme;
    else if constexpr (std::is_same_v<V, std::vector<IZeltoTestItem>>) return ZeltoKind::TestList;
    else if constexpr (std::is_same_v<V, nlohmann::json>) return ZeltoKind::Json;
    else static_assert(sizeof(V) == 0, "a settings member of a type the codecs do not know");
  }
}

template <ZeltoKind K>
using KindTag = std::integral_constant<ZeltoKind, K>;

// Calls f(KindTag<kind>{}, member) for member i of the record (const or not).
template <class Rec, class F>
decltype(auto) visit_field(Rec& z, std::size_t i, F&& f) {
  return boost::mp11::mp_with_index<IZelto::kFieldCount>(i, [&](auto index) -> decltype(auto) {
    using D = boost::mp11::mp_at_c<Members<IZelto>, decltype(index)::value>;
    return f(KindTag<kind_of<D>()>{}, z.*D::pointer);
  });
}

// The keys of a record of optional texts (the theme, a test item), in declaration order.
template <class Rec>
inline constexpr auto kTextRecordKeys = [] {
  std::array<std::string_view, kMemberCount<Rec>> keys{};
  std::size_t i = 0;
  boost::mp11::mp_for_each<Members<Rec>>([&](auto d) { keys[i++] = d.name; });
  return keys;
}();

// Member i of such a record.
template <class Rec>
auto& text_member(Rec& r, std::size_t i) {
  using Plain = std::remove_const_t<Rec>;
  return boost::mp11::mp_with_index<kMemberCount<Plain>>(i, [&](auto index) -> auto& {
    return r.*boost::mp11::mp_at_c<Members<Plain>, decltype(index)::value>::pointer;
  });
}

// Every member of each part is in its list.
static_assert(kListsEveryMember<IZeltoInterface> && kListsEveryMember<IZeltoSystem> &&
              kListsEveryMember<IZeltoFeatures> && kListsEveryMember<IZeltoTheme> &&
              kListsEveryMember<IZeltoTestItem>);
static_assert(kMemberCount<IZelto> == IZelto::kFieldCount);

// Whether a field that is left out when it holds nothing is left out: an absent optional, an
// empty map.
bool holds_nothing(const auto& member) {
  if constexpr (requires { member.has_value(); }) {
    return !member.has_value();
  } else {
    return member.empty();
  }
}

}  // namespace tolvane::config::detail
