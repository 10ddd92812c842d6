// `UnlockItem`: the result of one streaming-service check, as the unlock page shows it: the
// service's display name, the check's status text, and, when the check learned them, the region and
// the local time of the check.
//
// The record crosses to the front end as JSON only. Every key is always written, so an absent region
// or time comes out as null and the page never has to tell a missing key from an empty value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/base/error.h"
#include "libs/json/writer.h"

namespace tolvane::media_unlock {

struct UnlockItem {
  std::string name;
  std::string status;
  std::optional<std::string> region;
  std::optional<std::string> check_time;

  friend bool operator==(const UnlockItem&, const UnlockItem&) = default;

  // {"name":…,"status":…,"region":…|null,"check_time":…|null}, in that order.
  void serialize_json(json::Writer& out) const;
  [[nodiscard]] std::string to_json() const;
};

// A list of results: a JSON array of the objects in list order ("[]" when empty).
void serialize_unlock_items(json::Writer& out, const std::vector<UnlockItem>& items);
[[nodiscard]] std::string unlock_items_json(const std::vector<UnlockItem>& items);

// The twelve services by service index: the order of the pending list, the order a full run starts
// the checks in, and the numbering of `unlock_item_order`. Each check reports under its own entry.
inline constexpr std::array<std::string_view, 12> UNLOCK_SERVICE_NAMES = {
    "哔哩哔哩大陆", "哔哩哔哩港澳台", "ChatGPT Web",  "Claude",      "Gemini",  "YouTube Premium",
    "Bahamut Anime", "Netflix",       "Disney+",      "Prime Video", "Spotify", "TikTok",
};

// The index byte that names no service.
inline constexpr std::uint8_t kNoService = 255;

// The one builder of a check result: name and status copied, the region as given, and the check
// time taken now (`local_time_string`).
[[nodiscard]] UnlockItem make_unlock_item(std::string_view name, std::string status,
                                          std::optional<std::string> region);

// The pending list the page shows before any check: the twelve names, "Pending", no region or time.
[[nodiscard]] std::vector<UnlockItem> get_unlock_items();

// The index of the service whose display name is exactly `name` (bytes and length), else kNoService.
[[nodiscard]] std::uint8_t unlock_item_order(std::string_view name);

// A status code with its standard reason phrase, as the composed status texts write it ("404 Not
// Found", "599 <unknown status code>").
[[nodiscard]] std::string status_display(unsigned status);

// The Disney+ check's success record: "Yes" with the region display text of the code.
[[nodiscard]] UnlockItem disney_plus_yes_item(std::string_view code);

// The refresh token of a token reply that was read, or, when reading failed, the Disney+ record
// "Failed (Cannot extract refresh token: <status> <reason>)". The read error itself is dropped.
struct TokenResponse;
[[nodiscard]] std::variant<std::string, UnlockItem> disney_plus_token_or_item(Result<TokenResponse> token,
                                                                              unsigned status);

}  // namespace tolvane::media_unlock
