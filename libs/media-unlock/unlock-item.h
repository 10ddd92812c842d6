// `UnlockItem`: the result of one streaming-service check, as the unlock page shows it: the
// service's display name, the check's status text, and, when the check learned them, the region and
// the local time of the check.
//
// The record crosses to the front end as JSON only. Every key is always written, so an absent region
// or time comes out as null and the page never has to tell a missing key from an empty value.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

}  // namespace tolvane::media_unlock
