/*
 * Keeps the two built-in scripts as string literals and gives them out as views, which stay valid
 * for the program's whole life, or as chain items that own their copy.
 */
#include "src/enhance/builtin-items.h"

#include <string>

namespace tolvane::enhance {
namespace {

constexpr std::string_view kModeGuard =
    "// This function is exported for use by the Clash core\r\n"
    "// eslint-disable-next-line unused-imports/no-unused-vars\r\n"
    "function main(config, _name) {\r\n"
    "  if (config.mode === 'script') {\r\n"
    "    config.mode = 'rule'\r\n"
    "  }\r\n"
    "  return config\r\n"
    "}\r\n";

// A text such as 'h3' becomes ['h3']; a value that is already a list fails the typeof test and is
// left alone, so a second run changes nothing.
constexpr std::string_view kHysteriaAlpn =
    "// This function is exported for use by the Clash core\r\n"
    "// eslint-disable-next-line unused-imports/no-unused-vars\r\n"
    "function main(config, _name) {\r\n"
    "  if (Array.isArray(config.proxies)) {\r\n"
    "    config.proxies.forEach((p, i) => {\r\n"
    "      if (p.type === 'hysteria' && typeof p.alpn === 'string') {\r\n"
    "        config.proxies[i].alpn = [p.alpn]\r\n"
    "      }\r\n"
    "    })\r\n"
    "  }\r\n"
    "  return config\r\n"
    "}\r\n";

}  // namespace

std::string_view hysteria_alpn_script() { return kHysteriaAlpn; }
std::string_view mode_guard_script() { return kModeGuard; }

std::vector<std::pair<CoreKind, ChainItem>> builtin_chain_items() {
  std::vector<std::pair<CoreKind, ChainItem>> out;
  // The core number only tags the pair; both cores get the same two texts.
  for (CoreKind kind : {CoreKind{0}, CoreKind{1}}) {
    out.emplace_back(kind, ChainItem{std::string(kHysteriaAlpnUid), ChainScript{std::string(kHysteriaAlpn)}});
    out.emplace_back(kind, ChainItem{std::string(kModeGuardUid), ChainScript{std::string(kModeGuard)}});
  }
  return out;
}

}  // namespace tolvane::enhance
