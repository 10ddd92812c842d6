/*
 * Turns byte strings into padded Base64 text and back. Both directions pass through one 24-bit
 * number per group: encoding fills it with three bytes and cuts it into four 6-bit indices,
 * decoding does the reverse. Decoding fails on any text the encoder would not have produced.
 */
#include "libs/encoding/base64.h"

#include <fmt/format.h>

namespace tolvane::encoding {

std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero bits: "M" is 0x4D, which gives the indices 19 and 16 and so
    // "TQ==".
    unsigned v = b(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return fail("Invalid input length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the third or fourth place of the last group; anywhere else '='
      // falls through and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once padding has begun, a further symbol is invalid, so "TQ=A" fails at offset 3.
      v[k] = pad ? -1 : value(c);
      if (v[k] < 0)
        return fail(c == '=' ? "Invalid padding"
                             : fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(c), i + k));
    }
    if (pad == 1 && text[i + 2] == '=') return fail("Invalid padding");
    // "TR==" shows the check below: R is 17, its low four bits are 0001, and the leftover bit
    // makes the group fail.
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // The bits a padded group leaves over must be zero, so every byte string has one encoding.
    if ((pad == 2 && (n & 0xFFFF) != 0) || (pad == 1 && (n & 0xFF) != 0))
      return fail(fmt::format("Invalid last symbol {}, offset {}.",
                              static_cast<unsigned char>(text[i + 3 - pad]), i + 3 - pad));
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace tolvane::encoding
