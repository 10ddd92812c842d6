/*
 * Appends compact JSON to a string by three routes: a walk over the project's own tree, a walk
 * over nlohmann trees, and Writer, which emits pieces as it is called. All three share the same
 * string and float formatting. The tree walks recurse once per nesting level, so stack use grows
 * with depth. Writer tracks its open containers and whether a key was just written, and settles
 * the comma before each key or value. Its caller must pair every begin with its end.
 */
#include "libs/json/writer.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace tolvane::json {

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // Runs of text that need no escape are copied whole.
  const char* p = s.data();
  const char* const end = p + s.size();
  // Each round copies one plain run, possibly empty, and then writes one escape.
  while (p != end) {
    const char* run = p;
    // Eight bytes at a time while none is a control, a quote or a backslash.
    while (end - p >= 8) {
      std::uint64_t w;
      // memcpy because p may have any alignment.
      std::memcpy(&w, p, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
      // Nonzero exactly when some byte of x is zero. A borrow may also flag a byte above a real
      // match, so the mask tells whether there is a match, not where.
      auto has_byte = [&](std::uint64_t x) { return (x - ones) & ~x & high; };
      // Bytes below 0x20 (high bit clear, (b - 0x20) borrows), the quote and the backslash.
      const std::uint64_t low = (w - ones * 0x20) & ~w & high;
      // XOR turns a matching byte into zero for has_byte. After the break the byte loop finds the
      // exact place.
      if (low | has_byte(w ^ (ones * '"')) | has_byte(w ^ (ones * '\\'))) break;
      p += 8;
    }
    while (p != end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    // Unsigned, so that the shift below gives a valid index into hex.
    auto c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

void append_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits and decimal exponent, then laid out as ryu does it.
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that read back to the same
  // double.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // atoi takes the sign as well: "+02" gives 2, "-07" gives -7.
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // value = 0.digits * 10^kk
  int length = static_cast<int>(digits.size());
  // 123.456 arrives as 1.23456e+02, so digits is 123456, exp10 is 2 and kk is 3: the point belongs
  // after three digits.
  int kk = exp10 + 1;
  if (negative) out += '-';
  // Whole numbers: 30.0 has digits 3 and kk 2, so one zero is added before ".0". Zero itself has
  // digits 0 and kk 1 and gives 0.0.
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    // 0.0001 has kk -3 and gets three zeros after the point; 0.1 has kk 0 and gets none.
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // One digit now stands before the point, so the exponent is kk - 1: 1.25e-7 has kk -6 and is
    // written with -7.
    out += std::to_string(kk - 1);
  }
}

void append_integer(std::string& out, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}
void append_integer(std::string& out, std::int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

namespace {

void append_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Boolean: out += v.as_bool() ? "true" : "false"; return;
    case Kind::Unsigned: append_integer(out, v.as_unsigned()); return;
    case Kind::Signed: append_integer(out, v.as_signed()); return;
    case Kind::Float: append_float(out, v.as_float()); return;
    case Kind::String: append_quoted(out, v.as_string()); return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.items()) {
        if (!first) out += ',';
        first = false;
        append_value(out, e);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      // Members keep their stored order, and repeated keys are all written.
      for (const auto& m : v.members()) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, m.key);
        out += ':';
        append_value(out, m.value);
      }
      out += '}';
      return;
    }
  }
}

// A template so that the sorted and the ordered nlohmann types share one walk; the key order is
// whatever items() yields.
template <class J>
void append_nlohmann(std::string& out, const J& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded: out += "null"; return;
    case T::boolean: out += j.template get<bool>() ? "true" : "false"; return;
    case T::number_unsigned: append_integer(out, j.template get<std::uint64_t>()); return;
    case T::number_integer: append_integer(out, j.template get<std::int64_t>()); return;
    case T::number_float: append_float(out, j.template get<double>()); return;
    case T::string: append_quoted(out, j.template get_ref<const std::string&>()); return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ',';
        first = false;
        append_nlohmann(out, e);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : j.items()) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, k);
        out += ':';
        append_nlohmann(out, e);
      }
      out += '}';
      return;
    }
    // JSON has no binary form, so the bytes become a list of numbers: 0 and 255 give [0,255].
    case T::binary: {
      out += '[';
      bool first = true;
      for (auto b : j.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

void append_json(std::string& out, const nlohmann::json& j) { append_nlohmann(out, j); }

std::string dump(const Value& v) {
  std::string out;
  append_value(out, v);
  return out;
}
std::string dump(const nlohmann::json& j) {
  std::string out;
  append_nlohmann(out, j);
  return out;
}
std::string dump(const nlohmann::ordered_json& j) {
  std::string out;
  append_nlohmann(out, j);
  return out;
}

void Writer::before_value() {
  // The key already placed the comma for this member, so its value only clears the flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // Outside any container no comma is written, so a writer should receive a single top-level
  // value.
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  // Pushed after before_value, which must mark the parent's entry and not this new one; otherwise
  // the first element would get a leading comma.
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_object() {
  out_ += '}';
  // The parent's entry is on top again, already marked as non-empty when this container began.
  first_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_ += ':';
  // Set last, because before_value would take the flag as its own and clear it.
  after_key_ = true;
  return *this;
}
Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}
Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::number(std::uint64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}
Writer& Writer::number(std::int64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}
Writer& Writer::number(double d) {
  before_value();
  append_float(out_, d);
  return *this;
}
Writer& Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}
Writer& Writer::value(const Value& v) {
  before_value();
  append_value(out_, v);
  return *this;
}
Writer& Writer::value(const nlohmann::json& j) {
  before_value();
  append_nlohmann(out_, j);
  return *this;
}
Writer& Writer::value(const nlohmann::ordered_json& j) {
  before_value();
  append_nlohmann(out_, j);
  return *this;
}
// The text is copied unchecked, so it must be one complete JSON value.
Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

}  // namespace tolvane::json
