// `StoreServices`: what the configuration store calls in other subsystems, as one narrow interface
// handed to the store's root at construction.
//
// The store does not own the enhancement pipeline, the core manager's provider staging, the tray or
// the front end; the program object (src/main/program.h) builds an implementation that reaches the
// real ones, and a test of the store builds one with doubles. Each method has the store's fallback
// as its default body, so an implementation overrides only what its subsystem provides.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task.h"
#include "libs/yaml/yaml.h"
#include "src/config/profiles.h"
#include "src/notify/announce.h"
#include "src/notify/contract.h"

namespace tolvane::config {

// What the runtime generation saw of the DNS override for the profile it generated.
struct DnsOverrideObservation {
  std::optional<std::string> current_confirmation;  // matches the profile's DNS policy entries now
  std::optional<std::string> used_confirmation;     // the confirmation the generation started from
  std::string profile_uid;                          // empty without a current profile
  bool applied = false;                             // the override is in force after the generation
  bool requested = false;                           // the profile's resolved switch it started from

  friend bool operator==(const DnsOverrideObservation&, const DnsOverrideObservation&) = default;
};

// One line a user script logged: (level, text).
using ScriptLogLine = std::pair<std::string, std::string>;
using ScriptLogs = std::map<std::string, std::vector<ScriptLogLine>>;

// What the enhancement pipeline answers the store.
struct EnhanceResult {
  yaml::Mapping config;
  std::set<std::string> exists_keys;
  ScriptLogs chain_logs;
  std::optional<DnsOverrideObservation> dns_observation;
};

class StoreServices {
 public:
  virtual ~StoreServices() = default;

  // Builds the runtime configuration from a profile list (reads the store, changes nothing).
  // Default: fails with "the enhancement pipeline is not installed".
  [[nodiscard]] virtual runtime::Task<Result<EnhanceResult>> enhance_config(IProfiles profiles);
  // Rewrites and stages the provider paths of a runtime mapping for the core (home folder given).
  // Default: changes nothing.
  [[nodiscard]] virtual runtime::Task<Status> build_runtime_bundle(yaml::Mapping& config, std::filesystem::path home);
  // Rebuilds the tray menu; the store ignores its failure. Default: nothing.
  [[nodiscard]] virtual runtime::Task<Status> update_tray_menu();
  // Rebuilds the tray tooltip from the current state. Default: nothing.
  [[nodiscard]] virtual runtime::Task<void> update_tray_tooltip();
  // Front-end refresh. Default: `Handle::request_refresh`.
  virtual void request_refresh(notify::RefreshKind kind);
  // A notice to the front end (the DNS sync's auto-disabled notice). Default: `notice_message`.
  virtual void raise_notice(notify::NoticeStatus status, std::string message);
};

}  // namespace tolvane::config
