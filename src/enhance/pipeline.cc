/*
 * Turns the current profile into the configuration the core runs, through a fixed order of steps
 * that take the mapping and hand it on. enhance_config has build_chain_inputs load the profile and
 * its items, then applies list edits, base keys, built-in patches, the tun switch and the DNS
 * override. It then takes the managed reference snapshot, and run_pass applies the global and then
 * the profile's Merge and Script. Managed values are put back before the closing steps. The
 * mapping, keys, logs and times live in enhance_config's frame and reach run_pass by reference, so
 * each pass is awaited at once.
 */
#include "src/enhance/pipeline.h"

#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "libs/base/clock.h"
#include "libs/base/utf8.h"
#include "libs/runtime/task.h"
#include "src/config/profile-services.h"
#include "src/enhance/chain-files.h"
#include "src/enhance/dns.h"
#include "src/enhance/managed-keys.h"
#include "src/enhance/merge.h"
#include "src/enhance/script.h"
#include "src/enhance/seq.h"
#include "src/enhance/tidy.h"
#include "src/utils/core-name.h"
#include "libs/files/read-file.h"

namespace tolvane::enhance {

namespace fs = std::filesystem;

namespace {

// The slot number ties together kFallbackUids, default_chain_item and the `own` and `slots` arrays
// in build_chain_inputs; a reordering has to be made in all of them.
constexpr std::size_t kSlots = 7;
// The uids a slot looks up when the profile's option names none (the last two always).
constexpr std::array<std::string_view, kSlots> kFallbackUids = {"Merge", "Script", "Rules", "Proxies",
                                                                "Groups", "Merge", "Script"};

// The lower-cased text keys of a mapping (tags looked through), appended in mapping order.
void append_text_keys(const yaml::Mapping& m, std::vector<std::string>& keys) {
  for (const auto& e : m) {
    if (const std::string* k = e.key().untagged().as_string()) keys.push_back(ascii_lower(*k));
  }
}

config::SeqMap empty_seq() { return config::SeqMap{}; }

using LoadResult = Result<std::optional<ChainItem>>;

// A load that owns what it reads, so that a run dropped while it waits leaves nothing dangling.
// Built in a plain function: g++ 12 mishandles lambda temporaries inside a coroutine's co_await.
runtime::JoinHandle<LoadResult> start_item_load(config::PrfItem item, std::shared_ptr<ChainItemFiles> files) {
  auto& rt = runtime::current();
  return runtime::spawn(rt, runtime::spawn_blocking(rt, [item = std::move(item), files = std::move(files)] {
                          return load_chain_item_blocking(item, *files);
                        }));
}

// The override file's text, or nothing when it is missing or unreadable (dropped silently).
std::optional<std::string> read_override_text(const fs::path& path) {
  auto text = files::read_whole_file(path, files::kConfigFileRule);
  if (!text || !valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

runtime::Task<Result<std::optional<std::string>>> start_override_read(fs::path path) {
  return runtime::spawn_blocking([path = std::move(path)] { return read_override_text(path); });
}

// The parsed "dns_config.yaml" when the override applies and the file is a readable YAML mapping.
runtime::Task<std::optional<yaml::Mapping>> read_dns_override(Result<fs::path> home) {
  if (!home) co_return std::nullopt;
  fs::path path = *home / kDnsConfigFile;
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) co_return std::nullopt;
  auto op = start_override_read(std::move(path));
  auto text = co_await std::move(op);
  // Two layers are checked: the outer result covers the blocking job itself, the inner optional a
  // file that could not be read or is not UTF-8.
  if (!text || !*text) co_return std::nullopt;
  auto parsed = parse_mapping_text(**text);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

// A script item whose text is run (the default text never is).
bool holds_script(const ChainItem& item) {
  const auto* s = std::get_if<ChainScript>(&item.data);
  return s && s->text != kDefaultScriptText;
}

runtime::Task<ScriptAnswer> start_script(yaml::Mapping config, std::string text, std::string profile_name,
                                         EngineLimits limits) {
  return run_script_with_timeout(std::move(config), std::move(text), std::move(profile_name), limits);
}

// One Merge-and-Script pass (the global one or the profile's).
runtime::Task<void> run_pass(yaml::Mapping& config, ChainItem merge, ChainItem script, const std::string& profile_name,
                             const ManagedSnapshot& reference, std::vector<std::string>& keys,
                             std::map<std::string, std::vector<ScriptLogLine>>& chain_logs, EngineLimits limits,
                             StageTimes& stages) {
  // An item that holds another kind of data than its slot expects is skipped. The merge runs
  // before the script, so the script receives the merged mapping.
  if (auto* m = std::get_if<ChainMerge>(&merge.data)) {
    append_text_keys(m->mapping, keys);
    auto before = snapshot_managed_keys(reference, config);
    config = apply_merge_item(std::move(config), m->mapping);
    auto after = snapshot_managed_keys(reference, config);
    // Comparing with the state just before this item puts the blame on the item that made the
    // change. If the global Merge already moved `mode` to "global", a profile Merge that leaves it
    // there gets no line.
    auto names = diff_managed_keys(reference, before, after);
    if (!names.empty()) {
      auto& lines = chain_logs[merge.uid];
      for (const auto& name : names) lines.push_back(discarded_key_log_line(name));
    }
  }
  if (auto* s = std::get_if<ChainScript>(&script.data)) {
    auto before = snapshot_managed_keys(reference, config);
    // The mapping is moved into the script run, so `config` must not be read until the answer's
    // mapping is assigned back; that is why the `before` snapshot is taken first.
    auto op = start_script(std::move(config), std::move(s->text), profile_name, limits);
    ScriptAnswer answer = co_await std::move(op);
    stages.script_in += answer.times.in;
    stages.script_run += answer.times.run;
    stages.script_out += answer.times.out;
    keys.insert(keys.end(), std::make_move_iterator(answer.changed_keys.begin()),
                std::make_move_iterator(answer.changed_keys.end()));
    config = std::move(answer.config);
    auto after = snapshot_managed_keys(reference, config);
    for (const auto& name : diff_managed_keys(reference, before, after))
      answer.logs.push_back(discarded_key_log_line(name));
    // Assigning gives the script an entry even when it logged nothing, whereas a merge gets one
    // only when it touched a managed key.
    chain_logs[script.uid] = std::move(answer.logs);
  }
}

}  // namespace

EnhanceSettings read_enhance_settings(const config::IZelto& z, std::string_view current_uid) {
  EnhanceSettings s;
  s.chain.enable_tun_mode = z.enable_tun_mode.value_or(false);
  // Unlike the other switches here, this one counts as on when the setting is absent.
  s.chain.enable_builtin_enhanced = z.enable_builtin_enhanced.value_or(true);
  s.chain.zelto_socks_enabled = z.zelto_socks_enabled.value_or(false);
  s.chain.zelto_http_enabled = z.zelto_http_enabled.value_or(false);
  s.chain.enable_external_controller = z.enable_external_controller.value_or(false);
  s.chain.clash_core = z.clash_core.value_or(std::string(utils::kDefaultCore));
  auto entry = lookup_map_string(z, current_uid);
  s.dns_enabled = entry.enabled;
  s.dns_confirmation = std::move(entry.confirmation);
  return s;
}

// The companion defaults carry an empty uid, while the two global ones keep "Merge" and "Script",
// so the log lines of a default global item still appear under its own name.
ChainItem default_chain_item(std::size_t slot) {
  switch (slot) {
    case 0: return ChainItem{"", ChainMerge{}};
    case 1: return ChainItem{"", ChainScript{std::string(kDefaultScriptText)}};
    case 2: return ChainItem{"", ChainRules{empty_seq()}};
    case 3: return ChainItem{"", ChainProxies{empty_seq()}};
    case 4: return ChainItem{"", ChainGroups{empty_seq()}};
    case 5: return ChainItem{"Merge", ChainMerge{}};
    default: return ChainItem{"Script", ChainScript{std::string(kDefaultScriptText)}};
  }
}

runtime::Task<Result<ChainInputs>> build_chain_inputs(config::IProfiles profiles, Result<fs::path> profiles_dir,
                                                      std::shared_ptr<ChainItemFiles> files) {
  ChainInputs in;
  // Without a current profile the run still succeeds, on an empty mapping and defaults alone: the
  // stored global items are not looked up, and an error in `profiles_dir` goes unreported.
  if (!profiles.current) {
    in.merge = default_chain_item(0);
    in.script = default_chain_item(1);
    in.rules = default_chain_item(2);
    in.proxies = default_chain_item(3);
    in.groups = default_chain_item(4);
    in.global_merge = default_chain_item(5);
    in.global_script = default_chain_item(6);
    co_return in;
  }
  const std::string uid = *profiles.current;
  {
    Result<yaml::Mapping> mapping = std::unexpected(Error("no profiles folder"));
    if (profiles_dir) {
      auto op = profiles.current_mapping(*profiles_dir);
      mapping = co_await std::move(op);
    } else {
      mapping = std::unexpected(profiles_dir.error());
    }
    if (!mapping)
      co_return std::unexpected(std::move(mapping).error().context(fmt::format("failed to read current profile \"{}\"", uid)));
    in.profile_config = std::move(*mapping);
  }
  auto current = profiles.get_item(uid);
  if (!current)
    co_return std::unexpected(std::move(current).error().context(fmt::format("failed to get current profile \"{}\"", uid)));
  // This reference points at the item found in `profiles`, which the coroutine holds by value.
  const config::PrfItem& item = **current;

  std::array<std::string, kSlots> uids;
  // Starting from the fallbacks and overwriting the first five leaves slots 5 and 6 on the global
  // items. An option that names only a merge "m1" gives m1, Script, Rules, Proxies, Groups, Merge,
  // Script.
  for (std::size_t i = 0; i < kSlots; ++i) uids[i] = kFallbackUids[i];
  if (item.option) {
    const auto& o = *item.option;
    const std::optional<std::string>* own[] = {&o.merge, &o.script, &o.rules, &o.proxies, &o.groups};
    for (std::size_t i = 0; i < 5; ++i) {
      if (*own[i]) uids[i] = **own[i];
    }
  }
  in.profile_name = item.name.value_or(std::string());

  // All seven loads start before the first is awaited.
  std::array<runtime::JoinHandle<LoadResult>, kSlots> loads;
  // An item that is not found leaves its handle invalid, which the loop below reads as a request
  // for the default.
  for (std::size_t i = 0; i < kSlots; ++i) {
    auto found = i < 5 ? profiles.get_item(uids[i]) : profiles.find_item(uids[i]);
    if (found) loads[i] = start_item_load(**found, files);
  }
  std::array<ChainItem*, kSlots> slots = {&in.merge,   &in.script,       &in.rules,        &in.proxies,
                                          &in.groups, &in.global_merge, &in.global_script};
  for (std::size_t i = 0; i < kSlots; ++i) {
    std::optional<ChainItem> loaded;
    if (loads[i].valid()) {
      auto joined = co_await loads[i].join();
      // A failed task, a failed load and a load that yields no item all end in the slot's default,
      // so a broken companion item does not stop the run.
      if (joined && *joined) loaded = std::move(**joined);
    }
    *slots[i] = loaded ? std::move(*loaded) : default_chain_item(i);
  }
  co_return in;
}

runtime::Task<Result<EnhanceOutcome>> enhance_config(EnhanceInputs inputs) {
  const auto started = clock().steady_now();
  StageTimes stages;
  // Copied before `inputs.profiles` is moved away, because the fingerprint and the DNS decision
  // need the uid later.
  const std::string current_uid = inputs.profiles.current.value_or(std::string());
  std::shared_ptr<ChainItemFiles> files = inputs.files;
  Result<fs::path> profiles_dir = inputs.app_home ? Result<fs::path>(*inputs.app_home / "profiles")
                                                  : Result<fs::path>(std::unexpected(inputs.app_home.error()));
  if (!files) files = std::make_shared<HomeChainItemFiles>(profiles_dir);

  auto build = build_chain_inputs(std::move(inputs.profiles), std::move(profiles_dir), files);
  auto built = co_await std::move(build);
  if (!built) co_return std::unexpected(std::move(built).error());
  ChainInputs chain = std::move(*built);
  // A script to run: its host starts now, beside the chain's steps, if none is ready.
  if (holds_script(chain.script) || holds_script(chain.global_script))
    runtime::current().submit_blocking([] { prepare_script_host(); });
  const auto read = clock().steady_now();
  stages.read_parse = read - started;
  const ChainSettings& settings = inputs.settings.chain;

  // Taken from the profile as it was read, before list edits, base keys or user items can alter
  // its dns; the mapping is moved away just below.
  auto fingerprint = config::profile_dns_policy_fingerprint(current_uid, chain.profile_config);
  if (!fingerprint) co_return std::unexpected(std::move(fingerprint).error());
  ProfileDnsDecision decision = build_dns_decision(current_uid, std::move(*fingerprint), inputs.settings.dns_enabled,
                                                   inputs.settings.dns_confirmation);

  yaml::Mapping config = apply_seq_items(std::move(chain.profile_config), std::move(chain.rules),
                                         std::move(chain.proxies), std::move(chain.groups));
  std::vector<std::string> keys;
  // Recorded after the list edits but before the base keys go in, so that keys coming only from
  // the base configuration are not reported as set by the profile.
  append_text_keys(config, keys);
  // Must precede the next step, which moves `inputs.base` away.
  std::vector<std::string> tun_keys = managed_tun_keys(inputs.base);

  config = apply_base_config_keys(std::move(config), std::move(inputs.base), settings.base_switches());
  config = apply_builtin_patches(std::move(config), settings.clash_core, settings.enable_builtin_enhanced);
  config = apply_tun_switch(std::move(config), settings.enable_tun_mode);

  yaml::Mapping applied_override;
  if (decision.apply_override) {
    auto read = read_dns_override(inputs.app_home);
    auto override_map = co_await std::move(read);
    if (override_map) {
      auto r = apply_dns_config_override(std::move(config), std::move(*override_map));
      config = std::move(r.config);
      applied_override = std::move(r.applied);
    }
  }

  // The position defines what counts as managed: the base keys, tun switch and DNS override are
  // already in, and no user item has run. A step that sets a managed key after this point would
  // have its value reported as discarded and then reverted.
  const ManagedSnapshot reference = build_managed_snapshot(config, tun_keys, std::move(applied_override));
  std::map<std::string, std::vector<ScriptLogLine>> chain_logs;

  {
    // The global pass goes first, so the profile's own Merge and Script work on its result and
    // have the last word on unmanaged keys.
    auto pass = run_pass(config, std::move(chain.global_merge), std::move(chain.global_script), chain.profile_name,
                         reference, keys, chain_logs, inputs.script_limits, stages);
    co_await std::move(pass);
  }
  {
    auto pass = run_pass(config, std::move(chain.merge), std::move(chain.script), chain.profile_name, reference, keys,
                         chain_logs, inputs.script_limits, stages);
    co_await std::move(pass);
  }

  // With the reference also standing in as `before`, this names whatever ended up away from it,
  // whichever item did it. If one item sets `mode` to "global" and a later one restores "rule",
  // the first keeps its log line but `mode` is not listed here. It has to run before the restore,
  // which would erase the differences.
  auto discarded = diff_managed_keys(reference, reference, snapshot_managed_keys(reference, config));
  // An empty list is passed on too; DiscardedKeys::publish needs it to forget the previous list.
  if (inputs.publish_discarded) inputs.publish_discarded(std::move(discarded));

  // Restoring first means the steps below see the managed values instead of an item's. Ordering
  // comes last because the restore can append keys at the end of the mapping.
  config = restore_managed_keys(reference, std::move(config));
  config = open_bind_address_for_lan(std::move(config));
  config = prune_group_references(std::move(config));
  config = order_runtime_keys(std::move(config));

  EnhanceOutcome out;
  out.config = std::move(config);
  // The set drops the repeats that build up when the profile, a Merge and a script touch the same
  // key.
  out.exists_keys = std::set<std::string>(std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
  out.chain_logs = std::move(chain_logs);
  out.dns_decision = std::move(decision);
  // What remains after the script parts are taken out, including the wait for the DNS override
  // file: 100 ms since `read` with 10 in, 50 running and 10 out leaves 30 ms.
  stages.chain = clock().steady_now() - read - stages.script_in - stages.script_run - stages.script_out;
  out.stages = stages;
  co_return out;
}

}  // namespace tolvane::enhance
