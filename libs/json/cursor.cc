/*
 * Reads JSON text from front to back in a single pass, without building a tree unless read_value
 * is asked for one. A caller begins an object or array, calls next_key or next_element before each
 * item, reads or skips exactly one value, and ends the container once that call returns false. The
 * readers share pos_, the number of bytes consumed, while depth_ and first_ track the open
 * containers. Failures are thrown as CursorError with a byte offset, and to_error turns that into
 * a line and column; what a reader consumes before failing therefore decides the reported
 * position.
 */
#include "libs/json/cursor.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "libs/json/decode.h"

namespace tolvane::json {

namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes a code point of at most 0x10FFFF that is no surrogate; the escape decoder rules those out
// first. U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t min;
  std::uint32_t cp;
  // C0 and C1 could only start overlong forms and F5 upwards only values past U+10FFFF, so they
  // fall to the last branch with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Checks what the lead byte alone can't tell: E0 80 80 decodes to 0, below the three-byte
  // minimum, ED A0 80 to the surrogate D800, and F4 90 80 80 to 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

// ---- texts ----------------------------------------------------------------------------------

namespace {

std::string unknown_variant_text(std::string_view text, std::initializer_list<std::string_view> accepted) {
  std::string out = fmt::format("unknown variant `{}`, expected ", text);
  if (accepted.size() == 0) return fmt::format("unknown variant `{}`, there are no variants", text);
  if (accepted.size() == 1) return out + fmt::format("`{}`", *accepted.begin());
  if (accepted.size() == 2)
    return out + fmt::format("either `{}` or `{}`", *accepted.begin(), *(accepted.begin() + 1));
  out += "one of ";
  bool first = true;
  for (auto a : accepted) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("`{}`", a);
  }
  return out;
}

}  // namespace

// ---- positions and failures --------------------------------------------------------------------

Error Cursor::to_error(const CursorError& e) const {
  const std::size_t at = std::min(e.offset, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error(fmt::format("{} at line {} column {}", e.message, line, at - line_start));
}

void Cursor::fail(std::string message) { throw CursorError{std::move(message), pos_}; }
void Cursor::fail_at(std::size_t pos, std::string message) {
  pos_ = pos;
  fail(std::move(message));
}
// Reports the byte that was looked at but not consumed, hence one more than pos_, capped at the
// end of the text.
void Cursor::fail_peek(std::string message) {
  throw CursorError{std::move(message), std::min(text_.size(), pos_ + 1)};
}
// Uses the position next_key noted behind the key, so the report stays there although pos_ has
// moved past the colon.
void Cursor::fail_duplicate(std::string_view key) {
  throw CursorError{duplicate_field_text(key), key_end_};
}
void Cursor::fail_unknown_variant(std::string_view text, std::initializer_list<std::string_view> accepted) {
  fail(unknown_variant_text(text, accepted));
}

void Cursor::fail_invalid_type(std::string_view form) {
  // Described first because this moves pos_ past a scalar, and fail reports the new position. A
  // malformed scalar throws its own error from here instead.
  std::string found = describe_next_and_consume();
  fail(invalid_type_text(found, form));
}

std::string Cursor::describe_next_and_consume() {
  const char c = peek();
  // peek gives '\0' at the end and for a NUL byte in the text alike, so the position decides.
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  switch (c) {
    case 'n': ++pos_; expect_ident("ull"); return "null";
    case 't': ++pos_; expect_ident("rue"); return "boolean `true`";
    case 'f': ++pos_; expect_ident("alse"); return "boolean `false`";
    case '"': {
      ++pos_;
      std::string s;
      parse_string_into(s);
      return "string " + debug_quote(s);
    }
    case '[': return "sequence";
    case '{': return "map";
    default:
      if (c == '-' || is_digit(c)) {
        const Number n = parse_number();
        switch (n.kind) {
          case NumberKind::Unsigned: return fmt::format("integer `{}`", n.u);
          case NumberKind::Negative: return fmt::format("integer `{}`", n.i);
          case NumberKind::Float: return "floating point `" + float_text(n.f) + "`";
        }
      }
      fail_peek("expected value");
  }
}

// ---- scanning ----------------------------------------------------------------------------------

void Cursor::skip_blanks() {
  while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
}

char Cursor::peek() {
  skip_blanks();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

void Cursor::finish() {
  skip_blanks();
  if (pos_ < text_.size()) fail_peek("trailing characters");
}

// The caller has consumed the first letter. Each byte is consumed before it is compared, so "nulx"
// fails at offset 4, on the x; whatever follows a complete word is left to the next read.
void Cursor::expect_ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (text_[pos_++] != want) fail("expected ident");
  }
}

bool Cursor::take_null() {
  if (peek() != 'n') return false;
  ++pos_;
  expect_ident("ull");
  return true;
}

// ---- containers --------------------------------------------------------------------------------

void Cursor::enter(std::string_view form, char open) {
  const char c = peek();
  if (c != open || pos_ >= text_.size()) fail_invalid_type(form);
  // Checked before depth_ grows, because depth_ indexes first_; it also bounds the recursion of
  // read_value_inner and skip_value_inner.
  if (depth_ + 1 >= kDepthLimit) fail_peek("recursion limit exceeded");
  ++depth_;
  // Each level has its own flag, so closing an inner container leaves the outer one still knowing
  // that a comma comes next.
  first_[depth_] = true;
  ++pos_;
}

void Cursor::begin_object(std::string_view form) { enter(form, '{'); }
void Cursor::begin_array(std::string_view form) { enter(form, '['); }

// Returns false in front of the closing brace, which end_object consumes. The key is a view of the
// input or of key_scratch_, so it may change as soon as another key is read or a string is
// skipped.
bool Cursor::next_key(std::string_view& key) {
  char c = peek();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  if (first_[depth_]) {
    first_[depth_] = false;
    if (c == '}') return false;
  } else {
    if (c == '}') return false;
    if (c != ',') fail_peek("expected `,` or `}`");
    ++pos_;
    c = peek();
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (c == '}') fail_peek("trailing comma");
  }
  if (c != '"') fail_peek("key must be a string");
  ++pos_;
  key = parse_string_view(key_scratch_);
  c = peek();
  key_end_ = pos_;
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  if (c != ':') fail_peek("expected `:`");
  ++pos_;
  return true;
}

void Cursor::end_object() {
  // next_key has stopped before the closing brace.
  ++pos_;
  --depth_;
}

bool Cursor::next_element() {
  char c = peek();
  if (pos_ >= text_.size()) fail("EOF while parsing a list");
  if (first_[depth_]) {
    first_[depth_] = false;
    // "[,1]" gives true here and leaves the comma for the value reader to refuse.
    return c != ']';
  }
  if (c == ']') return false;
  if (c != ',') fail_peek("expected `,` or `]`");
  ++pos_;
  c = peek();
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  if (c == ']') fail_peek("trailing comma");
  return true;
}

// Steps over the bracket without looking, so it may follow only a next_element that returned
// false.
void Cursor::end_array() {
  ++pos_;
  --depth_;
}

// Ends an array of fixed length: in "[1,2,3]" read as a pair, next_element passes the second
// comma, returns true and the failure points at the 3.
void Cursor::end_positional_array() {
  if (next_element()) fail_peek("trailing characters");
  end_array();
}

// ---- scalars -----------------------------------------------------------------------------------

bool Cursor::read_bool(std::string_view form) {
  const char c = peek();
  if (c == 't') {
    ++pos_;
    expect_ident("rue");
    return true;
  }
  if (c == 'f') {
    ++pos_;
    expect_ident("alse");
    return false;
  }
  fail_invalid_type(form);
}

void Cursor::read_string(std::string& out, std::string_view form) {
  if (peek() != '"' || pos_ >= text_.size()) fail_invalid_type(form);
  ++pos_;
  parse_string_into(out);
}

void Cursor::parse_string_into(std::string& out) {
  out.clear();
  std::string_view v = parse_string_view(out);
  // With escapes the view is of out itself and nothing is left to copy; otherwise it points into
  // the input.
  if (v.data() != out.data()) out.assign(v.data(), v.size());
}

// Starts just past the opening quote and ends just past the closing one. The result points into
// the input, or into scratch if there was an escape, so it lasts only as long as that buffer is
// unchanged.
std::string_view Cursor::parse_string_view(std::string& scratch) {
  const std::size_t start = pos_;
  const char* data = text_.data();
  const std::size_t size = text_.size();
  std::size_t i = pos_;
  // Fast path: no escapes, the text is a view of the input.
  while (true) {
    // Eight bytes at a time while none is a control, a quote, a backslash or past ASCII.
    constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    while (size - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x; };
      // Each term sets a byte's top bit for one cause: past ASCII, below 0x20, a quote, a
      // backslash. A quote is 0x22, so the XOR leaves 0, and 0 - 1 borrows into the top bit. A
      // borrow can also mark the neighbour of a real hit, which does no harm, as the byte loop
      // looks at the flagged word again.
      if ((w | ((w - ones * 0x20) & ~w) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) & high) break;
      i += 8;
    }
    // Handles the last seven bytes or fewer and finds the exact stop within a flagged word.
    while (i < size) {
      const auto c = static_cast<unsigned char>(data[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i;
    }
    if (i >= size) fail_at(size, "EOF while parsing a string");
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '"') {
      pos_ = i + 1;
      return text_.substr(start, i - start);
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(text_, i);
      if (len == 0) fail_at(i + 1, "invalid unicode code point");
      i += len;
      continue;
    }
    if (c < 0x20) fail_at(i + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    break;  // a backslash: decode into the scratch buffer
  }
  scratch.assign(data + start, i - start);
  while (true) {
    if (i >= size) fail_at(size, "EOF while parsing a string");
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '"') {
      pos_ = i + 1;
      return scratch;
    }
    if (c < 0x20) fail_at(i + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(text_, i);
      if (len == 0) fail_at(i + 1, "invalid unicode code point");
      scratch.append(data + i, len);
      i += len;
      continue;
    }
    if (c != '\\') {
      scratch.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    ++i;
    if (i >= size) fail_at(size, "EOF while parsing a string");
    const char e = data[i++];
    switch (e) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case '/': scratch.push_back('/'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u': {
        auto read_hex4 = [&]() -> std::uint32_t {
          std::uint32_t v = 0;
          if (i + 4 > size) fail_at(size, "EOF while parsing a string");
          for (int k = 0; k < 4; ++k) {
            const int h = hex_value(data[i++]);
            if (h < 0) fail_at(i, "invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return v;
        };
        std::uint32_t cp = read_hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at(i, "lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 1 >= size || data[i] != '\\' || data[i + 1] != 'u')
            fail_at(std::min(i + 1, size), "unexpected end of hex escape");
          i += 2;
          const std::uint32_t low = read_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail_at(i, "lone leading surrogate in hex escape");
          // For D83D DE00, 0x3D << 10 is 0xF400, plus 0x200 and 0x10000 gives U+1F600. The range
          // checks on both halves keep the sum within 0x10FFFF.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch, cp);
        break;
      }
      default:
        fail_at(i, "invalid escape");
    }
  }
}

// Expects a minus or a digit at pos_. The text is first checked against the JSON grammar, then
// converted: integers that fit one of the 64-bit types exactly, the rest through floating point.
Cursor::Number Cursor::parse_number() {
  const std::size_t start = pos_;
  const char* data = text_.data();
  const std::size_t size = text_.size();
  std::size_t i = pos_;
  const bool negative = data[i] == '-';
  if (negative) ++i;
  if (i >= size) fail_at(i, "EOF while parsing a value");
  if (!is_digit(data[i])) fail_at(i + 1, "invalid number");
  const std::size_t int_start = i;
  // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
  if (data[i] == '0') {
    ++i;
    if (i < size && is_digit(data[i])) fail_at(i + 1, "invalid number");
  } else {
    while (i < size && is_digit(data[i])) ++i;
  }
  const std::size_t int_end = i;
  // A fraction or an exponent needs at least one digit.
  auto digits = [&] {
    if (i >= size) fail_at(i, "EOF while parsing a value");
    if (!is_digit(data[i])) fail_at(i + 1, "invalid number");
    while (i < size && is_digit(data[i])) ++i;
  };
  bool is_float = false;
  if (i < size && data[i] == '.') {
    is_float = true;
    ++i;
    digits();
  }
  if (i < size && (data[i] == 'e' || data[i] == 'E')) {
    is_float = true;
    ++i;
    if (i < size && (data[i] == '+' || data[i] == '-')) ++i;
    digits();
  }
  pos_ = i;
  Number n{};
  // Tells how the number was written, so it stays true for "-0" and for integers too large to
  // keep, though their kind is Float.
  n.integer_text = !is_float;
  if (!is_float) {
    // Integers that fit keep their exact value; larger ones become floating point.
    std::uint64_t u = 0;
    bool overflow = false;
    for (std::size_t k = int_start; k < int_end; ++k) {
      const std::uint64_t d = static_cast<std::uint64_t>(data[k] - '0');
      // Tests before multiplying, so u never wraps. For u = 1844674407370955161 the digit 5 still
      // fits, giving the largest value, while 6 lowers the limit to 1844674407370955160 and counts
      // as overflow.
      if (u > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      u = u * 10 + d;
    }
    if (!overflow) {
      if (!negative) {
        n.kind = NumberKind::Unsigned;
        n.u = u;
        return n;
      }
      // "-0" is no integer: it reads as the floating-point negative zero.
      if (u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = NumberKind::Negative;
        // Unsigned subtraction wraps to the right bit pattern even for 2^63, which has no positive
        // signed form to negate.
        n.i = static_cast<std::int64_t>(0 - u);
        return n;
      }
    }
  }
  double f = 0;
  auto res = std::from_chars(data + start, data + i, f);
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused.
    std::string digits(data + start, i - start);
    // from_chars reports both directions with the same code and leaves f alone; strtod tells them
    // apart, as 1e400 becomes infinity and 1e-400 zero. It needs the terminated copy.
    const double approx = std::strtod(digits.c_str(), nullptr);
    if (std::isinf(approx)) fail("number out of range");
    f = approx;
    n.underflow = true;
  } else if (res.ec != std::errc()) {
    fail("invalid number");
  }
  n.kind = NumberKind::Float;
  n.f = f;
  return n;
}

Cursor::Number Cursor::read_number() {
  const char c = peek();
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) fail_peek("expected value");
  return parse_number();
}

std::string_view Cursor::read_string_view(std::string& scratch) {
  if (peek() != '"') {
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    fail_peek("expected value");
  }
  ++pos_;
  return parse_string_view(scratch);
}

// A negative number is reported as a wrong value but a fraction as a wrong type, so 2.0 is
// refused. An integer past 64 bits arrives as Float and gets the type message too.
std::uint64_t Cursor::read_unsigned(std::string_view form, std::uint64_t max) {
  const char c = peek();
  if (pos_ >= text_.size() || !(c == '-' || is_digit(c))) fail_invalid_type(form);
  const Number n = parse_number();
  switch (n.kind) {
    case NumberKind::Unsigned:
      if (n.u > max) fail(invalid_value_text(fmt::format("integer `{}`", n.u), form));
      return n.u;
    case NumberKind::Negative: fail(invalid_value_text(fmt::format("integer `{}`", n.i), form));
    case NumberKind::Float: fail(invalid_type_text("floating point `" + float_text(n.f) + "`", form));
  }
  fail("invalid number");
}

// max is checked only for numbers without a minus and min only for negative ones, so the range has
// to include 0.
std::int64_t Cursor::read_signed(std::string_view form, std::int64_t min, std::int64_t max) {
  const char c = peek();
  if (pos_ >= text_.size() || !(c == '-' || is_digit(c))) fail_invalid_type(form);
  const Number n = parse_number();
  switch (n.kind) {
    case NumberKind::Unsigned:
      if (n.u > static_cast<std::uint64_t>(max)) fail(invalid_value_text(fmt::format("integer `{}`", n.u), form));
      return static_cast<std::int64_t>(n.u);
    case NumberKind::Negative:
      if (n.i < min) fail(invalid_value_text(fmt::format("integer `{}`", n.i), form));
      return n.i;
    case NumberKind::Float: fail(invalid_type_text("floating point `" + float_text(n.f) + "`", form));
  }
  fail("invalid number");
}

// ---- generic values ----------------------------------------------------------------------------

nlohmann::json Cursor::read_value() { return read_value_inner(); }

nlohmann::json Cursor::read_value_inner() {
  const char c = peek();
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  switch (c) {
    case 'n': ++pos_; expect_ident("ull"); return nlohmann::json(nullptr);
    case 't': ++pos_; expect_ident("rue"); return nlohmann::json(true);
    case 'f': ++pos_; expect_ident("alse"); return nlohmann::json(false);
    case '"': {
      ++pos_;
      std::string s;
      parse_string_into(s);
      return nlohmann::json(std::move(s));
    }
    case '[': {
      begin_array("any value");
      nlohmann::json arr = nlohmann::json::array();
      while (next_element()) arr.push_back(read_value_inner());
      end_array();
      return arr;
    }
    case '{': {
      begin_object("any value");
      nlohmann::json obj = nlohmann::json::object();
      std::string_view key;
      while (next_key(key)) {
        // Copied before the value is read, because a nested object reuses key_scratch_ for its own
        // keys.
        std::string k(key);
        obj[std::move(k)] = read_value_inner();  // a repeated key keeps the later value
      }
      end_object();
      return obj;
    }
    default:
      if (c == '-' || is_digit(c)) {
        const Number n = parse_number();
        switch (n.kind) {
          case NumberKind::Unsigned: return nlohmann::json(n.u);
          case NumberKind::Negative: return nlohmann::json(n.i);
          case NumberKind::Float: return nlohmann::json(n.f);
        }
      }
      fail_peek("expected value");
  }
}

void Cursor::skip_value() { skip_value_inner(); }

// Checks the same grammar as read_value_inner but keeps nothing, so a skipped "1e400" or a broken
// escape still fails.
void Cursor::skip_value_inner() {
  const char c = peek();
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  switch (c) {
    case 'n': ++pos_; expect_ident("ull"); return;
    case 't': ++pos_; expect_ident("rue"); return;
    case 'f': ++pos_; expect_ident("alse"); return;
    case '"': {
      ++pos_;
      (void)parse_string_view(key_scratch_);
      return;
    }
    case '[':
      begin_array("any value");
      while (next_element()) skip_value_inner();
      end_array();
      return;
    case '{': {
      begin_object("any value");
      std::string_view key;
      while (next_key(key)) skip_value_inner();
      end_object();
      return;
    }
    default:
      if (c == '-' || is_digit(c)) {
        (void)parse_number();
        return;
      }
      fail_peek("expected value");
  }
}

}  // namespace tolvane::json
