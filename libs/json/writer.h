// Compact JSON text, written in one pass into a growing buffer.
//
// Records go to the front end as compact JSON (no white space) with their keys in declaration
// order, so writers emit members one by one rather than building a tree. Strings escape the double
// quote, the backslash, \b \t \n \f \r, and other characters below U+0020 as \u00xx (lower-case);
// everything else, the solidus, U+007F and non-ASCII text included, is copied unchanged.
// Floating-point numbers are the shortest text that reads back to the same double, always with a
// decimal point or an exponent ("30.0", "0.1", "1e300").
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/json/value.h"

namespace tolvane::json {

// Appends the JSON string literal of s (with its double quotes).
void append_quoted(std::string& out, std::string_view s);
[[nodiscard]] std::string quote(std::string_view s);
// Appends a float in the form above; NaN and infinities, which JSON cannot hold, as null.
void append_float(std::string& out, double d);
void append_integer(std::string& out, std::uint64_t n);
void append_integer(std::string& out, std::int64_t n);
// Appends a whole value: nlohmann's objects in their own key order (byte order for the default one).
void append_json(std::string& out, const nlohmann::json& j);

// Compact text of whole values.
[[nodiscard]] std::string dump(const Value& v);
[[nodiscard]] std::string dump(const nlohmann::json& j);
[[nodiscard]] std::string dump(const nlohmann::ordered_json& j);

class Writer {
 public:
  // Containers; commas between members and elements are written automatically.
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // A member's key and colon; the next call writes its value.
  Writer& key(std::string_view k);

  Writer& null();
  Writer& boolean(bool b);
  Writer& number(std::uint64_t n);
  Writer& number(std::int64_t n);
  Writer& number(double d);
  Writer& string(std::string_view s);
  Writer& value(const Value& v);
  Writer& value(const nlohmann::json& j);
  Writer& value(const nlohmann::ordered_json& j);
  // Already-encoded JSON text, written as one value.
  Writer& raw(std::string_view json_text);

  [[nodiscard]] const std::string& text() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  // One entry per open container: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace tolvane::json
