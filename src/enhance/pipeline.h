// The runtime configuration pipeline: the current profile, its five companion items, the global
// "Merge" and "Script" items, the base core configuration and a few settings become the one mapping
// the core runs, with its bookkeeping (the keys the profile side set, every item's log lines, the
// DNS decision).
//
// The pipeline works on values it owns: the caller hands in a snapshot of its inputs and gets a new
// outcome, so two runs may overlap and a dropped run leaves nothing behind. Only three failures end
// a run (the current profile's file or item, the DNS fingerprint); everything else degrades to a
// default item, no override or the configuration as it was. The item loads run at the same time on
// the blocking pool; user scripts run there too, under their own deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "libs/yaml/value.h"
#include "src/config/profiles.h"
#include "src/config/zelto.h"
#include "src/enhance/chain.h"
#include "src/enhance/core-settings.h"
#include "src/enhance/dns-decision.h"
#include "src/enhance/script-engine.h"
#include "src/utils/dirs.h"

namespace tolvane::enhance {

inline constexpr std::string_view kDnsConfigFile = "dns_config.yaml";

// Where a run's time went, on the process clock: the profile and its items read and parsed, the
// chain's own steps, and the user scripts' three parts (both passes together).
struct StageTimes {
  std::chrono::nanoseconds read_parse{}, chain{}, script_in{}, script_run{}, script_out{};
};

// What a run answers.
struct EnhanceOutcome {
  yaml::Mapping config;
  // Lower-cased top-level keys of the profile after its list edits, of every applied Merge mapping,
  // and those user scripts added or changed.
  std::set<std::string> exists_keys;
  // Log lines by the uid of the item that produced them ("" for a default item).
  std::map<std::string, std::vector<ScriptLogLine>> chain_logs;
  ProfileDnsDecision dns_decision;
  StageTimes stages;
};

// The settings a run reads: the chain's switches and the current profile's DNS entry.
struct EnhanceSettings {
  ChainSettings chain;
  bool dns_enabled = false;
  std::optional<std::string> dns_confirmation;
};

// The seven settings entries (with their stand-ins for absent values) and the DNS entry of
// `current_uid` (the empty text without a current profile).
[[nodiscard]] EnhanceSettings read_enhance_settings(const config::IZelto& settings, std::string_view current_uid);

// The inputs of a run, taken by value so that the run owns them.
struct EnhanceInputs {
  config::IProfiles profiles;  // the list to build from
  yaml::Mapping base;          // the base core configuration's latest value
  EnhanceSettings settings;    // read_enhance_settings of the latest settings for profiles.current
  // The application home: its "profiles" folder holds the items, "dns_config.yaml" the override.
  Result<std::filesystem::path> app_home = utils::dirs::app_home_dir();
  // Where items are read; nullptr: the application's readers under app_home/"profiles".
  std::shared_ptr<ChainItemFiles> files;
  // Records the final list of discarded managed keys; nullptr: the list is not recorded.
  std::function<void(std::vector<std::string>)> publish_discarded;
  EngineLimits script_limits;
};

// The nine values the pipeline assembles before it changes anything.
struct ChainInputs {
  yaml::Mapping profile_config;
  std::string profile_name;
  ChainItem merge, script, rules, proxies, groups, global_merge, global_script;
};

// The item a slot takes when its item is absent or cannot be loaded (slot order as in ChainInputs:
// 0 merge, 1 script, 2 rules, 3 proxies, 4 groups, 5 global merge, 6 global script).
[[nodiscard]] ChainItem default_chain_item(std::size_t slot);

// Assembles the chain inputs (current mapping, companion and global items, loaded concurrently).
// Fails with "failed to read current profile "UID"" or "failed to get current profile "UID"" over
// the cause.
[[nodiscard]] runtime::Task<Result<ChainInputs>> build_chain_inputs(config::IProfiles profiles,
                                                                    Result<std::filesystem::path> profiles_dir,
                                                                    std::shared_ptr<ChainItemFiles> files);

// One run of the pipeline.
[[nodiscard]] runtime::Task<Result<EnhanceOutcome>> enhance_config(EnhanceInputs inputs);

}  // namespace tolvane::enhance
