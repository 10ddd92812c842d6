// Copying the remote providers' cache files back from the service core's runtime folder into the
// home, so that the program's own copies follow what the service core downloaded.
//
// A copy is read chunk by chunk into a temporary file beside the local one and counts only when it
// is complete and stable: the service reports the same length and modification stamp for every
// chunk, the file is at least 2 s old by the process clock's wall time, the core's update stamps of
// the provider did not move while it was read, and a last read at its end confirms length and
// stamp. Only then is it renamed over the local file, and only when the content differs. Caches
// that are not ready count as pending and a later attempt (at most four, 15 s apart) tries again.
// Attempts never overlap; the commit waits in the service-operation slot, so it never runs during a
// service installation or a backup restore.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::core::manager {

class CoreManager;

inline constexpr std::chrono::seconds kProviderSyncAfterStart{15};
inline constexpr std::chrono::seconds kProviderSyncPause{15};
inline constexpr unsigned kProviderSyncAttempts = 4;
inline constexpr std::chrono::seconds kRuntimeFileLimit{15};

// One remote provider of the current runtime configuration; the destination is its cache file's
// path inside the service's runtime folder and, the same, inside the home.
struct ProviderCacheTarget {
  std::string name;
  std::string destination;
  std::string url;
  std::string section;  // "rule-providers" or "proxy-providers"
  friend bool operator==(const ProviderCacheTarget&, const ProviderCacheTarget&) = default;
};

// (section, name) to the provider's last update in nanoseconds since the epoch, as the core says.
using ProviderStamps = std::map<std::pair<std::string, std::string>, std::optional<std::uint64_t>>;

struct ProviderSyncCount {
  std::uint64_t synced = 0;
  std::uint64_t pending = 0;
  friend bool operator==(const ProviderSyncCount&, const ProviderSyncCount&) = default;
};

// One answer of "/clash/runtime-file".
struct RuntimeFilePiece {
  std::string hex;
  std::uint64_t len = 0;
  std::optional<std::uint64_t> modified;
};
struct RuntimeFileMissing {};
struct RuntimeFileSessionEnded {};
using RuntimeFileAnswer = std::variant<RuntimeFilePiece, RuntimeFileMissing, RuntimeFileSessionEnded>;

// An RFC 3339 date-time as nanoseconds since the epoch; none when it does not parse, lies before
// 1970 or does not fit 64 bits.
[[nodiscard]] std::optional<std::uint64_t> provider_stamp(std::string_view text);

// Two hex digits a byte ("hex payload has an odd length", "hex payload is malformed").
[[nodiscard]] Result<std::string> decode_hex_payload(std::string_view text);

// Spawns the sync task with its first delay unless one is still waiting for its first attempt.
void schedule_provider_cache_sync(std::shared_ptr<CoreManager> manager, std::chrono::nanoseconds delay);
runtime::Task<void> run_provider_cache_sync_task(std::shared_ptr<CoreManager> manager, std::chrono::nanoseconds delay);
// One attempt (`index` from 0); answers whether another should follow.
runtime::Task<bool> sync_provider_caches_with_retry(std::shared_ptr<CoreManager> manager, unsigned index);
runtime::Task<Result<ProviderSyncCount>> sync_runtime_providers_by_service(std::shared_ptr<CoreManager> manager);

// The targets of a runtime configuration text, staged against `home`.
[[nodiscard]] Result<std::vector<ProviderCacheTarget>> provider_cache_targets(const std::string& runtime_yaml,
                                                                             const std::filesystem::path& home);

}  // namespace tolvane::core::manager
