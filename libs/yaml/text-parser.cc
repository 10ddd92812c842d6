#include "libs/yaml/text-parser.h"

#include <cstdint>
#include <cstring>
#include <optional>

namespace tolvane::yaml::detail {

namespace {

// The number of characters of `text` when libyaml's reader takes every one of them as it stands:
// well-formed UTF-8 of the characters YAML allows (tab, line breaks, printable ASCII, U+0085,
// U+00A0 to U+D7FF, U+E000 to U+FFFD, U+10000 to U+10FFFF). None for any other text: its reader
// then reads it as always and words the error itself.
std::optional<std::size_t> plain_characters(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::size_t chars = 0;
  while (p < end) {
    // Printable ASCII eight bytes at a time: no byte with its top bit set, none below 0x20, no DEL.
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
      const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
      const std::uint64_t del = ((w ^ (kOnes * 0x7F)) - kOnes) & ~(w ^ (kOnes * 0x7F)) & kHigh;
      if (((w & kHigh) | below_space | del) == 0) {
        p += 8;
        chars += 8;
        continue;
      }
    }
    const unsigned char b = *p;
    if (b < 0x80) {
      if (!(b == 0x09 || b == 0x0A || b == 0x0D || (b >= 0x20 && b <= 0x7E))) return std::nullopt;
      ++p;
      ++chars;
      continue;
    }
    std::size_t width;
    std::uint32_t value;
    if ((b & 0xE0) == 0xC0) {
      width = 2;
      value = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      width = 3;
      value = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      width = 4;
      value = b & 0x07;
    } else {
      return std::nullopt;
    }
    if (static_cast<std::size_t>(end - p) < width) return std::nullopt;
    for (std::size_t k = 1; k < width; ++k) {
      if ((p[k] & 0xC0) != 0x80) return std::nullopt;
      value = (value << 6) | (p[k] & 0x3F);
    }
    const bool shortest = (width == 2 && value >= 0x80) || (width == 3 && value >= 0x800) || (width == 4 && value >= 0x10000);
    const bool allowed = value == 0x85 || (value >= 0xA0 && value <= 0xD7FF) || (value >= 0xE000 && value <= 0xFFFD) ||
                         (value >= 0x10000 && value <= 0x10FFFF);
    if (!shortest || !allowed) return std::nullopt;
    p += width;
    ++chars;
  }
  return chars;
}

// Past the text's closing NUL the scanner may look a few bytes ahead before it sees the end.
constexpr std::size_t kPadding = 8;

}  // namespace

TextParser::TextParser(std::string_view text, bool decoded_beforehand) {
  yaml_parser_initialize(&p_);
  yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // libyaml's reader decodes and checks its input a character at a time into a buffer of its own,
  // a good part of a large parse. A text it would take as it stands is handed over decoded instead:
  // the whole text in the reader's buffer with its closing NUL, the input read to its end, so the
  // reader has nothing left to do. Its byte order mark is the reader's to skip, so a text with one
  // is read as always, as is any other text (a reader error is worded by the reader).
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (!decoded_beforehand || text.starts_with(kBom)) return;
  const auto chars = plain_characters(text);
  if (!chars) return;
  decoded_ = std::make_unique_for_overwrite<unsigned char[]>(text.size() + 1 + kPadding);
  std::memcpy(decoded_.get(), text.data(), text.size());
  std::memset(decoded_.get() + text.size(), 0, 1 + kPadding);
  yaml_parser_set_encoding(&p_, YAML_UTF8_ENCODING);
  own_buffer_ = p_.buffer.start;
  p_.buffer.start = p_.buffer.pointer = decoded_.get();
  p_.buffer.last = decoded_.get() + text.size() + 1;
  p_.buffer.end = p_.buffer.last + kPadding;
  p_.unread = *chars + 1;
  p_.offset = text.size();
  p_.eof = 1;
}

TextParser::~TextParser() {
  if (own_buffer_) p_.buffer.start = p_.buffer.pointer = p_.buffer.last = p_.buffer.end = own_buffer_;
  yaml_parser_delete(&p_);
}

}  // namespace tolvane::yaml::detail
