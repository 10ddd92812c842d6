/*
 * Converts between UTF-8 and UTF-16LE held as plain bytes. Both reading directions share decode(),
 * where a flag chooses between refusing broken input and replacing it with U+FFFD; the writing
 * direction always replaces.
 */
#include "libs/encoding/utf16.h"

#include <cstdint>

namespace tolvane::encoding {

namespace {

// The low byte comes first: 3D D8 reads as 0xD83D. The caller must make sure that i + 1 is in
// range.
std::uint32_t unit_at(std::string_view bytes, std::size_t i) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
}

// Decodes; `strict` refuses what the lossy form replaces.
std::optional<std::string> decode(std::string_view bytes, bool strict) {
  // The lossy form drops an odd last byte instead, as the loop takes only whole units.
  if (strict && bytes.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint32_t u = unit_at(bytes, i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      std::uint32_t low = unit_at(bytes, i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate that gets here has no partner. Only this unit is replaced; the next one is read
    // on its own.
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (strict) return std::nullopt;
      u = 0xFFFD;
    }
    append_utf8(out, u);
  }
  return out;
}

}  // namespace

// Does not check cp: callers must keep out surrogates and values above 0x10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf16le_from_utf8(std::string_view utf8) {
  std::string out;
  auto put = [&](std::uint32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  };
  for (std::size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    // The lead byte sets the length; 0 marks a byte that cannot start a sequence.
    std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = n != 0 && i + n <= utf8.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      auto c = static_cast<unsigned char>(utf8[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms, such as C0 80 for NUL, as well as surrogates and values past the
    // last code point.
    if (ok && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) {
      put(0xFFFD);
      // Moves on by one byte only, so a cut-off E4 B8 yields two U+FFFD and a valid character
      // after a bad byte is kept.
      i += 1;
      continue;
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

// The dereference holds because decode() returns nullopt only when strict.
std::string utf8_from_utf16le(std::string_view bytes) { return *decode(bytes, false); }

std::optional<std::string> utf8_from_utf16le_strict(std::string_view bytes) { return decode(bytes, true); }

}  // namespace tolvane::encoding
