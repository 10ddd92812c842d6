// What the program keeps of the desktop's proxy settings while its own proxy is written there: for
// each store, the user's keys from before the program's first write (to put back when the program's
// proxy goes off) and the setting the program wrote last (to tell its own write, still in place,
// from a change the user made since, which is the user's and is left alone).
//
// They live in a small file of the program's home, replaced atomically and readable by the user
// alone (0600), so that a crash or a kill with the program's proxy on still finds them at the next
// start. The file is bounded and checked before it is believed: a link, anything but a regular file,
// a file of another user, one over `kKeptMaxBytes` or one that does not read as kept values is not
// trusted, and reads as an error its caller logs and treats as nothing kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "platform/internet-settings/desktop-proxy.h"

namespace tolvane::platform::internet_settings {

// The file's name in the program's home.
inline constexpr std::string_view kKeptProxyFile = "desktop-proxy-kept.json";
// Two stores with a few keys each take a few hundred bytes; a kioslaverc line may be long.
inline constexpr std::uint64_t kKeptMaxBytes = std::uint64_t{4} << 20;

struct KeptStore {
  StoreKeys user;                // the store's keys before the program's first write
  DesktopProxySettings written;  // what the program wrote there last
  // While a write over an earlier one of the program's is under way: that earlier one, which the
  // store still holds should the program end before the write lands.
  std::optional<DesktopProxySettings> written_before;
  // Whether the store holds one of the program's writes.
  [[nodiscard]] bool holds_own(const DesktopProxySettings& current) const {
    return current == written || (written_before && current == *written_before);
  }
  friend bool operator==(const KeptStore&, const KeptStore&) = default;
};

// By store name ("GSettings", "kioslaverc").
using KeptValues = std::map<std::string, KeptStore>;

// The kept values; none kept when the file is not there.
[[nodiscard]] Result<KeptValues> read_kept_values(const std::filesystem::path& path);
// Replaces the file with `values`, or removes it when nothing is kept.
[[nodiscard]] Status write_kept_values(const std::filesystem::path& path, const KeptValues& values);

}  // namespace tolvane::platform::internet_settings
