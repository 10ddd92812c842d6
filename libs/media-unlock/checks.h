// The service checks built so far, one per service index, each in the module of its service. A
// check takes the run's check client (which the caller keeps alive while the check runs) and
// answers one complete record under its own display name; it never fails towards its caller, retries
// nothing and logs nothing: every failure is its record's status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tolvane::media_unlock
