// The service checks built so far, one per service index, each in the module of its service. A
// check takes the run's check client (which the caller keeps alive while the check runs) and
// answers one complete record under its own display name; it never fails towards its caller, retries
// nothing and logs nothing: every failure is its record's status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/base/error.h"

#include "libs/media-unlock/check-client.h"
#include "libs/media-unlock/unlock-item.h"
#include "libs/runtime/task-type.h"

namespace tolvane::media_unlock {

// Bilibili: one GET of the play address; "code" 0 is "Yes", -10403 "No", anything else "Failed".
[[nodiscard]] runtime::Task<UnlockItem> check_bilibili(CheckClient& client, std::string_view name, std::string url);
[[nodiscard]] runtime::Task<UnlockItem> check_bilibili_mainland(CheckClient& client);
[[nodiscard]] runtime::Task<UnlockItem> check_bilibili_hk_mo_tw(CheckClient& client);
// The fixed path and query of each edition's request.
inline constexpr std::string_view kBilibiliMainlandPath =
    "/pgc/player/web/playurl?avid=82846771&qn=0&type=&otype=json&ep_id=307247&fourk=1&fnver=0&fnval=16&module=bangumi";
inline constexpr std::string_view kBilibiliHkMoTwPath =
    "/pgc/player/web/playurl?avid=18281381&cid=29892777&qn=0&type=&otype=json&ep_id=183799&fourk=1&fnver=0&fnval=16"
    "&module=bangumi";

// ChatGPT Web: the chat site's trace region, then the API's cookie requirements.
[[nodiscard]] runtime::Task<UnlockItem> check_chatgpt(CheckClient& client);
// Claude: the trace region against the blocked codes.
[[nodiscard]] runtime::Task<UnlockItem> check_claude(CheckClient& client);
// Gemini: the three-letter code after the page's first marker, against the blocked codes.
[[nodiscard]] runtime::Task<UnlockItem> check_gemini(CheckClient& client);
// The Gemini page's decision alone: status and region from the page text.
[[nodiscard]] UnlockItem gemini_item(std::string_view page);

// YouTube Premium: the premium page's region and status.
[[nodiscard]] runtime::Task<UnlockItem> check_youtube_premium(CheckClient& client);
// The region code the page names, upper-cased (ASCII); it may be empty.
[[nodiscard]] std::optional<std::string> youtube_premium_region(std::string_view page);
// "No", "Yes" or "Failed" from the status code and the page.
[[nodiscard]] std::string_view youtube_premium_status(unsigned status, std::string_view page);

// Bahamut Anime: a device id, a token under fixed query values, and the main page's geo marker; all
// three requests carry a Windows browser's user agent of their own.
[[nodiscard]] runtime::Task<UnlockItem> check_bahamut_anime(CheckClient& client);
inline constexpr std::string_view kBahamutUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 Safari/537.36";
// The region the main page's first `data-geo="…"` names, as found.
[[nodiscard]] std::optional<std::string_view> bahamut_geo(std::string_view page);

// Netflix: the speed-test API, then two title pages at once, then the region page's redirect.
[[nodiscard]] runtime::Task<UnlockItem> check_netflix(CheckClient& client);
// Stage one alone: "Yes" with the first server's country, a "No" for a banned exit, or an interim
// status ("Failed (CDN API)", "Failed (解析错误)", "Unknown") that lets the title pages decide.
[[nodiscard]] runtime::Task<UnlockItem> check_netflix_speedtest(CheckClient& client);
// One title page's status code (its answer released unread), or the failure.
[[nodiscard]] runtime::Task<Result<std::uint16_t>> probe_netflix_title(CheckClient& client, std::string_view id);
// Both title pages, in flight together; the outcomes in the order of the titles.
using NetflixProbes = std::pair<Result<std::uint16_t>, Result<std::uint16_t>>;
[[nodiscard]] runtime::Task<NetflixProbes> join_netflix_probes(CheckClient& client);
inline constexpr std::string_view kNetflixTitleA = "81280792";
inline constexpr std::string_view kNetflixTitleB = "70143836";
inline constexpr std::string_view kNetflixRegionTitle = "80018499";
// The title pages' decision: the final status, or nothing when the region page is to decide.
[[nodiscard]] std::optional<std::string> netflix_titles_status(const NetflixProbes& probes);
// Stage three: the region from the region page's redirect address.
[[nodiscard]] runtime::Task<UnlockItem> fetch_netflix_region(CheckClient& client);
// The region code of a "location" header (absent: none); "us" wherever the address names none.
[[nodiscard]] std::string netflix_region_code(std::optional<std::string_view> location);

// Disney+: device registration, token exchange, the main site's redirect and the GraphQL refresh,
// with the main page's region as the fallback.
[[nodiscard]] runtime::Task<UnlockItem> check_disney_plus(CheckClient& client);
// The main page's quoted region as a "Yes" record, or nothing.
[[nodiscard]] runtime::Task<std::optional<UnlockItem>> check_disney_main_page(CheckClient& client);

// Prime Video: one page, judged by its markers alone.
[[nodiscard]] runtime::Task<UnlockItem> check_prime_video(CheckClient& client);
// The page's decision: status and region from the page text.
[[nodiscard]] UnlockItem prime_video_item(std::string_view page);

// Spotify: the country selector's status, its final address and its body.
[[nodiscard]] runtime::Task<UnlockItem> check_spotify(CheckClient& client);
[[nodiscard]] std::optional<std::string> spotify_region_from_url(std::string_view final_url);
[[nodiscard]] std::optional<std::string> spotify_region_from_body(std::string_view text);
[[nodiscard]] std::string_view spotify_status(unsigned status, std::string_view text);

// TikTok: the trace page, then, while the answer is open, the home page.
[[nodiscard]] runtime::Task<UnlockItem> check_tiktok(CheckClient& client);
struct TikTokProbe {
  std::string status;
  std::optional<std::string> region;
};
[[nodiscard]] runtime::Task<TikTokProbe> probe_tiktok_page(CheckClient& client, std::string url);
[[nodiscard]] std::string_view tiktok_status(unsigned status, std::string_view text);
[[nodiscard]] std::optional<std::string> tiktok_region(std::string_view text);

}  // namespace tolvane::media_unlock
