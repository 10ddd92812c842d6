// Settings-managed keys: the values the application's settings own in the runtime configuration
// (controller, ports, mode, LAN, log, IPv6 and delay keys; the TUN keys the base configuration sets;
// whatever the DNS override applied). Enhancement items may write them, but their values never reach
// the core: the pipeline takes a reference snapshot, names each value an item changed away from it
// (a warn line in that item's log), tells the user once per new list, and puts the values back.
//
// The snapshots and comparisons are pure. The one piece of state, the last published list and the
// pending notice text, lives in `DiscardedKeys` behind its own lock; the program owns one and hands
// it to the pipeline that publishes and to the command that takes the notice.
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

// The front-end notice "enhance::discarded_keys" with the given message.
void send_discarded_keys_notice(std::string_view status, std::string_view message);

// The last published list of discarded-key names and the pending notice text.
class DiscardedKeys {
 public:
  // `send` tells the user of a new list: the front-end notice unless another sender is given
  // (tests, tools); nullptr sends nothing.
  explicit DiscardedKeys(NoticeSender send = send_discarded_keys_notice) : send_(std::move(send)) {}

  // Records `names`; when they differ from the last published list and are not empty, sets the
  // pending text and sends "enhance::discarded_keys" (after the lock is released).
  void publish(std::vector<std::string> names);
  // The pending text, taken out of its slot: what the command `take_discarded_keys_notice` answers.
  [[nodiscard]] std::optional<std::string> take_notice();

 private:
  const NoticeSender send_;
  std::mutex mu_;
  std::vector<std::string> last_;
  std::optional<std::string> pending_;
};

}  // namespace tolvane::enhance
