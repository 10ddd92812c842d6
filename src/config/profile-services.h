// Small services other parts of the program ask of the profile list: the tray's profile menu, the
// relation of a uid to the current profile, and the fingerprint of a profile's DNS policy entries.
//
// None of them changes the list or touches a file. The fingerprint ties a user's confirmation of
// a profile's DNS policy entries to exactly those entries: it hashes the uid with a canonical JSON
// form of the entries, so reordering keys changes nothing while any other edit does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "libs/yaml/value.h"
#include "src/config/profiles.h"

namespace tolvane::config {

struct TrayProfileEntry {
  std::string_view uid;   // a view into the list
  std::string_view name;  // a view into the list
  bool current = false;

  friend bool operator==(const TrayProfileEntry&, const TrayProfileEntry&) = default;
};

// None without `items`; else one entry per item that has both a uid and a name, in list order.
[[nodiscard]] std::optional<std::vector<TrayProfileEntry>> tray_profile_entries(const IProfiles& list);

// True for the current uid itself and for the uids of its five companions (or, where it names none,
// the global ones: "Merge", "Script", "Rules", "Proxies", "Groups"); false without a current profile.
[[nodiscard]] bool is_current_related(const IProfiles& list, std::string_view uid);

// 64 lowercase hex digits over the uid, a zero byte and the compact, key-sorted JSON of the non-empty
// "proxy-server-nameserver", "proxy-server-nameserver-policy" and "nameserver-policy" entries of the
// configuration's "dns" mapping; none when there are none. A key that is null, a sequence or a
// mapping fails the conversion. It is the only form: the pipeline's DNS decision compares the stored
// confirmation with it, so whoever makes a confirmation makes it with this function.
[[nodiscard]] Result<std::optional<std::string>> profile_dns_policy_fingerprint(std::string_view uid,
                                                                                const yaml::Mapping& config);

}  // namespace tolvane::config
