#include "libs/media-unlock/check-time.h"

#include <date/tz.h>

#include <cstdlib>
#include <exception>
#include <string_view>

#include "libs/base/clock.h"

namespace tolvane::media_unlock {
namespace {

// The zone in force now, or none when neither TZ nor the system names one the rules know.
const date::time_zone* zone_in_force() {
  try {
    if (const char* tz = std::getenv("TZ")) {
      std::string_view name(tz);
      if (name.starts_with(":")) name.remove_prefix(1);
      if (name.empty()) return nullptr;
      return date::locate_zone(name);
    }
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::string local_time_string(std::chrono::system_clock::time_point at) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  if (const date::time_zone* zone = zone_in_force()) {
    try {
      return date::format("%Y-%m-%d %H:%M:%S", zone->to_local(seconds));
    } catch (const std::exception&) {
      // A zone whose rules cannot place this instant: the UTC reading below.
    }
  }
  return date::format("%Y-%m-%d %H:%M:%S", seconds);
}

std::string local_time_string() { return local_time_string(clock().system_now()); }

}  // namespace tolvane::media_unlock
