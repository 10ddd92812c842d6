// The argument records of page commands, decoded from a call's JSON object by one generic reader.
//
// A command's arguments are a struct whose members Boost.Describe lists (`BOOST_DESCRIBE_STRUCT(
// ListenArgs, (), (event))`); each member is read from the camelCase form of its name ("event_id" is
// "eventId"). A member's type says what it takes and how a refusal names it: text "a string" (required),
// `std::optional<T>` (a missing key or null is absent), bool "a boolean", a list of texts "a list of
// strings", `Json` (any value, null when missing); other types give `static constexpr std::string_view
// kExpected` and `static std::optional<T> from_json(const Json&)`. Every refusal has one form: "invalid
// args `eventId` for command `unlisten`: expected a listener id". Arguments that are no object read as
// an empty one. A record that is `Json` itself takes the whole arguments as they came.
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>
#include <fmt/format.h>

#include "libs/json/record.h"
#include "platform/shell/commands.h"

namespace tolvane::platform::shell {

// How one member's type reads a value; nullopt refuses it. `value` is nullptr for a missing key.
template <class T>
struct ArgRule;

template <>
struct ArgRule<std::string> {
  static constexpr std::string_view kExpected = "a string";
  static std::optional<std::string> read(const Json* v) {
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  }
};
template <>
struct ArgRule<bool> {
  static constexpr std::string_view kExpected = "a boolean";
  static std::optional<bool> read(const Json* v) {
    if (v && v->is_boolean()) return v->get<bool>();
    return std::nullopt;
  }
};
template <>
struct ArgRule<std::vector<std::string>> {
  static constexpr std::string_view kExpected = "a list of strings";
  static std::optional<std::vector<std::string>> read(const Json* v) {
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *v) {
      if (!item.is_string()) return std::nullopt;
      out.push_back(item.get<std::string>());
    }
    return out;
  }
};
template <>
struct ArgRule<Json> {
  static constexpr std::string_view kExpected = "any value";
  static std::optional<Json> read(const Json* v) { return v ? *v : Json(); }
};
template <class T>
struct ArgRule<std::optional<T>> {
  static constexpr std::string_view kExpected = ArgRule<T>::kExpected;
  static std::optional<std::optional<T>> read(const Json* v) {
    std::optional<std::optional<T>> out(std::in_place);
    if (!v || v->is_null()) return out;
    auto inner = ArgRule<T>::read(v);
    if (!inner) return std::nullopt;
    out->emplace(std::move(*inner));
    return out;
  }
};
// A type of its own that knows its JSON form.
template <class T>
  requires requires(const Json& j) {
    { T::from_json(j) } -> std::same_as<std::optional<T>>;
    { T::kExpected } -> std::convertible_to<std::string_view>;
  }
struct ArgRule<T> {
  static constexpr std::string_view kExpected = T::kExpected;
  static std::optional<T> read(const Json* v) { return T::from_json(v ? *v : Json()); }
};

// The refusal every argument reader forms.
[[nodiscard]] inline Json invalid_args(std::string_view key, std::string_view command, std::string_view expected) {
  return Json(fmt::format("invalid args `{}` for command `{}`: expected {}", key, command, expected));
}

// Reads the record `Args` from a call's arguments, members in declaration order; the first member
// refused ends the reading with its refusal.
template <class Args>
[[nodiscard]] std::expected<Args, Json> decode_args(const Json& args, std::string_view command) {
  if constexpr (std::same_as<Args, Json>) {
    return args;
  } else {
    static_assert(boost::describe::has_describe_members<Args>::value, "list the members with BOOST_DESCRIBE_STRUCT");
    Args out{};
    std::optional<Json> refusal;
    boost::mp11::mp_for_each<boost::describe::describe_members<Args, boost::describe::mod_public>>([&](auto d) {
      if (refusal) return;
      using Member = std::remove_cvref_t<decltype(out.*d.pointer)>;
      const std::string key = json::styled_key(d.name, json::KeyStyle::Camel);
      const Json* value = nullptr;
      if (args.is_object())
        if (auto it = args.find(key); it != args.end()) value = &*it;
      auto read = ArgRule<Member>::read(value);
      if (!read)
        refusal = invalid_args(key, command, ArgRule<Member>::kExpected);
      else
        out.*d.pointer = std::move(*read);
    });
    if (refusal) return std::unexpected(std::move(*refusal));
    return out;
  }
}

}  // namespace tolvane::platform::shell
