/*
 * Reads typed results out of a parsed value tree and words the errors for values that do not fit.
 * The readers near the end check a value's kind and either hand over its content or pass it to a
 * builder, which joins a fixed text with a description of what was found. The builder picks a
 * position stored in the tree and error_at appends it. No state is kept between calls.
 */
#include "libs/json/decode.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace tolvane::json {

Error error_at(std::string message, Position pos) {
  if (pos.known()) message += fmt::format(" at line {} column {}", pos.line, pos.column);
  return Error(std::move(message));
}

std::string float_text(double d) {
  // NaN and the infinities leave first, since the steps below would add ".0" to a word without a
  // point.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The longest fixed forms belong to tiny values: a sign, "0." and up to 324 decimals, about 330
  // characters, so the conversion fits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  // The bytes are taken as unsigned: those from 0x80 up, as in UTF-8 text, would be negative in a
  // signed char, fall below 0x20 and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

namespace {
Position told_at_end(const Value& v) { return v.end; }
}  // namespace

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Boolean: return fmt::format("boolean `{}`", v.as_bool());
    case Kind::Unsigned: return fmt::format("integer `{}`", v.as_unsigned());
    case Kind::Signed: return fmt::format("integer `{}`", v.as_signed());
    case Kind::Float: return fmt::format("floating point `{}`", float_text(v.as_float()));
    case Kind::String: return "string " + debug_quote(v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string duplicate_field_text(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

Error invalid_type(const Value& found, std::string_view expected) {
  Position at = found.is_array() || found.is_object() ? found.begin : found.end;
  return error_at(invalid_type_text(describe(found), expected), at);
}

Error invalid_value(const Value& found, std::string_view expected) {
  return error_at(invalid_value_text(describe(found), expected), told_at_end(found));
}

Error invalid_length(const Value& list, std::size_t length, std::string_view expected) {
  return error_at(fmt::format("invalid length {}, expected {}", length, expected), list.end);
}

Error duplicate_field(const Member& member) {
  return error_at(duplicate_field_text(member.key), member.key_pos);
}

Error missing_field(const Value& object, std::string_view field) {
  return error_at(fmt::format("missing field `{}`", field), object.end);
}

Error unknown_variant(const Value& found, std::span<const std::string_view> variants) {
  std::string text = fmt::format("unknown variant `{}`, expected ",
                                 found.is_string() ? found.as_string() : describe(found));
  text += "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i)
    text += fmt::format("{}`{}`", i == 0 ? "" : ", ", variants[i]);
  return error_at(std::move(text), found.end);
}

Error custom(const Value& at, std::string message) { return error_at(std::move(message), at.end); }

Error trailing_characters(const Value& extra) {
  Position at = extra.begin;
  // The stored column counts the bytes before the element, so one is added to land on its first
  // byte: in [1,7] the 7 begins at column 3 and is told at column 4. An unknown position is left
  // alone.
  if (at.known()) ++at.column;
  return error_at("trailing characters", at);
}

Status expect_object(const Value& v, std::string_view expected) {
  if (v.is_object()) return {};
  return std::unexpected(invalid_type(v, expected));
}

Status expect_array(const Value& v, std::string_view expected) {
  if (v.is_array()) return {};
  return std::unexpected(invalid_type(v, expected));
}

Result<bool> read_bool(const Value& v) {
  if (v.is_bool()) return v.as_bool();
  return std::unexpected(invalid_type(v, "a boolean"));
}

Result<std::string> read_string(const Value& v) {
  if (v.is_string()) return v.as_string();
  return std::unexpected(invalid_type(v, "a string"));
}

Result<std::vector<std::string>> read_string_list(const Value& v) {
  TVN_TRY(expect_array(v));
  std::vector<std::string> out;
  out.reserve(v.items().size());
  // The first element that is not a string ends the whole read with its own error, and the strings
  // gathered so far are dropped.
  for (const auto& e : v.items()) out.push_back(TVN_TRY(read_string(e)));
  return out;
}

// The result is an index into variants, so callers depend on the order of that list. Names are
// compared exactly, case included, and the first match wins.
Result<std::size_t> read_variant(const Value& v, std::span<const std::string_view> variants,
                                 std::string_view expected) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, expected));
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == v.as_string()) return i;
  return std::unexpected(unknown_variant(v, variants));
}

}  // namespace tolvane::json
