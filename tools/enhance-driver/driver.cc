/*
 * Runs a single enhancement step, chosen by name, on a fixture and returns the result as YAML
 * text. load_fixture reads the file and picks one mapping from it; run_step takes "config" out of
 * that mapping, reads the step's other inputs from what remains and calls the matching enhance
 * function. The walk and managed steps need several calls in sequence and have their own helpers.
 */
#include "tools/enhance-driver/driver.h"

#include <fstream>
#include <iterator>

#include "libs/yaml/emitter.h"
#include "src/enhance/chain.h"
#include "src/enhance/core-settings.h"
#include "src/enhance/dns.h"
#include "src/enhance/managed-keys.h"
#include "src/enhance/merge.h"
#include "src/enhance/seq.h"
#include "src/enhance/tidy.h"
#include "src/enhance/walkers.h"
#include "src/utils/core-name.h"

namespace tolvane::tools::enhance_driver {

namespace {

using enhance::ChainItem;
using yaml::Mapping;
using yaml::Value;

// Removes the key whatever its type, so a second call for it gives an empty mapping. A missing key
// and a value that is not a mapping give the same empty result.
Mapping take_mapping(Mapping& f, std::string_view key) {
  if (auto v = f.remove(key)) {
    if (Mapping* m = v->as_mapping()) return std::move(*m);
  }
  return {};
}

bool take_bool(Mapping& f, std::string_view key, bool fallback) {
  // A value that is present but not a boolean also gives the fallback, not an error.
  if (const Value* v = f.get(key)) return v->as_bool().value_or(fallback);
  return fallback;
}

// A slot's item: a list edit of the slot's kind, or a Merge item when written under "merge".
Result<ChainItem> slot_item(Mapping& f, std::string_view key, int slot) {
  auto v = f.remove(key);
  // A slot left out of the fixture becomes a Merge item with nothing in it, so the caller still
  // has three items to pass.
  if (!v) return ChainItem{"", enhance::ChainMerge{}};
  if (const Value* merge = v->get("merge"); merge && merge->is_mapping())
    return ChainItem{"", enhance::ChainMerge{*merge->as_mapping()}};
  // The parser takes text, so the value is printed back to YAML first. A "merge" entry that is not
  // a mapping also ends up here.
  auto seq = enhance::parse_seq_map_text(yaml::to_string(*v));
  if (!seq) return std::unexpected(seq.error());
  if (slot == 0) return ChainItem{"", enhance::ChainRules{std::move(*seq)}};
  if (slot == 1) return ChainItem{"", enhance::ChainProxies{std::move(*seq)}};
  return ChainItem{"", enhance::ChainGroups{std::move(*seq)}};
}

Value texts(const std::vector<std::string>& list) {
  Value::Sequence out;
  for (const auto& s : list) out.emplace_back(s);
  return Value(std::move(out));
}

std::string walk(const Mapping& config) {
  Mapping out;
  Value::Sequence empty;
  const Value* groups = config.get("proxy-groups");
  const Value::Sequence* list = groups ? groups->untagged().as_sequence() : nullptr;
  // A missing or non-list "proxy-groups" is walked as an empty list. The pointer refers to config
  // or to the local above, and both outlive the walkers.
  if (!list) list = &empty;
  // Handed to every next call, so it carries what the walk has seen from one step to the following
  // one.
  enhance::SeenNames seen;
  std::vector<std::string> names;
  auto names_walker = enhance::collect_proxy_group_names(*list);
  while (auto n = names_walker.next(seen)) names.push_back(std::move(*n));
  out.insert("names", texts(names));
  const Value* pp = config.get("proxy-providers");
  std::vector<std::string> providers;
  auto keys = enhance::mapping_text_keys(pp ? pp->untagged().as_mapping() : nullptr);
  while (auto k = keys.next()) providers.push_back(std::move(*k));
  out.insert("providers", texts(providers));
  Value::Sequence members;
  // Needs the complete provider list, so this walk has to come after the one over the provider
  // keys.
  auto members_walker = enhance::collect_group_members(*list, providers);
  while (auto m = members_walker.next()) {
    Mapping one;
    one.insert("name", m->name);
    one.insert("providers", texts(m->providers));
    one.insert("excluded_types", texts(m->excluded_types));
    members.emplace_back(std::move(one));
  }
  out.insert("members", Value(std::move(members)));
  return yaml::to_string(Value(std::move(out)));
}

// Replays merge items over a config and reports the managed keys they disturbed. The reference
// snapshot is taken before any item runs; each item is then compared with the state just before
// it, and the end state with the reference.
std::string managed(Mapping f, Mapping config) {
  Mapping base = take_mapping(f, "base");
  Mapping applied = take_mapping(f, "applied");
  auto tun_keys = enhance::managed_tun_keys(base);
  auto reference = enhance::build_managed_snapshot(config, tun_keys, std::move(applied));
  Value::Sequence logs;
  if (auto items = f.remove("items"); items && items->is_sequence()) {
    for (auto& item : *items->as_sequence()) {
      const Mapping* merge = item.as_mapping();
      // Skipped items add no entry to logs, so positions there can fall behind positions in items.
      if (!merge) continue;
      // Must be taken before the merge, because the next line moves config away and replaces it.
      auto before = enhance::snapshot_managed_keys(reference, config);
      config = enhance::apply_merge_item(std::move(config), *merge);
      auto after = enhance::snapshot_managed_keys(reference, config);
      Value::Sequence lines;
      for (const auto& name : enhance::diff_managed_keys(reference, before, after)) {
        auto line = enhance::discarded_key_log_line(name);
        lines.emplace_back(line.level + ": " + line.text);
      }
      logs.emplace_back(std::move(lines));
    }
  }
  auto final_snapshot = enhance::snapshot_managed_keys(reference, config);
  // Has to be worked out before the restore below, which consumes the reference and puts the
  // managed keys back.
  auto discarded = enhance::diff_managed_keys(reference, reference, final_snapshot);
  config = enhance::restore_managed_keys(std::move(reference), std::move(config));
  Mapping out;
  out.insert("logs", Value(std::move(logs)));
  out.insert("discarded", texts(discarded));
  out.insert("config", Value(std::move(config)));
  return yaml::to_string(Value(std::move(out)));
}

}  // namespace

Result<Mapping> load_fixture(const std::filesystem::path& file, std::string_view name) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened is reported here; otherwise it would look like empty text to the
  // parser.
  if (!in) return fail("cannot open fixture " + file.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto m = enhance::parse_mapping_text(text);
  if (!m) return with_context(std::move(m), "fixture " + file.string());
  // An empty name asks for the whole file as one fixture.
  if (name.empty()) return m;
  Value* one = m->get(name);
  if (!one || !one->is_mapping()) return fail("no fixture " + std::string(name) + " in " + file.string());
  return std::move(*one->as_mapping());
}

Result<std::string> run_step(std::string_view step, Mapping f) {
  Mapping config = take_mapping(f, "config");
  auto print = [](Mapping m) { return yaml::to_string(Value(std::move(m))); };
  // Arguments may be evaluated in any order. That is harmless, since config left f at the top and
  // the two expressions touch separate objects.
  if (step == "merge") return print(enhance::apply_merge_item(std::move(config), take_mapping(f, "merge")));
  if (step == "seq") {
    auto rules = slot_item(f, "rules", 0);
    auto proxies = slot_item(f, "proxies", 1);
    auto groups = slot_item(f, "groups", 2);
    // All three slots are parsed by now; if several failed, the first in the order rules, proxies,
    // groups is reported.
    if (!rules) return std::unexpected(rules.error());
    if (!proxies) return std::unexpected(proxies.error());
    if (!groups) return std::unexpected(groups.error());
    return print(enhance::apply_seq_items(std::move(config), std::move(*rules), std::move(*proxies),
                                          std::move(*groups)));
  }
  if (step == "base") {
    enhance::BaseConfigSwitches sw{take_bool(f, "socks", false), take_bool(f, "http", false),
                                   take_bool(f, "controller", false)};
    return print(enhance::apply_base_config_keys(std::move(config), take_mapping(f, "base"), sw));
  }
  if (step == "tun") return print(enhance::apply_tun_switch(std::move(config), take_bool(f, "tun", false)));
  if (step == "bind") return print(enhance::open_bind_address_for_lan(std::move(config)));
  if (step == "order") return print(enhance::order_runtime_keys(std::move(config)));
  if (step == "dns") {
    // Gives back two mappings, and both are printed so a fixture can check what was applied as
    // well as the config.
    auto r = enhance::apply_dns_config_override(std::move(config), take_mapping(f, "override"));
    Mapping out;
    out.insert("config", Value(std::move(r.config)));
    out.insert("applied", Value(std::move(r.applied)));
    return print(std::move(out));
  }
  if (step == "patches") {
    std::string core(utils::kDefaultCore);
    // Anything but a string leaves the default core in place.
    if (const Value* c = f.get("core"); c && c->is_string()) core = *c->as_string();
    // Unlike the other switches, "enhanced" counts as true when it is left out.
    return print(enhance::apply_builtin_patches(std::move(config), core, take_bool(f, "enhanced", true)));
  }
  if (step == "prune") return print(enhance::prune_group_references(std::move(config)));
  if (step == "walk") return walk(config);
  // Config has already been taken out of f, so the helper gets it separately and finds only base,
  // applied and items in the rest.
  if (step == "managed") return managed(std::move(f), std::move(config));
  return fail("unknown step " + std::string(step));
}

}  // namespace tolvane::tools::enhance_driver
