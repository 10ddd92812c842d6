// A pull reader over one JSON text, made for the controller records' decoders.
//
// The records read the core's replies field by field: a decoder asks for "a boolean" or "a u16" and the
// cursor either hands the value over or fails with the error text the front end sees ("invalid type:
// null, expected a boolean", "duplicate field `port`", "trailing characters", each followed by " at line
// L column C"). Reading straight from the text into the record keeps each reply to one pass; only the
// values of unlisted keys are built as generic JSON values.
//
// Inside the records library a failure is thrown as `JsonCursorError` and becomes an `Error` at the
// entry point of a decode (`JsonCursor::run`); nothing thrown leaves the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core-controller/records/json-value.h"
#include "libs/base/error.h"

namespace tolvane::core_controller {

// A reading failure with its message and the byte offset the position is computed from.
struct JsonCursorError {
  std::string message;
  std::size_t offset = 0;
};

class JsonCursor {
 public:
  // Lists and objects nested this deep (the outermost counting as the first level) are refused.
  static constexpr int kDepthLimit = 128;

  explicit JsonCursor(std::string_view text) : text_(text) {}
  JsonCursor(const JsonCursor&) = delete;
  JsonCursor& operator=(const JsonCursor&) = delete;

  // Runs `read` over the whole text as one value: blanks around it are allowed, anything else after it
  // fails with "trailing characters". Errors come back with " at line L column C" appended.
  template <class T, class Read>
  [[nodiscard]] static Result<T> run(std::string_view text, Read&& read) {
    JsonCursor cursor(text);
    try {
      T value = read(cursor);
      cursor.finish();
      return value;
    } catch (const JsonCursorError& e) {
      return std::unexpected(cursor.to_error(e));
    }
  }

  // Skips blanks and returns the next byte without consuming it, or '\0' at the end of the text.
  [[nodiscard]] char peek();
  [[nodiscard]] bool at_end() {
    (void)peek();
    return pos_ >= text_.size();
  }

  // Objects. `begin_object` requires '{' (else the invalid-type error naming `form`) and counts one level
  // of nesting. `next_key` moves to the next member and returns its decoded key (valid until the next
  // call), having consumed the colon; it returns false before the closing brace, which `end_object`
  // consumes.
  void begin_object(std::string_view form);
  [[nodiscard]] bool next_key(std::string_view& key);
  void end_object();

  // Arrays, the same way: `next_element` returns false before the closing bracket.
  void begin_array(std::string_view form);
  [[nodiscard]] bool next_element();
  void end_array();
  // After a positional (array) form has read all the fields it has: anything more is refused.
  void end_positional_array();

  // Consumes a JSON null when one comes next.
  [[nodiscard]] bool take_null();

  [[nodiscard]] bool read_bool(std::string_view form = "a boolean");
  void read_string(std::string& out, std::string_view form = "a string");
  [[nodiscard]] std::string read_string(std::string_view form = "a string") {
    std::string out;
    read_string(out, form);
    return out;
  }
  // Integers: only JSON integers (no fraction, no exponent) within [min, max]; outside it the
  // invalid-value error naming `form`.
  [[nodiscard]] std::uint64_t read_unsigned(std::string_view form, std::uint64_t max);
  [[nodiscard]] std::int64_t read_signed(std::string_view form, std::int64_t min, std::int64_t max);

  // Any JSON value, as the generic value of an unlisted key.
  [[nodiscard]] JsonValue read_value();
  // Reads over any JSON value and drops it.
  void skip_value();

  // Failures. `fail_invalid_type` reads over the offending value first, so the position follows it.
  [[noreturn]] void fail_invalid_type(std::string_view form);
  [[noreturn]] void fail_duplicate(std::string_view key);
  [[noreturn]] void fail_unknown_variant(std::string_view text,
                                         std::initializer_list<std::string_view> accepted);
  [[noreturn]] void fail(std::string message);       // at the consumed position
  [[noreturn]] void fail_peek(std::string message);  // at the next byte

  // Requires only blanks up to the end of the text.
  void finish();

  [[nodiscard]] Error to_error(const JsonCursorError& e) const;

 private:
  // Fails with the position moved to `pos` first (inside a text or number being read).
  [[noreturn]] void fail_at(std::size_t pos, std::string message);

  enum class NumberKind { Unsigned, Negative, Float };
  struct Number {
    NumberKind kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  void skip_blanks();
  void enter(std::string_view form, char open);
  void expect_ident(std::string_view rest);
  Number parse_number();
  // Decodes a string whose opening quote has been consumed; returns a view of the input when the string
  // has no escapes, else of `scratch`.
  std::string_view parse_string_view(std::string& scratch);
  void parse_string_into(std::string& out);
  std::string describe_next_and_consume();
  JsonValue read_value_inner();
  void skip_value_inner();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // Per open list or object: whether its first member is still to come.
  bool first_[kDepthLimit + 1] = {};
  std::string key_scratch_;
  // Where the reader stood after the last key and its blanks: a duplicate key is reported there.
  std::size_t key_end_ = 0;
};

// The description of a value found, as the error texts give it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence" or "map".
[[nodiscard]] std::string describe_json_value(const JsonValue& value);
// Floating-point text as the error texts tell it: the shortest decimal that reads back to the value,
// with ".0" when it would look like an integer ("7890.0").
[[nodiscard]] std::string format_float(double value);

// The fixed error texts shared by every record reader.
[[nodiscard]] std::string invalid_type_text(std::string_view found, std::string_view form);
[[nodiscard]] std::string invalid_value_text(std::string_view found, std::string_view form);
[[nodiscard]] std::string duplicate_field_text(std::string_view key);
[[nodiscard]] std::string unknown_variant_text(std::string_view text,
                                               std::initializer_list<std::string_view> accepted);

}  // namespace tolvane::core_controller
