/*
 * Fetches one page and decides from its text alone. The three letters after the first marker are
 * checked for form, then looked up among the blocked codes. The fetch and the decision are
 * separate, so the decision can be run on any text without a client.
 */
#include <algorithm>
#include <array>

#include "libs/media-unlock/checks.h"
#include "libs/media-unlock/region.h"

namespace tolvane::media_unlock {
namespace {

// Compared with the page's code as found, so entries must be three upper-case letters;
// normalize_region is applied only afterwards.
constexpr std::array<std::string_view, 9> kGeminiBlocked = {"CHN", "RUS", "BLR", "CUB", "IRN",
                                                            "PRK", "SYR", "HKG", "MAC"};
constexpr std::string_view kGeminiMarker = ",2,1,200,\"";

}  // namespace

UnlockItem gemini_item(std::string_view page) {
  // Only the first marker counts; a later one never saves a bad first code.
  std::size_t at = page.find(kGeminiMarker);
  // The absence test comes first because at is npos then and the sum would wrap. The marker has 10
  // characters: found at 50 in a page of 62, it leaves 2, too few for a code, so the result is
  // "Failed".
  if (at == std::string_view::npos || page.size() - (at + kGeminiMarker.size()) < 3)
    return make_unlock_item(UNLOCK_SERVICE_NAMES[4], "Failed", std::nullopt);
  std::string_view code = page.substr(at + kGeminiMarker.size(), 3);
  // Refuses a shorter quoted code: for US" the third character is the quote.
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    return make_unlock_item(UNLOCK_SERVICE_NAMES[4], "Failed", std::nullopt);
  bool blocked = std::find(kGeminiBlocked.begin(), kGeminiBlocked.end(), code) != kGeminiBlocked.end();
  return make_unlock_item(UNLOCK_SERVICE_NAMES[4], blocked ? "No" : "Yes", normalize_region(code));
}

runtime::Task<UnlockItem> check_gemini(CheckClient& client) {
  auto op = client.send(CheckRequest::get(client.endpoints().gemini_web));
  auto reply = co_await std::move(op);
  if (!reply) co_return make_unlock_item(UNLOCK_SERVICE_NAMES[4], "Failed", std::nullopt);
  co_return gemini_item(reply->body);
}

}  // namespace tolvane::media_unlock
