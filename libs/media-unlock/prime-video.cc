/*
 * Sends one GET for the service's front page and judges the answer by the body text alone; the
 * HTTP status plays no part here. The restriction marker gives "No", a territory gives "Yes" with
 * its region text, and a page with neither is a page error.
 */
#include "libs/media-unlock/checks.h"
#include "libs/media-unlock/page.h"
#include "libs/media-unlock/region.h"

namespace tolvane::media_unlock {
namespace {

constexpr std::string_view kPrimeName = UNLOCK_SERVICE_NAMES[9];

}  // namespace

UnlockItem prime_video_item(std::string_view page) {
  // The restriction marker wins over a territory on the same page.
  if (page.find("isServiceRestricted") != std::string_view::npos)
    return make_unlock_item(kPrimeName, "No (Service Not Available)", std::nullopt);
  if (auto territory = value_after_marker(page, "\"currentTerritory\":\""))
    return make_unlock_item(kPrimeName, "Yes", normalize_region(*territory));
  return make_unlock_item(kPrimeName, "Failed (PAGE ERROR)", std::nullopt);
}

runtime::Task<UnlockItem> check_prime_video(CheckClient& client) {
  auto op = client.send(CheckRequest::get(client.endpoints().prime_web + "/"));
  auto reply = co_await std::move(op);
  if (!reply) {
    // Incomplete is the one error kind reported as an unreadable response; every other kind counts
    // as a connection failure.
    bool unreadable = reply.error().is(ErrorKind::Incomplete);
    co_return make_unlock_item(kPrimeName, unreadable ? "Failed (Cannot Read Response)" : "Failed (Network Connection)",
                               std::nullopt);
  }
  co_return prime_video_item(reply->body);
}

}  // namespace tolvane::media_unlock
