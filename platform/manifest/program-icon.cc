#include "platform/manifest/program-icon.h"

#include <regex>

namespace tolvane::platform::manifest {

namespace {

// The value of one attribute of a tag, quoted as the build writes them.
std::string attribute(const std::string& tag, const char* name) {
  const std::regex pattern(std::string("\\s") + name + "\\s*=\\s*\"([^\"]*)\"", std::regex::icase);
  std::smatch m;
  return std::regex_search(tag, m, pattern) ? m[1].str() : std::string();
}

bool names_an_icon(const std::string& rel) {
  // "icon" among the link's relations ("icon", "shortcut icon"), not "apple-touch-icon" alone.
  const std::regex word("(^|\\s)icon(\\s|$)", std::regex::icase);
  return std::regex_search(rel, word);
}

}  // namespace

std::vector<IconFile> program_icons(const AssetTable& table) {
  std::vector<IconFile> out;
  const auto document = table.lookup("/index.html");
  if (!document) return out;
  const std::regex link("<link\\b[^>]*>", std::regex::icase);
  for (auto it = std::sregex_iterator(document->begin(), document->end(), link); it != std::sregex_iterator(); ++it) {
    const std::string tag = it->str();
    if (!names_an_icon(attribute(tag, "rel"))) continue;
    const std::string href = attribute(tag, "href");
    if (!href.starts_with('/')) continue;
    if (auto bytes = table.lookup(href)) out.push_back({href, std::move(*bytes)});
  }
  return out;
}

}  // namespace tolvane::platform::manifest
