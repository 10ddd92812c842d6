/*
 * Judges YouTube Premium from a single request for its English page. The region comes from the
 * first of several places in the page that yields one, and the status from refusal and offer
 * phrases. The two are read independently, so a refused or failed status can still carry a region.
 * A request without a reply gives "Failed" and no region.
 */
#include <array>
#include <span>

#include "libs/base/ascii.h"
#include "libs/base/space.h"
#include "libs/media-unlock/checks.h"
#include "libs/media-unlock/page.h"
#include "libs/media-unlock/region.h"

namespace tolvane::media_unlock {
namespace {

constexpr std::array<std::string_view, 3> kYoutubeRefusals = {"youtube premium is not available in your country",
                                                              "premium is not available in your country",
                                                              "premium is not available in your region"};
// Matched against the lowered page, so even the JSON key and its value are written in lower case
// here.
constexpr std::array<std::string_view, 3> kOffers = {"youtube premium", "ad-free", "\"browseid\":\"spunlimited\""};
// Tried in this order; the first key with a value wins, and the page element is read only when
// none has one.
constexpr std::array<std::string_view, 3> kRegionKeys = {"GL", "countryCode", "country_code"};

bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  for (std::string_view p : phrases)
    if (text_contains(text, p)) return true;
  return false;
}

// The element text after the first `id="country-code"` (or, only without it, `id='country-code'`).
std::optional<std::string_view> country_code_element(std::string_view page) {
  std::size_t at = page.find("id=\"country-code\"");
  if (at == std::string_view::npos) at = page.find("id='country-code'");
  if (at == std::string_view::npos) return std::nullopt;
  // Both spellings of the attribute are 17 characters long, so the search for the tag's end starts
  // just after the closing quote.
  std::size_t open = page.find('>', at + 17);
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t close = page.find('<', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  // For `<span id="country-code"> de </span>` the slice between `>` and `<` is " de ", trimmed to
  // "de". The view points into `page` and must not outlive it.
  std::string_view value = trim_unicode_space(page.substr(open + 1, close - open - 1));
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> youtube_premium_region(std::string_view page) {
  for (std::string_view key : kRegionKeys)
    if (auto value = extract_quoted_value(page, key)) return ascii_upper(*value);
  if (auto element = country_code_element(page)) return ascii_upper(*element);
  return std::nullopt;
}

std::string_view youtube_premium_status(unsigned status, std::string_view page) {
  std::string lower = ascii_lower(page);
  // Refusals are tested first because a refusal can contain an offer phrase: "youtube premium is
  // not available in your country" includes "youtube premium". They count under any HTTP status.
  if (contains_any(lower, kYoutubeRefusals)) return "No";
  // An offer phrase on an error page proves nothing, so "Yes" also needs a 2xx status.
  if (status >= 200 && status <= 299 && contains_any(lower, kOffers)) return "Yes";
  return "Failed";
}

runtime::Task<UnlockItem> check_youtube_premium(CheckClient& client) {
  auto op = client.send(CheckRequest::get(client.endpoints().youtube_web + "/premium?hl=en"));
  auto reply = co_await std::move(op);
  if (!reply) co_return make_unlock_item(UNLOCK_SERVICE_NAMES[5], "Failed", std::nullopt);
  std::optional<std::string> region;
  // `normalize_region` is applied here and not in `youtube_premium_region`, which returns the bare
  // upper-case code.
  if (auto code = youtube_premium_region(reply->body)) region = normalize_region(*code);
  co_return make_unlock_item(UNLOCK_SERVICE_NAMES[5], std::string(youtube_premium_status(reply->status, reply->body)),
                             std::move(region));
}

}  // namespace tolvane::media_unlock
