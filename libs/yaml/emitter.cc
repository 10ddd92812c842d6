#include "libs/yaml/emitter.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace tolvane::yaml {

namespace {

// One decoded character; invalid UTF-8 bytes come out one at a time with `valid` false.
struct Char {
  char32_t cp;
  std::size_t width;
  bool valid;
};

Char decode(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1, true};
  std::size_t w = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (w == 0 || i + w > s.size()) return {b, 1, false};
  char32_t cp = w == 2 ? (b & 0x1F) : w == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < w; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {b, 1, false};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, w, true};
}

// The characters libyaml writes without escaping.
bool is_printable(char32_t c) {
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}
bool is_break(char32_t c) { return c == '\r' || c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool is_blank_or_end(std::string_view s, std::size_t i) {
  if (i >= s.size()) return true;
  char c = s[i];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
  Char ch = decode(s, i);
  return is_break(ch.cp);
}

// Only printable ASCII other than ':' and '#': such a text has no breaks and nothing to escape, and
// only its first and last bytes matter to its style. Most texts of a configuration are such texts,
// so they are checked eight bytes at a time.
bool plain_ascii(std::string_view s) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x; };
  const char* p = s.data();
  const char* const end = p + s.size();
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // Past ASCII, below the space, DEL, ':' and '#'.
    if ((w | ((w - ones * 0x20) & ~w) | has_zero(w ^ (ones * 0x7F)) | has_zero(w ^ (ones * ':')) |
         has_zero(w ^ (ones * '#'))) & high)
      return false;
  }
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x7F || c == ':' || c == '#') return false;
  }
  return true;
}

// Which styles YAML allows for a text, decided as libyaml's emitter decides it.
struct Analysis {
  bool multiline = false;
  bool block_plain = true;
  bool single_quoted = true;
  bool block = true;
};

Analysis analyze(std::string_view s, bool ascii) {
  Analysis a;
  if (s.empty()) {
    a.block = false;  // an empty block scalar can't be told from nothing
    return a;
  }
  bool block_indicators = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false, previous_space = false, previous_break = false;
  bool line_breaks = false, special = false, other_breaks = false;
  if (s.starts_with("---") || s.starts_with("...")) block_indicators = true;
  switch (s[0]) {
    case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*': case '!':
    case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
      block_indicators = true;
      break;
    case '?': case ':': case '-':
      if (is_blank_or_end(s, 1)) block_indicators = true;
      break;
    default: break;
  }
  bool preceded_by_ws = true;
  if (ascii) {
    // Spaces are all such a text can hold of what the loop below looks at.
    leading_space = s.front() == ' ';
    trailing_space = s.back() == ' ';
  }
  for (std::size_t i = 0; !ascii && i < s.size();) {
    const auto byte = static_cast<unsigned char>(s[i]);
    Char ch = byte < 0x80 ? Char{byte, 1, true} : decode(s, i);
    const char32_t c = ch.cp;
    const bool first = i == 0;
    const bool last = i + ch.width >= s.size();
    // Most characters of most texts are printable ASCII letters: nothing to note.
    if (c > 0x20 && c < 0x7F && c != ':' && c != '#') {
      previous_space = previous_break = false;
      preceded_by_ws = false;
      i += 1;
      continue;
    }
    if (!first) {
      if (c == ':' && is_blank_or_end(s, i + ch.width)) block_indicators = true;
      if (c == '#' && preceded_by_ws) block_indicators = true;
    }
    if (!ch.valid || !is_printable(c)) special = true;
    const bool brk = is_break(c);
    if (brk) line_breaks = true;
    if (brk && c != '\n') other_breaks = true;
    if (c == ' ') {
      if (first) leading_space = true;
      if (last) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (brk) {
      if (first) leading_break = true;
      if (last) trailing_break = true;
      if (previous_space) space_break = true;
      previous_break = true;
      previous_space = false;
    } else {
      previous_space = previous_break = false;
    }
    preceded_by_ws = c == ' ' || c == '\t' || brk;
    i += ch.width;
  }
  a.multiline = line_breaks;
  if (leading_space || leading_break || trailing_space || trailing_break) a.block_plain = false;
  if (trailing_space) a.block = false;
  if (break_space) a.block_plain = a.single_quoted = false;
  if (space_break || special) a.block_plain = a.single_quoted = a.block = false;
  // A block scalar would write U+0085, U+2028 and U+2029 raw, and a reader takes them for line
  // breaks (the first becomes a line feed, the others end the line without the block's indentation):
  // only escapes keep them.
  if (other_breaks) a.block = false;
  if (line_breaks) a.block_plain = false;
  if (block_indicators) a.block_plain = false;
  return a;
}

// The style a text gets, in a simple key or elsewhere.
// `ascii`: the text is a `plain_ascii` one.
ScalarStyle choose(std::string_view text, ScalarStyle requested, bool simple_key, bool ascii) {
  ScalarStyle style = requested;
  if (style == ScalarStyle::Any) {
    if (!ascii && text.find('\n') != std::string_view::npos) style = ScalarStyle::Literal;
    else if (looks_like_non_string(text)) style = ScalarStyle::SingleQuoted;
    else style = ScalarStyle::Plain;
  }
  // Folded blocks are written as literal ones (no folding); one line needs no block at all.
  if (style == ScalarStyle::Folded)
    style = text.find('\n') == std::string_view::npos ? choose(text, ScalarStyle::Any, simple_key, ascii)
                                                      : ScalarStyle::Literal;
  Analysis a = analyze(text, ascii);
  if (simple_key && a.multiline) return ScalarStyle::DoubleQuoted;
  if (style == ScalarStyle::Plain) {
    if (!a.block_plain || (text.empty() && simple_key)) style = ScalarStyle::SingleQuoted;
  }
  // Line breaks inside single quotes would need folding rules; double quotes say them plainly.
  if (style == ScalarStyle::SingleQuoted && (!a.single_quoted || a.multiline)) style = ScalarStyle::DoubleQuoted;
  if (style == ScalarStyle::Literal && (!a.block || simple_key)) style = ScalarStyle::DoubleQuoted;
  return style;
}

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

Emitter::Slot Emitter::slot() const {
  if (frames_.empty()) return Slot::Root;
  const Frame& f = frames_.back();
  if (!f.is_map) return Slot::SeqItem;
  if (!f.expect_value) return Slot::MapKey;
  return f.complex_key ? Slot::ComplexValue : Slot::MapValue;
}

void Emitter::newline_if_needed() {
  if (!out_.empty() && out_.back() != '\n') out_ += '\n';
}
void Emitter::space_if_needed() {
  if (!out_.empty() && out_.back() != ' ' && out_.back() != '\n') out_ += ' ';
}

void Emitter::write_prefix(Slot s, bool complex) {
  if (s == Slot::Root || s == Slot::MapValue) return;
  Frame& f = frames_.back();
  if (s == Slot::ComplexValue) {
    newline_if_needed();
    indent_to(f.indent);
    out_ += ": ";
    return;
  }
  const bool first = f.count == 0 && f.inline_first;
  if (!first) {
    newline_if_needed();
    indent_to(f.indent);
  }
  if (s == Slot::SeqItem) out_ += "- ";
  else if (complex) out_ += "? ";
}

void Emitter::write_tag(std::string_view tag) {
  if (tag.empty()) return;
  space_if_needed();
  constexpr std::string_view kStd = "tag:yaml.org,2002:";
  if (tag.starts_with(kStd)) {
    out_ += "!!";
    out_.append(tag.substr(kStd.size()));
  } else if (tag.starts_with('!')) {
    out_.append(tag);
  } else {
    out_ += "!<";
    out_.append(tag);
    out_ += '>';
  }
}

void Emitter::finish_node(bool complex_key) {
  if (frames_.empty()) {
    root_done_ = true;
    newline_if_needed();
    return;
  }
  Frame& f = frames_.back();
  if (!f.is_map) {
    ++f.count;
  } else if (!f.expect_value) {
    f.expect_value = true;
    f.complex_key = complex_key;
  } else {
    f.expect_value = false;
    f.complex_key = false;
    ++f.count;
  }
}

Status Emitter::begin_collection(bool is_map, std::string_view tag) {
  if (root_done_) return fail("YAML writer: a document holds one root node");
  Slot s = slot();
  write_prefix(s, /*complex=*/s == Slot::MapKey);
  Frame child;
  child.is_map = is_map;
  if (frames_.empty()) {
    child.indent = 0;
  } else {
    const Frame& parent = frames_.back();
    if (s == Slot::MapValue) {
      child.indent = is_map ? parent.indent + 2 : parent.indent;  // sequences under a key: not indented
    } else {
      child.indent = parent.indent + 2;
      child.inline_first = true;
    }
  }
  if (!tag.empty()) {
    write_tag(tag);
    child.inline_first = false;
  }
  frames_.push_back(child);
  return {};
}

Status Emitter::end_collection(bool is_map) {
  if (frames_.empty() || frames_.back().is_map != is_map)
    return fail(is_map ? "YAML writer: no mapping to end" : "YAML writer: no sequence to end");
  Frame f = frames_.back();
  if (f.is_map && f.expect_value) return fail("YAML writer: mapping key without a value");
  frames_.pop_back();
  if (f.count == 0) {
    space_if_needed();
    out_ += is_map ? "{}" : "[]";
  }
  // A collection in key position makes the pair a complex one.
  finish_node(/*complex_key=*/true);
  return {};
}

Status Emitter::begin_mapping(std::string_view tag) { return begin_collection(true, tag); }
Status Emitter::end_mapping() { return end_collection(true); }
Status Emitter::begin_sequence(std::string_view tag) { return begin_collection(false, tag); }
Status Emitter::end_sequence() { return end_collection(false); }

Status Emitter::integer(std::int64_t v) { return plain(std::to_string(v)); }
Status Emitter::unsigned_integer(std::uint64_t v) { return plain(std::to_string(v)); }

Status Emitter::scalar(std::string_view text, ScalarStyle requested, std::string_view tag) {
  if (root_done_) return fail("YAML writer: a document holds one root node");
  Slot s = slot();
  bool complex = false;
  const bool ascii = plain_ascii(text);
  if (s == Slot::MapKey) {
    // libyaml's rule for simple keys: one line, at most 128 bytes with the tag.
    complex = text.size() + tag.size() > 128 || (!ascii && text.find_first_of("\r\n") != std::string_view::npos);
    if (!complex && !ascii) {
      for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) {
          Char ch = decode(text, i);
          if (is_break(ch.cp)) complex = true;
        }
      }
    }
  }
  ScalarStyle style = choose(text, requested, s == Slot::MapKey && !complex, ascii);
  write_prefix(s, complex);
  write_tag(tag);
  space_if_needed();
  switch (style) {
    case ScalarStyle::Any:
    case ScalarStyle::Plain: write_plain(text); break;
    case ScalarStyle::SingleQuoted: write_single(text); break;
    case ScalarStyle::DoubleQuoted: write_double(text); break;
    case ScalarStyle::Literal:
    case ScalarStyle::Folded: write_literal(text, block_indent()); break;
  }
  if (s == Slot::MapKey && !complex) out_ += ':';
  finish_node(complex);
  return {};
}

void Emitter::write_single(std::string_view t) {
  out_ += '\'';
  for (char c : t) {
    if (c == '\'') out_ += '\'';
    out_ += c;
  }
  out_ += '\'';
}

void Emitter::write_double(std::string_view t) {
  out_ += '"';
  for (std::size_t i = 0; i < t.size();) {
    auto b = static_cast<unsigned char>(t[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out_ += static_cast<char>(b);
      ++i;
      continue;
    }
    Char ch = decode(t, i);
    const char32_t c = ch.cp;
    if (ch.valid && is_printable(c) && !is_break(c) && c != '"' && c != '\\') {
      out_.append(t.substr(i, ch.width));
      i += ch.width;
      continue;
    }
    i += ch.width;
    out_ += '\\';
    switch (c) {
      case 0: out_ += '0'; continue;
      case 0x07: out_ += 'a'; continue;
      case 0x08: out_ += 'b'; continue;
      case 0x09: out_ += 't'; continue;
      case 0x0A: out_ += 'n'; continue;
      case 0x0B: out_ += 'v'; continue;
      case 0x0C: out_ += 'f'; continue;
      case 0x0D: out_ += 'r'; continue;
      case 0x1B: out_ += 'e'; continue;
      case '"': out_ += '"'; continue;
      case '\\': out_ += '\\'; continue;
      case 0x85: out_ += 'N'; continue;
      case 0xA0: out_ += '_'; continue;
      case 0x2028: out_ += 'L'; continue;
      case 0x2029: out_ += 'P'; continue;
      default: break;
    }
    int digits;
    if (c <= 0xFF) out_ += 'x', digits = 2;
    else if (c <= 0xFFFF) out_ += 'u', digits = 4;
    else out_ += 'U', digits = 8;
    for (int k = digits - 1; k >= 0; --k) out_ += kHex[(c >> (4 * k)) & 0xF];
  }
  out_ += '"';
}

void Emitter::write_literal(std::string_view t, int indent) {
  out_ += '|';
  if (t.front() == ' ' || t.front() == '\n') out_ += '2';  // content starts with blanks: say its indent
  if (t.back() != '\n') out_ += '-';
  else if (t.size() == 1 || t[t.size() - 2] == '\n') out_ += '+';
  out_ += '\n';
  bool line_start = true;
  for (char c : t) {
    if (c == '\n') {
      out_ += '\n';
      line_start = true;
      continue;
    }
    if (line_start) {
      indent_to(indent);
      line_start = false;
    }
    out_ += c;
  }
}

Status Emitter::value_inner(const Value& v, std::string_view tag) {
  switch (v.kind()) {
    case Value::Kind::Null: return scalar("null", ScalarStyle::Plain, tag);
    case Value::Kind::Bool: return scalar(*v.as_bool() ? "true" : "false", ScalarStyle::Plain, tag);
    case Value::Kind::Number: return scalar(v.as_number()->text(), ScalarStyle::Plain, tag);
    case Value::Kind::String: {
      // A plain text style means nothing more than "no quotes were needed when read"; the text may
      // have changed since, so the text rule decides again.
      ScalarStyle s = v.style() == ScalarStyle::Plain ? ScalarStyle::Any : v.style();
      return scalar(*v.as_string(), s, tag);
    }
    case Value::Kind::Sequence: {
      TVN_TRY(begin_sequence(tag));
      for (const Value& item : *v.as_sequence()) TVN_TRY(value(item));
      return end_sequence();
    }
    case Value::Kind::Mapping: {
      TVN_TRY(begin_mapping(tag));
      for (const auto& e : *v.as_mapping()) {
        TVN_TRY(value(e.key()));
        TVN_TRY(value(e.value));
      }
      return end_mapping();
    }
    case Value::Kind::Tagged: {
      // A tag on a tagged value has no text form; the outer tag is kept.
      const Tagged& t = *v.as_tagged();
      return value_inner(t.value.untagged(), t.tag);
    }
  }
  return {};
}

Status Emitter::value(const Value& v) { return value_inner(v, {}); }

namespace {

// A little over the emitted size (texts, indentation, indicators, line feeds), so that a big
// document is written into one buffer rather than one that doubles its way up, copying as it goes.
std::size_t size_estimate(const Value& v, std::size_t depth) {
  switch (v.kind()) {
    case Value::Kind::String: return v.as_string()->size() + 8;
    case Value::Kind::Sequence: {
      std::size_t n = 4;
      for (const auto& item : *v.as_sequence()) n += 2 * depth + 4 + size_estimate(item, depth + 1);
      return n;
    }
    case Value::Kind::Mapping: {
      std::size_t n = 4;
      for (const auto& e : *v.as_mapping())
        n += 2 * depth + 4 + size_estimate(e.key(), depth + 1) + size_estimate(e.value, depth + 1);
      return n;
    }
    case Value::Kind::Tagged: return v.as_tagged()->tag.size() + 4 + size_estimate(v.as_tagged()->value, depth);
    default: return 24;
  }
}

}  // namespace

std::string to_string(const Value& v) {
  Emitter e;
  e.reserve(size_estimate(v, 0));
  discard(e.value(v), "the emitter keeps what it wrote; a value it cannot write is left out of the text");
  return e.take();
}

}  // namespace tolvane::yaml
