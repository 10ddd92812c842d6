/*
 * Turns member names into JSON keys and writes out the unlisted members of a record; a rename
 * found by key_of wins over the style.
 */
#include "libs/json/record.h"

namespace tolvane::json {

std::string styled_key(std::string_view member, KeyStyle style) {
  std::string out;
  out.reserve(member.size());
  bool upper_next = false;
  for (char ch : member) {
    if (ch != '_') {
      // Only ASCII letters a to z are raised, and the next character always clears the flag: in
      // camel style "dns_hijack" gives "dnsHijack", but "a_1b" gives "a1b".
      out.push_back(upper_next && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
      upper_next = false;
      continue;
    }
    switch (style) {
      case KeyStyle::Snake: out.push_back('_'); break;
      case KeyStyle::Kebab: out.push_back('-'); break;
      case KeyStyle::Camel: upper_next = true; break;
    }
  }
  return out;
}

namespace detail {

std::string key_of(std::string_view member, KeyStyle style, std::span<const KeyRename> renames) {
  for (const KeyRename& r : renames)
    if (r.member == member) return std::string(r.key);
  return styled_key(member, style);
}

}  // namespace detail

void write_others(std::string& out, const OtherMembers& others, bool first) {
  for (const auto& [k, v] : others) {
    if (!first) out.push_back(',');
    first = false;
    append_quoted(out, k);
    out.push_back(':');
    append_json(out, v);
  }
}

}  // namespace tolvane::json
