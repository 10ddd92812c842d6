// Settings-managed keys: the values the application's settings own in the runtime configuration
// (controller, ports, mode, LAN, log, IPv6 and delay keys; the TUN keys the base configuration sets;
// whatever the DNS override applied). Enhancement items may write them, but their values never reach
// the core: the pipeline takes a reference snapshot, names each value an item changed away from it
// (a warn line in that item's log), tells the user once per new list, and puts the values back.
//
// The snapshots and comparisons are pure. The one piece of process-wide state, the last published
// list and the pending notice text, lives in `DiscardedKeys` behind its own lock.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/yaml/value.h"
#include "src/enhance/script-engine.h"

namespace tolvane::enhance {

inline constexpr std::string_view kManagedCoreKeys[] = {
    "external-controller", "external-controller-pipe", "external-controller-cors", "secret",
    "mixed-port",          "socks-port",               "port",                     "mode",
    "allow-lan",           "log-level",                "ipv6",                     "unified-delay"};

inline constexpr std::string_view kDiscardedKeysNotice = "enhance::discarded_keys";

struct ManagedSnapshot {
  yaml::Mapping core;
  yaml::Mapping tun;
  yaml::Mapping dns;
  std::optional<yaml::Value> hosts;
};

[[nodiscard]] std::vector<std::string> managed_tun_keys(const yaml::Mapping& base);
[[nodiscard]] ManagedSnapshot build_managed_snapshot(const yaml::Mapping& config,
                                                     const std::vector<std::string>& tun_keys,
                                                     yaml::Mapping applied_override);
[[nodiscard]] ManagedSnapshot snapshot_managed_keys(const ManagedSnapshot& reference, const yaml::Mapping& config);
[[nodiscard]] std::vector<std::string> diff_managed_keys(const ManagedSnapshot& reference,
                                                         const ManagedSnapshot& before,
                                                         const ManagedSnapshot& after);
[[nodiscard]] ScriptLogLine discarded_key_log_line(std::string_view name);
[[nodiscard]] yaml::Mapping restore_managed_keys(ManagedSnapshot snapshot, yaml::Mapping config);

// Sends a front-end notice: status key and message text.
using NoticeSender = std::function<void(std::string_view status, std::string_view message)>;

// The last published list of discarded-key names and the pending notice text.
class DiscardedKeys {
 public:
  // Records `names`; when they differ from the last published list and are not empty, sets the
  // pending text and sends "enhance::discarded_keys" (after the lock is released).
  void publish(std::vector<std::string> names, const NoticeSender& send);
  // The pending text, taken out of its slot.
  [[nodiscard]] std::optional<std::string> take_notice();

 private:
  std::mutex mu_;
  std::vector<std::string> last_;
  std::optional<std::string> pending_;
};

// The process-wide state and its notice sender: the front-end notice "enhance::discarded_keys"
// unless another sender is installed (tests, tools); nullptr sends nothing.
[[nodiscard]] DiscardedKeys& discarded_keys_state();
void set_discarded_keys_sender(NoticeSender send);
void publish_discarded_keys(std::vector<std::string> names);
// The command `take_discarded_keys_notice`: the pending text or nothing (null).
[[nodiscard]] std::optional<std::string> take_discarded_keys_notice();

}  // namespace tolvane::enhance
