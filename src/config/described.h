// What the configuration records' codecs ask of a record's member list, which Boost.Describe keeps
// beside each struct: the members in declaration order (a base's first), their count, a check that
// the list names every member, and sets of members named by pointer for the few whose coded form
// differs from their type's.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>

#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/pfr/core.hpp>

namespace tolvane::config::detail {

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;
template <class T>
inline constexpr std::size_t kMemberCount = boost::mp11::mp_size<Members<T>>::value;

// Whether a struct without bases lists every member it has: one added to the struct and not to its
// BOOST_DESCRIBE_STRUCT fails the assertion that asks this.
template <class T>
inline constexpr bool kListsEveryMember = boost::pfr::tuple_size_v<T> == kMemberCount<T>;

// Whether two member pointers name the same member.
template <auto P, auto Q>
consteval bool same_member() {
  if constexpr (std::is_same_v<decltype(P), decltype(Q)>)
    return P == Q;
  else
    return false;
}
template <auto... Listed>
struct MemberSet {
  template <auto P>
  static constexpr bool contains = (same_member<P, Listed>() || ...);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using value_type = T;
};

// The type of the member a descriptor names.
template <class P>
struct PointeeOf;
template <class T, class C>
struct PointeeOf<T C::*> {
  using type = T;
};
template <class D>
using MemberType = typename PointeeOf<std::remove_cv_t<decltype(D::pointer)>>::type;

}  // namespace tolvane::config::detail
