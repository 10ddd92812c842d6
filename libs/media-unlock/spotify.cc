/*
 * Asks the country selector once and derives region and status separately. The region comes from
 * the address the request ended at, or from the body when that address names none; the status
 * comes from the HTTP code and the body text. The region is therefore attached whatever the status
 * says.
 */
#include "libs/base/ascii.h"
#include "libs/media-unlock/checks.h"
#include "libs/media-unlock/page.h"
#include "libs/media-unlock/region.h"

namespace tolvane::media_unlock {
namespace {

constexpr std::string_view kSpotifyName = UNLOCK_SERVICE_NAMES[10];

// The path of an absolute address, without query and fragment, as it is written.
std::string_view url_path(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  // The search starts behind "://" so that its slashes are not taken for the path. If a query or
  // fragment comes before any slash, there is no path.
  std::size_t start = url.find_first_of("/?#", scheme + 3);
  if (start == std::string_view::npos || url[start] != '/') return {};
  std::size_t end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

std::optional<std::string> spotify_region_from_url(std::string_view final_url) {
  std::string_view path = url_path(final_url);
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string_view rest = path.substr(1);
  std::string_view segment = rest.substr(0, rest.find('/'));
  // "api" is the request's own first segment: no redirect named a country.
  if (segment.empty() || segment == "api") return std::nullopt;
  // Keeps what stands before the first hyphen: "hk-en" becomes "HK" with its flag in front.
  return normalize_region(ascii_upper(segment.substr(0, segment.find('-'))));
}

std::optional<std::string> spotify_region_from_body(std::string_view text) {
  auto value = value_after_marker(text, "\"countryCode\":\"");
  // An empty country code counts as none, so the record shows no region instead of an empty one.
  if (!value || value->empty()) return std::nullopt;
  return normalize_region(ascii_upper(*value));
}

std::string_view spotify_status(unsigned status, std::string_view text) {
  // These two codes mean a refusal and must be tested before the general range check, which would
  // turn them into "Failed".
  if (status == 403 || status == 451) return "No";
  if (status < 200 || status > 299) return "Failed";
  // The text is lower-cased first, so the phrase is found in any ASCII letter case.
  return text_contains(ascii_lower(text), "not available in your country") ? "No" : "Yes";
}

runtime::Task<UnlockItem> check_spotify(CheckClient& client) {
  CheckRequest request =
      CheckRequest::get(client.endpoints().spotify_web + "/api/content/v1/country-selector?platform=web&format=json");
  request.keep_unread = true;  // an unreadable body counts as an empty one
  auto op = client.send(std::move(request));
  auto reply = co_await std::move(op);
  if (!reply) co_return make_unlock_item(kSpotifyName, "Failed", std::nullopt);
  std::optional<std::string> region = spotify_region_from_url(reply->final_url);
  if (!region) region = spotify_region_from_body(reply->body);
  co_return make_unlock_item(kSpotifyName, std::string(spotify_status(reply->status, reply->body)), std::move(region));
}

}  // namespace tolvane::media_unlock
