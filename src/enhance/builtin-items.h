// The two script items the program itself puts into the enhancement chain, one pair per core: the
// hysteria ALPN fix (a single ALPN text becomes a list) and the mode guard ("script" mode becomes
// "rule"). Their texts are kept byte for byte, CRLF line ends included.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "src/enhance/chain.h"

namespace tolvane::enhance {

// Which core a built-in chain item is meant for: 0 "zelto-mihomo", 1 "zelto-mihomo-alpha".
using CoreKind = std::uint8_t;
// The four pairs: (0, hysteria ALPN), (0, mode guard), (1, hysteria ALPN), (1, mode guard).
[[nodiscard]] std::vector<std::pair<CoreKind, ChainItem>> builtin_chain_items();
inline constexpr std::string_view kHysteriaAlpnUid = "zelto_hy_alpn";
inline constexpr std::string_view kModeGuardUid = "zelto_meta_guard";
[[nodiscard]] std::string_view hysteria_alpn_script();
[[nodiscard]] std::string_view mode_guard_script();

}  // namespace tolvane::enhance
