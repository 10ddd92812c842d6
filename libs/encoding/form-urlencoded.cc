/*
 * Joins name and value pairs into one text, escaping both sides so that a '=' or '&' inside them
 * cannot pass for a separator.
 */
#include "libs/encoding/form-urlencoded.h"

namespace tolvane::encoding {
namespace {

void append_encoded(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, so that bytes from 0x80 up give hex indices of 0 to 15: 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_';
    if (c == ' ') {
      out += '+';
    } else if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

}  // namespace

std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // No separator before the first pair; an empty list gives an empty text.
    if (i) out += '&';
    append_encoded(out, pairs[i].first);
    out += '=';
    append_encoded(out, pairs[i].second);
  }
  return out;
}

}  // namespace tolvane::encoding
