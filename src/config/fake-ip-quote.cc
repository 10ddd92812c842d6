/*
 * Walks the text once, holding whether a filter list is open and how far its key is indented. A
 * line can close the list, open one, be rewritten as an item of it, or be copied as it stands.
 * Output lines end in a bare newline, so CRLF text comes out with LF and a last line without a
 * newline gains one.
 */
#include "src/config/fake-ip-quote.h"

#include <cstddef>

namespace tolvane::config::yaml_emitter {

std::string quote_fake_ip_filters(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  // The key's indentation while a filter list is open. (Not an optional: g++ 12 at -O2 takes the
  // value read after a check of it for an unset one.)
  bool in_list = false;
  std::size_t list_indent = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);

    std::size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    std::string_view rest = line.substr(indent);

    // YAML lets the dashes sit at the key's own indentation, so a dash line there keeps the list
    // open.
    if (in_list && indent <= list_indent) {
      if (rest.size() < 2 || !rest.starts_with("- ")) in_list = false;
    }
    if (!in_list && rest == "fake-ip-filter:") {
      in_list = true;
      list_indent = indent;
      out.append(line);
      out += '\n';
      continue;
    }
    if (in_list && indent >= list_indent && rest.starts_with("- ")) {
      std::string_view item = rest.substr(2);
      out.append(line.substr(0, indent));
      out += "- ";
      const bool quoted = item.starts_with('"') || item.starts_with('\'');
      const bool needs = !item.empty() && !quoted &&
                         (item.starts_with('.') || item.starts_with('+') || item.find('*') != std::string_view::npos);
      if (needs) {
        out += '\'';
        for (char c : item) {
          // Inside single quotes YAML writes a quote as two, so `*.it's` becomes `'*.it''s'`.
          if (c == '\'') out += '\'';
          out += c;
        }
        out += '\'';
      } else {
        out.append(item);
      }
      out += '\n';
      continue;
    }
    out.append(line);
    out += '\n';
  }
  return out;
}

}  // namespace tolvane::config::yaml_emitter
