// How plain YAML scalars resolve to values (the YAML 1.2 core schema as this project reads it) and
// which texts must be quoted so that they read back as texts.
//
// Readers of typed records and the value model share these rules, so "0123" is a text everywhere,
// "0x1F" is 31 everywhere, and the emitter quotes exactly the texts that would otherwise change kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane::yaml {

// Presentation of a scalar: as reported by the parser for parsed scalars, as requested for emitted
// ones. Any lets the emitter choose by the text rule (see emitter.h).
enum class ScalarStyle : std::uint8_t {
  Any,           // emitter's choice
  Plain,         // unquoted
  SingleQuoted,  // 'text'
  DoubleQuoted,  // "text" with escapes
  Literal,       // | block, line breaks kept
  Folded,        // > block (read only; the emitter writes these as literal blocks)
};

// The standard tags as libyaml expands them (the short forms are "!!null", "!!bool", ...).
inline constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
inline constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
inline constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
inline constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
inline constexpr std::string_view kTagSeq = "tag:yaml.org,2002:seq";
inline constexpr std::string_view kTagMap = "tag:yaml.org,2002:map";

// "~", "null", "Null", "NULL" (not the empty text: callers decide on empty plain scalars).
[[nodiscard]] bool is_null_text(std::string_view text);
// "true"/"True"/"TRUE" and "false"/"False"/"FALSE".
[[nodiscard]] std::optional<bool> parse_bool(std::string_view text);

// Integer syntax: optional sign (a minus only for the signed form), then decimal digits, or "0x",
// "0o", "0b" with digits of that base (lower-case prefixes). Decimal text of two or more digits that
// begins with 0 is not a number. No underscores, no exponent.
struct ParsedInt {
  bool negative = false;
  std::uint64_t magnitude = 0;  // |value|
};
enum class IntSyntax : std::uint8_t { NotInteger, Fits, TooLarge };
// Reads the integer syntax; TooLarge means the syntax holds but the magnitude passes 64 bits.
[[nodiscard]] IntSyntax parse_int(std::string_view text, ParsedInt& out);
// The plain-number forms of floats: decimal fractions and exponents (finite only), ".inf" with an
// optional sign and ".nan", each also with a capital first letter or all capitals.
[[nodiscard]] std::optional<double> parse_float(std::string_view text);
// A run of digits with a leading zero (after an optional sign), such as "0123": a text, not a number.
[[nodiscard]] bool digits_but_not_number(std::string_view text);

// What an untagged plain scalar reads as.
enum class PlainKind : std::uint8_t { Null, Bool, Int, Float, String };
[[nodiscard]] PlainKind classify_plain(std::string_view text);

// True when a text written plain would read back as something other than the same text (the empty
// text, null and boolean forms, integers of any size, floats, leading-zero digit runs). The emitter
// single-quotes such texts.
[[nodiscard]] bool looks_like_non_string(std::string_view text);

}  // namespace tolvane::yaml
