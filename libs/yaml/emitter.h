// The YAML writer: block style throughout, two-space indentation, sequences under a mapping key at
// the key's own indentation, no document markers, UTF-8 written as it is, lines never folded.
//
// Callers either stream nodes (`begin_mapping`, `scalar`, ..., as the typed record writers do) or hand
// over a whole `Value`. Every scalar has a style: `Any` applies the text rule (a text with a line feed
// becomes a literal block; a text that would read back as null, a boolean or a number is single-quoted;
// anything else is plain where YAML allows it, else single-quoted, else double-quoted with escapes).
// A requested style that YAML can't give the text falls back the way libyaml's emitter does (for
// example a literal block with trailing spaces becomes double-quoted), and further where libyaml's
// output would not read back: a block never holds U+0085, U+2028 or U+2029, so a text with one of them
// is double-quoted. Whatever the style, the written text reads back as the same text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/yaml/scalar.h"
#include "libs/yaml/value.h"

namespace tolvane::yaml {

class Emitter {
 public:
  Emitter() = default;
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // Collections. A collection that ends without entries is written as [] or {}. A collection (or a
  // scalar past 128 bytes or with line breaks) in key position is written as a "? " complex key.
  Status begin_mapping(std::string_view tag = {});
  Status end_mapping();
  Status begin_sequence(std::string_view tag = {});
  Status end_sequence();

  // A scalar in the given style (see the header comment for Any and the fall-backs).
  Status scalar(std::string_view text, ScalarStyle style = ScalarStyle::Any, std::string_view tag = {});
  // A text by the text rule.
  Status string(std::string_view text) { return scalar(text, ScalarStyle::Any); }
  Status null() { return plain("null"); }
  Status boolean(bool b) { return plain(b ? "true" : "false"); }
  Status integer(std::int64_t v);
  Status unsigned_integer(std::uint64_t v);
  Status number(const Number& n) { return plain(n.text()); }
  // A whole value; texts keep their quoted or block style where it is valid, others follow the rule.
  Status value(const Value& v);

  // True once the root node is complete.
  [[nodiscard]] bool done() const { return root_done_ && frames_.empty(); }
  // The text written so far; after the root node it ends with a line feed.
  [[nodiscard]] const std::string& text() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  struct Frame {
    bool is_map = false;
    bool inline_first = false;  // the first entry goes right where the cursor is ("- " / "? " / ": ")
    bool expect_value = false;  // mapping: a key has been written
    bool complex_key = false;   // mapping: that key was written as "? key"
    int indent = 0;             // column of this collection's entries
    std::size_t count = 0;      // finished items or pairs
  };
  enum class Slot : std::uint8_t { Root, SeqItem, MapKey, MapValue, ComplexValue };

  Status plain(std::string_view text) { return scalar(text, ScalarStyle::Plain); }
  Status begin_collection(bool is_map, std::string_view tag);
  Status end_collection(bool is_map);
  [[nodiscard]] Slot slot() const;
  // Writes what comes before a node in the current slot; `complex` for a key written as "? ".
  void write_prefix(Slot s, bool complex);
  void finish_node(bool complex_key);
  void write_tag(std::string_view tag);
  void space_if_needed();
  void newline_if_needed();
  void indent_to(int n) { out_.append(static_cast<std::size_t>(n), ' '); }
  [[nodiscard]] int block_indent() const { return frames_.empty() ? 2 : frames_.back().indent + 2; }
  void write_plain(std::string_view t) { out_.append(t); }
  void write_single(std::string_view t);
  void write_double(std::string_view t);
  void write_literal(std::string_view t, int indent);
  Status value_inner(const Value& v, std::string_view tag);

  std::string out_;
  std::vector<Frame> frames_;
  bool root_done_ = false;
};

// The YAML text of a value (a line feed at the end).
[[nodiscard]] std::string to_string(const Value& v);

}  // namespace tolvane::yaml
