// The update cache: one downloaded release package kept in "update_cache" under the application home
// between its background download and its installation, as "pending_update.bin" (the bytes as
// downloaded) and "pending_update.json" (`UpdateCacheMeta`). A cached package is handed out only for
// exactly the offered version and only after its minisign signature, trusted comment included,
// verifies against the updater's key; anything else deletes the cache.
//
// The start-up's check of a pending update reads `read_update_cache_meta` for the cached version and
// `load_cached_update` for the verified bytes. All four operations do their file work on the
// caller's thread and take no lock.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "src/core/updater/updater-parts.h"

namespace tolvane::core::updater {

struct UpdateCacheMeta {
  std::string version;        // as the update endpoint announced it
  std::string downloaded_at;  // UTC, RFC 3339 with "+00:00"

  friend bool operator==(const UpdateCacheMeta&, const UpdateCacheMeta&) = default;
};

// {"version", "downloaded_at"}, pretty-printed with two blanks, no line feed at the end.
[[nodiscard]] std::string meta_json_text(const UpdateCacheMeta& meta);
// Both members required, each a string; a repeated member or trailing text makes it unreadable.
[[nodiscard]] Result<UpdateCacheMeta> parse_meta(std::string_view text);
// The time as `downloaded_at` writes it: no, 3, 6 or 9 fraction digits, the fewest that show it.
[[nodiscard]] std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// Writes the package, then its record with the current time; logs "Update cache written: …".
[[nodiscard]] Status write_update_cache(std::string_view package, const std::string& version);
[[nodiscard]] Result<UpdateCacheMeta> read_update_cache_meta();
// The verified bytes of the offered release, or nothing; an unusable cache is logged and deleted.
[[nodiscard]] std::optional<std::string> load_cached_update(const UpdaterParts& parts, const AvailableUpdate& update);
// Deletes the folder; logs "Update cache deleted", or a warning when that fails; silent when it
// is not there.
void clean_update_cache();

}  // namespace tolvane::core::updater
