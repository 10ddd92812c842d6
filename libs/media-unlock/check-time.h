// The check time of a result: local wall-clock time as "%Y-%m-%d %H:%M:%S", always whole seconds and
// without a zone. The time is the process clock's system reading; the zone is the one in force at the
// call (TZ when it names a zone, else the system's), looked up in the date library's copy of the
// system's zone rules each time, so a change of zone shows in the next stamp. Where no zone can be
// found the stamp is in UTC.
#pragma once

#include <chrono>
#include <string>

namespace tolvane::media_unlock {

[[nodiscard]] std::string local_time_string();
// The same for a given instant.
[[nodiscard]] std::string local_time_string(std::chrono::system_clock::time_point at);

}  // namespace tolvane::media_unlock
