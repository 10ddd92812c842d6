// Error texts and value rules for record decoders that read a json::Value tree.
//
// The texts are fixed because they reach the front end: "invalid type: ", "invalid value: ",
// "invalid length ", "duplicate field `k`", "missing field `k`", "unknown variant `v`, expected one
// of `a`, `b`", each followed by " at line L column C" when the value came from the strict reader.
// Each builder tells the error at the place a streaming reader would have stood when it noticed:
//   invalid_type       a scalar: just after it; a list or object: at its opening bracket
//   invalid_value      just after the value          missing_field      just after the object's `}`
//   invalid_length     just after the list's `]`     duplicate_field    just after the repeated key
//   unknown_variant    just after the string         custom             just after the value
//   trailing_characters  an element past a record's list form, told at its first byte
//
// A typical record decoder:
//   TVN_TRY(expect_object(v, "struct ErrorResponse"));
//   for (const Member& m : v.members()) {
//     if (m.key == "message") {
//       if (seen_message) return std::unexpected(duplicate_field(m));
//       out.message = TVN_TRY(read_string(m.value));
//     }
//   }
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/json/value.h"

namespace tolvane::json {

// Appends " at line L column C" to the message when the position is known.
[[nodiscard]] Error error_at(std::string message, Position pos);

// How a found value is told: "null", "boolean `true`", "integer `-5`", "floating point `30.0`",
// "string \"text\"" (escaped as a debug string), "sequence", "map".
[[nodiscard]] std::string describe(const Value& v);
// The shortest decimal text that reads back as d, never with an exponent, with ".0" when it
// would otherwise look like an integer (how floats are told in error texts).
[[nodiscard]] std::string float_text(double d);
// A text quoted as the error texts quote found strings: quotes and backslashes escaped, control
// characters as \n, \t, \r, \0 or \u{hex}; everything else, non-ASCII text included, as it is.
[[nodiscard]] std::string debug_quote(std::string_view s);

// The fixed texts themselves, for readers that tell a found value in their own way.
[[nodiscard]] std::string invalid_type_text(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_value_text(std::string_view found, std::string_view expected);
[[nodiscard]] std::string duplicate_field_text(std::string_view key);

[[nodiscard]] Error invalid_type(const Value& found, std::string_view expected);
[[nodiscard]] Error invalid_value(const Value& found, std::string_view expected);
[[nodiscard]] Error invalid_length(const Value& list, std::size_t length, std::string_view expected);
[[nodiscard]] Error duplicate_field(const Member& member);
[[nodiscard]] Error missing_field(const Value& object, std::string_view field);
[[nodiscard]] Error unknown_variant(const Value& found, std::span<const std::string_view> variants);
[[nodiscard]] Error custom(const Value& at, std::string message);
[[nodiscard]] Error trailing_characters(const Value& extra);

// --- value rules ---

// Refuses anything but an object (or a list) with invalid_type(v, expected).
[[nodiscard]] Status expect_object(const Value& v, std::string_view expected);
[[nodiscard]] Status expect_array(const Value& v, std::string_view expected = "a sequence");

[[nodiscard]] Result<bool> read_bool(const Value& v);               // "a boolean"
[[nodiscard]] Result<std::string> read_string(const Value& v);      // "a string"
[[nodiscard]] Result<std::vector<std::string>> read_string_list(const Value& v);  // "a sequence"

// The name an integer type has in error texts: "u8" ... "u64", "i8" ... "i64".
template <std::integral T>
constexpr std::string_view int_name() {
  constexpr bool s = std::numeric_limits<T>::is_signed;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// An integer of type T: only integer numbers are read (30.0 is refused as invalid type); an integer
// outside T's range is an invalid value. `expected` names the type in errors ("usize" for sizes).
template <std::integral T>
[[nodiscard]] Result<T> read_int(const Value& v, std::string_view expected = int_name<T>()) {
  using L = std::numeric_limits<T>;
  if (v.kind() == Kind::Unsigned) {
    std::uint64_t n = v.as_unsigned();
    if (n <= static_cast<std::uint64_t>(L::max())) return static_cast<T>(n);
    return std::unexpected(invalid_value(v, expected));
  }
  if (v.kind() == Kind::Signed) {
    std::int64_t n = v.as_signed();
    if constexpr (L::is_signed) {
      if (n >= static_cast<std::int64_t>(L::min())) return static_cast<T>(n);
    }
    return std::unexpected(invalid_value(v, expected));
  }
  return std::unexpected(invalid_type(v, expected));
}
[[nodiscard]] inline Result<std::size_t> read_usize(const Value& v) {
  return read_int<std::size_t>(v, "usize");
}

// The index of the variant that the string names; a string naming none is unknown_variant, any
// other kind invalid_type(v, expected).
[[nodiscard]] Result<std::size_t> read_variant(const Value& v, std::span<const std::string_view> variants,
                                               std::string_view expected);

// null gives nullopt; anything else goes to `read`.
template <class F>
[[nodiscard]] auto read_optional(const Value& v, F&& read)
    -> Result<std::optional<typename std::invoke_result_t<F, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Value&>::value_type;
  if (v.is_null()) return std::optional<T>();
  auto r = read(v);
  if (!r) return std::unexpected(std::move(r).error());
  return std::optional<T>(std::move(*r));
}

}  // namespace tolvane::json
