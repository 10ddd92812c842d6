#include "src/enhance/json-reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace tolvane::enhance {
namespace {

// Deeper nesting is left to the general parser, which does not recurse.
constexpr int kMaxDepth = 256;

// Characters that end a run of plain text inside a string: the quote, the backslash, controls and
// every byte of a multi-byte sequence (checked one by one).
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<yaml::Value> document() {
    auto v = value(0);
    if (!v) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return v;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // After a member or an element: a comma, or the closing bracket (`done`).
  bool separator(char close, bool& done) {
    skip_space();
    if (p_ == end_ || (*p_ != ',' && *p_ != close)) return false;
    done = *p_++ == close;
    return true;
  }

  std::optional<yaml::Value> value(int depth) {
    skip_space();
    if (p_ == end_) return std::nullopt;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return std::nullopt;
        return yaml::Value(std::move(s));
      }
      case 't': return literal("true") ? std::optional<yaml::Value>(yaml::Value(true)) : std::nullopt;
      case 'f': return literal("false") ? std::optional<yaml::Value>(yaml::Value(false)) : std::nullopt;
      case 'n': return literal("null") ? std::optional<yaml::Value>(yaml::Value()) : std::nullopt;
      default: return number();
    }
  }

  std::optional<yaml::Value> object(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    ++p_;
    yaml::Mapping m;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return yaml::Value(std::move(m));
    }
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return std::nullopt;
      std::string key;
      if (!string(key)) return std::nullopt;
      skip_space();
      if (p_ == end_ || *p_ != ':') return std::nullopt;
      ++p_;
      auto v = value(depth);
      if (!v) return std::nullopt;
      m.insert(yaml::Value(std::move(key)), std::move(*v));
      bool done = false;
      if (!separator('}', done)) return std::nullopt;
      if (done) return yaml::Value(std::move(m));
    }
  }

  std::optional<yaml::Value> array(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    ++p_;
    yaml::Value::Sequence items;
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return yaml::Value(std::move(items));
    }
    for (;;) {
      auto v = value(depth);
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
      bool done = false;
      if (!separator(']', done)) return std::nullopt;
      if (done) return yaml::Value(std::move(items));
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  std::optional<yaml::Value> number() {
    const char* start = p_;
    auto digits = [&] {
      const char* d = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ - d;
    };
    bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return std::nullopt;
    if (*p_ == '0') {
      ++p_;
    } else if (digits() == 0) {
      return std::nullopt;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (digits() == 0) return std::nullopt;
      integer = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (digits() == 0) return std::nullopt;
      integer = false;
    }
    if (integer) {
      if (negative) {
        std::int64_t i = 0;
        if (std::from_chars(start, p_, i).ec == std::errc{}) return yaml::Value(yaml::Number::from_i64(i));
      } else {
        std::uint64_t u = 0;
        if (std::from_chars(start, p_, u).ec == std::errc{}) return yaml::Value(yaml::Number::from_u64(u));
      }
    }
    // Integers past 64 bits read as floats; a float out of range is left to the general parser.
    double d = 0;
    if (std::from_chars(start, p_, d).ec != std::errc{} || !std::isfinite(d)) return std::nullopt;
    return yaml::Value(d);
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex_digit(p_[i]);
      if (d < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(d);
    }
    p_ += 4;
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // After a backslash: one escape, surrogate pairs joined.
  bool escape(std::string& out) {
    if (p_ == end_) return false;
    char c = *p_++;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t u = 0;
    if (!hex4(u)) return false;
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, u);
    return true;
  }

  // One well-formed UTF-8 sequence of two to four bytes, copied.
  bool multibyte(std::string& out) {
    auto byte = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    unsigned char b0 = byte(0);
    std::ptrdiff_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) n = 3, lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    else if (b0 >= 0xF0 && b0 <= 0xF4) n = 4, lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    else return false;
    if (end_ - p_ < n || byte(1) < lo || byte(1) > hi) return false;
    for (std::ptrdiff_t i = 2; i < n; ++i)
      if (byte(i) < 0x80 || byte(i) > 0xBF) return false;
    out.append(p_, static_cast<std::size_t>(n));
    p_ += n;
    return true;
  }

  // At the opening quote.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && !kSpecial[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!escape(out)) return false;
      } else if (static_cast<unsigned char>(c) < 0x20 || !multibyte(out)) {
        return false;
      }
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<yaml::Value> read_json_value(std::string_view text) { return Reader(text).document(); }

}  // namespace tolvane::enhance
