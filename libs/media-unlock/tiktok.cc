/*
 * Works out TikTok's status and region from one or two page requests. The trace page is asked
 * first, and its answer stands if it carries a region and did not fail. Otherwise the home page is
 * asked as well and the two answers are merged. Both probes read status and region from the reply
 * with the same two functions.
 */
#include <array>

#include "libs/base/ascii.h"
#include "libs/media-unlock/checks.h"
#include "libs/media-unlock/page.h"
#include "libs/media-unlock/region.h"

namespace tolvane::media_unlock {
namespace {

constexpr std::string_view kTikTokName = UNLOCK_SERVICE_NAMES[11];
// These must stay in lower case, since they are searched for in the lowered page text.
constexpr std::array<std::string_view, 3> kTikTokRefusals = {"access denied", "not available in your region",
                                                             "tiktok is not available"};

}  // namespace

std::string_view tiktok_status(unsigned status, std::string_view text) {
  if (status == 403 || status == 451) return "No";
  // The phrases below count only in a 2xx reply: a 404 page that says "access denied" is "Failed",
  // not "No".
  if (status < 200 || status > 299) return "Failed";
  std::string lower = ascii_lower(text);
  for (std::string_view phrase : kTikTokRefusals)
    if (text_contains(lower, phrase)) return "No";
  return "Yes";
}

std::optional<std::string> tiktok_region(std::string_view text) {
  auto value = extract_quoted_value(text, "region");
  if (!value) return std::nullopt;
  // Only the part before the first hyphen counts: "us-east" gives "us". Without a hyphen `find`
  // returns npos and the whole value is kept.
  std::string_view part = value->substr(0, value->find('-'));
  if (part.empty()) return std::nullopt;
  return normalize_region(ascii_upper(part));
}

runtime::Task<TikTokProbe> probe_tiktok_page(CheckClient& client, std::string url) {
  auto op = client.send(CheckRequest::get(std::move(url)));
  auto reply = co_await std::move(op);
  if (!reply) co_return TikTokProbe{"Failed", std::nullopt};
  // The region is read whatever the status, so a 403 page that names one still yields "No" with a
  // region.
  co_return TikTokProbe{std::string(tiktok_status(reply->status, reply->body)), tiktok_region(reply->body)};
}

runtime::Task<UnlockItem> check_tiktok(CheckClient& client) {
  const std::string& site = client.endpoints().tiktok_web;
  auto trace_op = probe_tiktok_page(client, site + "/cdn-cgi/trace");
  TikTokProbe first = co_await std::move(trace_op);
  if (first.region && first.status != "Failed") co_return make_unlock_item(kTikTokName, first.status, std::move(first.region));
  // The answer is still open: the home page decides, after the trace has finished.
  auto home_op = probe_tiktok_page(client, site + "/");
  TikTokProbe second = co_await std::move(home_op);
  // A "No" from the trace page is final. A "Yes" that came without a region gives way to the home
  // page's status.
  std::string status = first.status == "No" ? first.status : second.status;
  std::optional<std::string> region = first.region ? std::move(first.region) : std::move(second.region);
  co_return make_unlock_item(kTikTokName, std::move(status), std::move(region));
}

}  // namespace tolvane::media_unlock
