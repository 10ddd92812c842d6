// The one JSON reader: a pull reader over one text that every JSON consumer reads through.
//
// A decoder asks for "a boolean" or "a u16" and the cursor either hands the value over or fails with
// the error text the front end sees ("invalid type: null, expected a boolean", "duplicate field
// `port`", "trailing characters", each followed by " at line L column C", the column counting the
// bytes of that line before the place). Reading straight from the text into the record keeps a large
// reply to one pass; the positioned value tree of `parse_strict` and the script answer's value model
// are built over the same cursor, so all of them accept the same grammar and tell the same errors.
// Lists and objects nested 128 levels deep are refused, so outside input cannot exhaust the stack.
//
// A failure is thrown as `CursorError` and becomes an `Error` at the entry point of a decode
// (`Cursor::run`); nothing thrown leaves a library that reads with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"

namespace tolvane::json {

// A reading failure with its message and the byte offset the position is computed from.
struct CursorError {
  std::string message;
  std::size_t offset = 0;
};

class Cursor {
 public:
  // Lists and objects nested this deep (the outermost counting as the first level) are refused.
  static constexpr int kDepthLimit = 128;

  explicit Cursor(std::string_view text) : text_(text) {}
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // Runs `read` over the whole text as one value: blanks around it are allowed, anything else after it
  // fails with "trailing characters". Errors come back with " at line L column C" appended.
  template <class T, class Read>
  [[nodiscard]] static Result<T> run(std::string_view text, Read&& read) {
    Cursor cursor(text);
    try {
      T value = read(cursor);
      cursor.finish();
      return value;
    } catch (const CursorError& e) {
      return std::unexpected(cursor.to_error(e));
    }
  }

  // At the start of the text: steps over a UTF-8 byte order mark, which files may begin with.
  void skip_byte_order_mark() {
    if (pos_ == 0 && text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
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

  // A number in the form its text had: a non-negative or a negative integer that fits 64 bits, else a
  // float ("-0" and integers past 64 bits included; `integer_text` tells those apart). A float too
  // small to hold reads as zero with `underflow` set; one too large fails with "number out of range".
  enum class NumberKind { Unsigned, Negative, Float };
  struct Number {
    NumberKind kind = NumberKind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    bool integer_text = false;
    bool underflow = false;
  };
  // The number that comes next; anything else fails with "expected value".
  [[nodiscard]] Number read_number();
  // The decoded text of the string that comes next, for generic readers: a view of the input when it
  // has no escapes, else of `scratch`. Anything else fails with "expected value".
  [[nodiscard]] std::string_view read_string_view(std::string& scratch);

  // Where the reader stands: the byte offset past what it has consumed, and where it stood after the
  // last key and the blanks that follow it (where a duplicate key is told).
  [[nodiscard]] std::size_t offset() const { return pos_; }
  [[nodiscard]] std::size_t key_end() const { return key_end_; }

  // Any JSON value, as the generic value of an unlisted key.
  [[nodiscard]] nlohmann::json read_value();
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

  [[nodiscard]] Error to_error(const CursorError& e) const;

 private:
  // Fails with the position moved to `pos` first (inside a text or number being read).
  [[noreturn]] void fail_at(std::size_t pos, std::string message);

  void skip_blanks();
  void enter(std::string_view form, char open);
  void expect_ident(std::string_view rest);
  Number parse_number();
  // Decodes a string whose opening quote has been consumed; returns a view of the input when the string
  // has no escapes, else of `scratch`.
  std::string_view parse_string_view(std::string& scratch);
  void parse_string_into(std::string& out);
  std::string describe_next_and_consume();
  nlohmann::json read_value_inner();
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

}  // namespace tolvane::json
