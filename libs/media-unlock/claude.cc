/*
 * Reads the region code from the site's trace page and makes one record of it: a listed code gives
 * "No", another code "Yes", and a page without a region line "Failed".
 */
#include <algorithm>
#include <array>

#include "libs/base/ascii.h"
#include "libs/base/space.h"
#include "libs/media-unlock/checks.h"
#include "libs/media-unlock/page.h"
#include "libs/media-unlock/region.h"

namespace tolvane::media_unlock {
namespace {

constexpr std::array<std::string_view, 10> kClaudeBlocked = {"AF", "BY", "CN", "CU", "HK", "IR", "KP", "MO", "RU", "SY"};

}  // namespace

runtime::Task<UnlockItem> check_claude(CheckClient& client) {
  auto trace_op = fetch_trace_region(client, client.endpoints().claude_web + "/cdn-cgi/trace");
  std::optional<std::string> loc = co_await std::move(trace_op);
  if (!loc) co_return make_unlock_item(UNLOCK_SERVICE_NAMES[3], "Failed", std::nullopt);
  // The list holds upper-case codes and the match is exact, so " hk" has to become "HK" first.
  std::string code = ascii_upper(trim_unicode_space(*loc));
  bool blocked = std::find(kClaudeBlocked.begin(), kClaudeBlocked.end(), code) != kClaudeBlocked.end();
  co_return make_unlock_item(UNLOCK_SERVICE_NAMES[3], blocked ? "No" : "Yes", normalize_region(code));
}

}  // namespace tolvane::media_unlock
