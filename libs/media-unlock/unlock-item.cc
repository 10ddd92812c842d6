/*
 * Builds the records of the unlock checks and writes them as JSON. Finished records go through
 * `make_unlock_item`, which stamps the local time, while the pending list is built directly and
 * has no time. The single-record and list forms share `serialize_json`, so an object looks the
 * same in both. The Disney+ helpers turn that check's outcomes into such records.
 */
#include "libs/media-unlock/unlock-item.h"

#include <fmt/format.h>

#include "libs/http-status/reason-phrase.h"
#include "libs/media-unlock/check-time.h"
#include "libs/media-unlock/region.h"
#include "libs/media-unlock/reply-records.h"

namespace tolvane::media_unlock {
namespace {

// Writes null for an absent text, so the key the caller has just written always gets a value.
void optional_text(json::Writer& out, const std::optional<std::string>& text) {
  if (text) out.string(*text);
  else out.null();
}

}  // namespace

void UnlockItem::serialize_json(json::Writer& out) const {
  out.begin_object();
  out.key("name").string(name);
  out.key("status").string(status);
  out.key("region");
  optional_text(out, region);
  out.key("check_time");
  optional_text(out, check_time);
  out.end_object();
}

std::string UnlockItem::to_json() const {
  json::Writer out;
  serialize_json(out);
  return out.take();
}

void serialize_unlock_items(json::Writer& out, const std::vector<UnlockItem>& items) {
  out.begin_array();
  for (const auto& item : items) item.serialize_json(out);
  out.end_array();
}

std::string unlock_items_json(const std::vector<UnlockItem>& items) {
  json::Writer out;
  serialize_unlock_items(out, items);
  return out.take();
}

UnlockItem make_unlock_item(std::string_view name, std::string status, std::optional<std::string> region) {
  // The time is taken when the record is built, so callers should build it once the outcome is
  // known and not before the request.
  return UnlockItem{std::string(name), std::move(status), std::move(region), local_time_string()};
}

std::vector<UnlockItem> get_unlock_items() {
  std::vector<UnlockItem> items;
  items.reserve(UNLOCK_SERVICE_NAMES.size());
  for (std::string_view name : UNLOCK_SERVICE_NAMES)
    items.push_back(UnlockItem{std::string(name), "Pending", std::nullopt, std::nullopt});
  return items;
}

std::uint8_t unlock_item_order(std::string_view name) {
  for (std::size_t i = 0; i < UNLOCK_SERVICE_NAMES.size(); ++i)
    if (UNLOCK_SERVICE_NAMES[i] == name) return static_cast<std::uint8_t>(i);
  return kNoService;
}

std::string status_display(unsigned status) {
  return fmt::format("{} {}", status, http_status::reason_phrase(status));
}

UnlockItem disney_plus_yes_item(std::string_view code) {
  return make_unlock_item("Disney+", "Yes", normalize_region(code));
}

// The variant tells the caller how to go on: a string is the token for the next step, an
// `UnlockItem` is the finished result. `status` is used only on failure, where 404 gives "Failed
// (Cannot extract refresh token: 404 Not Found)".
std::variant<std::string, UnlockItem> disney_plus_token_or_item(Result<TokenResponse> token, unsigned status) {
  if (token) return std::move(token->refresh_token);
  return make_unlock_item(
      "Disney+",
      "Failed (Cannot extract refresh token: " + status_display(status) + ")",
      std::nullopt);
}

}  // namespace tolvane::media_unlock
