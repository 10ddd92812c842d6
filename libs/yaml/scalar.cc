/*
 * Decides from its bytes alone what an unquoted scalar reads as. classify_plain settles what it
 * can by the first byte, then asks the null, boolean, integer and float readers in turn, and the
 * first match wins. looks_like_non_string adds leading-zero digit runs to that answer, because
 * they read as texts here and still get quotes. The functions share no state, so they can be
 * called in any order.
 */
#include "libs/yaml/scalar.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace tolvane::yaml {

bool is_null_text(std::string_view t) { return t == "~" || t == "null" || t == "Null" || t == "NULL"; }

std::optional<bool> parse_bool(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

bool digits_but_not_number(std::string_view t) {
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t.size() <= 1 || t[0] != '0') return false;
  for (char c : t.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Past the largest base in use (16), so parse_digits turns the character down.
  return 99;
}

IntSyntax parse_digits(std::string_view t, unsigned base, std::uint64_t& out) {
  if (t.empty()) return IntSyntax::NotInteger;
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : t) {
    int d = digit_value(c);
    if (d >= static_cast<int>(base)) return IntSyntax::NotInteger;
    if (!overflow) {
      // Tested before multiplying, as v * base + d could wrap. In base 10 with v =
      // 1844674407370955161, a final 5 still fits and gives UINT64_MAX, while a 6 lowers the bound
      // to 1844674407370955160 and sets overflow. The loop runs on after that, since a later bad
      // character must still give NotInteger.
      if (v > (UINT64_MAX - static_cast<unsigned>(d)) / base) overflow = true;
      else v = v * base + static_cast<unsigned>(d);
    }
  }
  // For TooLarge this is just the part read before the overflow, not the number's magnitude.
  out = v;
  return overflow ? IntSyntax::TooLarge : IntSyntax::Fits;
}

}  // namespace

IntSyntax parse_int(std::string_view t, ParsedInt& out) {
  out = {};
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    out.negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
    unsigned base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
    return parse_digits(t.substr(2), base, out.magnitude);
  }
  if (t.size() > 1 && t[0] == '0') return IntSyntax::NotInteger;  // leading zero: text
  return parse_digits(t, 10, out.magnitude);
}

std::optional<double> parse_float(std::string_view t) {
  std::string_view unsigned_part = t;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    unsigned_part = t.substr(1);
  }
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF")
    return neg ? -HUGE_VAL : HUGE_VAL;
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::nan("");
  if (digits_but_not_number(t)) return std::nullopt;
  // Decimal syntax only: digits, at most one point, an optional exponent with its own sign.
  std::string_view s = unsigned_part;
  std::size_t i = 0, n = s.size();
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // strtod needs a terminating NUL, which a string_view does not promise. The grammar check has
  // already passed, so strtod's wider syntax (hex, "inf") never gets here.
  std::string copy(t);
  double v = std::strtod(copy.c_str(), nullptr);
  // "1e400" has float syntax but becomes infinite, so it stays a text.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

PlainKind classify_plain(std::string_view t) {
  if (t.empty()) return PlainKind::Null;
  // Every non-text form starts with one of these; most texts are told apart by their first byte.
  switch (t[0]) {
    case '~': case 'n': case 'N': case 't': case 'T': case 'f': case 'F': case '+': case '-': case '.':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      break;
    default:
      return PlainKind::String;
  }
  if (is_null_text(t)) return PlainKind::Null;
  if (parse_bool(t)) return PlainKind::Bool;
  ParsedInt pi;
  // Integers go before floats because parse_float would accept "80" as well. TooLarge still counts
  // as an integer.
  if (parse_int(t, pi) != IntSyntax::NotInteger) return PlainKind::Int;
  if (parse_float(t)) return PlainKind::Float;
  return PlainKind::String;
}

bool looks_like_non_string(std::string_view t) {
  return classify_plain(t) != PlainKind::String || digits_but_not_number(t);
}

}  // namespace tolvane::yaml
