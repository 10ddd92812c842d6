/*
 * Guards the values that settings own while enhancement items rewrite the configuration: a
 * reference snapshot is taken, later snapshots are compared with it, and its values are written
 * back at the end. The reference sets the scope, because later snapshots and diffs look up just
 * the tun and dns keys it holds, and hosts when it has them. Absence is recorded by leaving a key
 * out, so adding or deleting a managed core key counts as a change too.
 */
#include "src/enhance/managed-keys.h"

#include <utility>

#include "src/notify/notification.h"

namespace tolvane::enhance {

namespace {

constexpr std::string_view kTunKeys[] = {"stack",       "device",     "auto-route",   "route-exclude-address",
                                         "auto-detect-interface", "dns-hijack", "strict-route", "mtu"};

// A key the configuration lacks is left out rather than stored as null; restore_managed_keys
// relies on that to know which keys to remove.
yaml::Mapping core_of(const yaml::Mapping& config) {
  yaml::Mapping out;
  for (auto key : kManagedCoreKeys) {
    if (const yaml::Value* v = config.get(key)) out.push_back_unique(yaml::Value(std::string(key)), *v);
  }
  return out;
}

bool same(const yaml::Value* a, const yaml::Value* b) {
  // Absent equals only absent, so a missing key and a key that holds null differ.
  if (!a || !b) return a == b;
  return *a == *b;
}

const yaml::Value* opt_ptr(const std::optional<yaml::Value>& v) { return v ? &*v : nullptr; }

std::string name_with(std::string_view prefix, const yaml::Value& key) {
  std::string out(prefix);
  if (const std::string* s = key.untagged().as_string()) out += *s;
  return out;
}

}  // namespace

std::vector<std::string> managed_tun_keys(const yaml::Mapping& base) {
  std::vector<std::string> out{"enable"};
  if (const yaml::Value* tun = base.get("tun")) {
    if (const yaml::Mapping* m = tun->as_mapping()) {
      for (auto key : kTunKeys)
        if (m->contains(key)) out.emplace_back(key);
    }
  }
  return out;
}

ManagedSnapshot build_managed_snapshot(const yaml::Mapping& config, const std::vector<std::string>& tun_keys,
                                       yaml::Mapping applied_override) {
  ManagedSnapshot s;
  s.core = core_of(config);
  if (const yaml::Value* tun = config.get("tun")) {
    if (const yaml::Mapping* m = tun->as_mapping()) {
      for (const auto& key : tun_keys)
        if (const yaml::Value* v = m->get(key)) s.tun.push_back_unique(yaml::Value(key), *v);
    }
  }
  if (auto dns = applied_override.remove("dns")) {
    if (yaml::Mapping* m = dns->untagged().as_mapping()) s.dns = std::move(*m);
  }
  s.hosts = applied_override.remove("hosts");
  return s;
}

// If an item replaced `tun` with a plain text, no tun key is found here, and the diff then names
// each reference key that was present before.
ManagedSnapshot snapshot_managed_keys(const ManagedSnapshot& reference, const yaml::Mapping& config) {
  ManagedSnapshot s;
  s.core = core_of(config);
  if (!reference.tun.empty()) {
    const yaml::Value* tun = config.get("tun");
    if (const yaml::Mapping* m = tun ? tun->as_mapping() : nullptr) {
      for (const auto& e : reference.tun)
        if (const yaml::Value* v = m->get(e.key())) s.tun.push_back_unique(e.key(), *v);
    }
  }
  if (!reference.dns.empty()) {
    const yaml::Value* dns = config.get("dns");
    if (const yaml::Mapping* m = dns ? dns->untagged().as_mapping() : nullptr) {
      for (const auto& e : reference.dns)
        if (const yaml::Value* v = m->get(e.key())) s.dns.push_back_unique(e.key(), *v);
    }
  }
  if (reference.hosts) {
    if (const yaml::Value* h = config.get("hosts")) s.hosts = *h;
  }
  return s;
}

std::vector<std::string> diff_managed_keys(const ManagedSnapshot& reference, const ManagedSnapshot& before,
                                           const ManagedSnapshot& after) {
  std::vector<std::string> names;
  // A name is reported when this step moved the value and left it away from the reference. With
  // reference mode "rule", an item writing "global" is named; a later item that leaves "global"
  // alone is not, nor is one that writes "rule" again.
  auto changed = [](const yaml::Value* r, const yaml::Value* b, const yaml::Value* a) {
    return !same(b, a) && !same(a, r);
  };
  for (auto key : kManagedCoreKeys) {
    if (changed(reference.core.get(key), before.core.get(key), after.core.get(key))) names.emplace_back(key);
  }
  for (const auto& e : reference.tun) {
    if (changed(&e.value, before.tun.get(e.key()), after.tun.get(e.key()))) names.push_back(name_with("tun.", e.key()));
  }
  for (const auto& e : reference.dns) {
    if (changed(&e.value, before.dns.get(e.key()), after.dns.get(e.key()))) names.push_back(name_with("dns.", e.key()));
  }
  if (reference.hosts && changed(opt_ptr(reference.hosts), opt_ptr(before.hosts), opt_ptr(after.hosts)))
    names.emplace_back("hosts");
  return names;
}

ScriptLogLine discarded_key_log_line(std::string_view name) {
  std::string text = "`";
  text += name;
  text += "` is managed by Settings; the value written here was discarded";
  return ScriptLogLine{"warn", std::move(text)};
}

yaml::Mapping restore_managed_keys(ManagedSnapshot snapshot, yaml::Mapping config) {
  // A core key missing from the snapshot was missing from the reference, so one that an item added
  // is removed here.
  for (auto key : kManagedCoreKeys) {
    if (!snapshot.core.contains(key)) config.remove(key);
  }
  for (auto& e : snapshot.core) config.insert(e.key(), std::move(e.value));
  // Only the snapshot's keys are overwritten, so other tun keys an item wrote survive. A `tun`
  // that is no longer a mapping is rebuilt from the snapshot's keys alone.
  if (!snapshot.tun.empty()) {
    yaml::Mapping tun;
    if (const yaml::Value* v = config.get("tun")) {
      if (const yaml::Mapping* m = v->untagged().as_mapping()) tun = *m;
    }
    for (auto& e : snapshot.tun) tun.insert(e.key(), std::move(e.value));
    config.insert("tun", yaml::Value(std::move(tun)));
  }
  if (!snapshot.dns.empty()) {
    yaml::Mapping dns;
    if (yaml::Value* v = config.get("dns")) {
      if (yaml::Mapping* m = v->untagged().as_mapping()) dns = std::exchange(*m, yaml::Mapping{});
    }
    for (auto& e : snapshot.dns) dns.insert(e.key(), std::move(e.value));
    config.insert("dns", yaml::Value(std::move(dns)));
  }
  if (snapshot.hosts) config.insert("hosts", std::move(*snapshot.hosts));
  return config;
}

void DiscardedKeys::publish(std::vector<std::string> names) {
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    // An empty list is stored in last_ as well, which re-arms the notice: publishing {mode},
    // {mode}, {}, {mode} sends on the first and the fourth call.
    if (names == last_) return;
    if (!names.empty()) {
      std::string text;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) text += ", ";
        text += names[i];
      }
      pending_ = std::move(text);
      notify = true;
    }
    last_ = std::move(names);
  }
  // Sending outside the lock lets a sender call take_notice without deadlocking on mu_.
  if (notify && send_) send_(kDiscardedKeysNotice, "");
}

std::optional<std::string> DiscardedKeys::take_notice() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, std::nullopt);
}

void send_discarded_keys_notice(std::string_view, std::string_view message) {
  notify::notice_message(notify::NoticeStatus::EnhanceDiscardedKeys, message);
}

}  // namespace tolvane::enhance
