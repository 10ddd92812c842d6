// The JSON value tree the project's readers decode records from.
//
// A strictly parsed document keeps what a streaming reader would have known while reading: each
// value's kind with the number form the text had (non-negative integer, negative integer, float),
// where it begins and ends in the text, and, for objects, every member in text order, repeated keys
// included, so that record decoders can refuse a duplicate field or let the last one win as their
// record says. A leniently built tree (command arguments, nlohmann values) carries no positions and
// holds each key once, in ascending byte order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvane::json {

// A place in the source text, counted the way the error texts tell it: `line` from 1, `column` the
// number of bytes of that line before the place. Line 0 means "no position" (lenient trees).
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  [[nodiscard]] bool known() const { return line != 0; }
  friend bool operator==(const Position&, const Position&) = default;
};

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind : std::uint8_t {
  Null,
  Boolean,
  Unsigned,  // an integer from 0 to 2^64-1
  Signed,    // a negative integer from -2^63 to -1
  Float,     // any other number: a fraction, an exponent, or an integer out of the 64-bit ranges
  String,
  Array,
  Object,
};

class Value {
 public:
  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(b); }
  static Value number(std::uint64_t n) { return Value(Data(n)); }
  // A non-negative argument is stored as Unsigned, so the two integer forms never overlap.
  static Value number(std::int64_t n) {
    return n >= 0 ? Value(Data(static_cast<std::uint64_t>(n))) : Value(Data(n));
  }
  static Value number(double d) { return Value(Data(d)); }
  static Value string(std::string s) { return Value(Data(std::move(s))); }
  static Value array(Array items = {}) { return Value(Data(std::move(items))); }
  static Value object(Object members = {}) { return Value(Data(std::move(members))); }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(data_.index()); }
  [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
  [[nodiscard]] bool is_bool() const { return kind() == Kind::Boolean; }
  [[nodiscard]] bool is_string() const { return kind() == Kind::String; }
  [[nodiscard]] bool is_array() const { return kind() == Kind::Array; }
  [[nodiscard]] bool is_object() const { return kind() == Kind::Object; }
  [[nodiscard]] bool is_integer() const { return kind() == Kind::Unsigned || kind() == Kind::Signed; }
  [[nodiscard]] bool is_number() const { return is_integer() || kind() == Kind::Float; }

  // Accessors; calling one for another kind is a programming error (std::bad_variant_access).
  [[nodiscard]] bool as_bool() const { return std::get<bool>(data_); }
  [[nodiscard]] std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  [[nodiscard]] std::int64_t as_signed() const { return std::get<std::int64_t>(data_); }
  [[nodiscard]] double as_float() const { return std::get<double>(data_); }
  [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(data_); }
  [[nodiscard]] std::string& as_string() { return std::get<std::string>(data_); }
  [[nodiscard]] const Array& items() const { return std::get<Array>(data_); }
  [[nodiscard]] Array& items() { return std::get<Array>(data_); }
  [[nodiscard]] const Object& members() const { return std::get<Object>(data_); }
  [[nodiscard]] Object& members() { return std::get<Object>(data_); }

  // The last member with this key (the one a last-wins reader keeps), or nullptr.
  [[nodiscard]] const Value* find(std::string_view key) const;

  // Where the value begins (for a list or object: at its opening bracket) and where it ends (just
  // after its last byte). Both are unknown in lenient trees.
  Position begin;
  Position end;

  // Structural equality: kinds, number forms, texts, element and member order; positions ignored.
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                            Array, Object>;
  explicit Value(Data d) : data_(std::move(d)) {}
  explicit Value(bool b) : data_(b) {}
  Data data_;
};

struct Member {
  std::string key;
  // Where the reader stands once the key has been read (after the white space that follows it):
  // the place a streaming reader reports a duplicate field.
  Position key_pos;
  Value value;

  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

}  // namespace tolvane::json
