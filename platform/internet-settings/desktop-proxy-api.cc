#include "platform/internet-settings/desktop-proxy-api.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "libs/logging/log.h"
#include "platform/desktop-entry/desktop-entry.h"
#include "platform/internet-settings/standin-proxy-api.h"
#include "platform/registry/key-store.h"

namespace tolvane::platform::internet_settings {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWriteFault = 29;   // ERROR_WRITE_FAULT: the desktop's settings could not be written
constexpr std::uint32_t kInvalidData = 13;  // ERROR_INVALID_DATA: the desktop's settings could not be read
constexpr std::size_t kOwnWritesKept = 16;    // the own writes one run remembers

// This thread's last call, as the system keeps its last error per thread.
thread_local std::optional<std::string> t_last_error;
thread_local bool t_last_changed = true;

std::uint32_t failed(std::uint32_t code, std::string text) {
  t_last_error = std::move(text);
  return code;
}

// A store that cannot keep the write at all has applied nothing: the setter's `NotSupport`.
std::uint32_t code_of(const Error& e) { return e.is(ErrorKind::Unavailable) ? kErrorNotSupported : kWriteFault; }

// The setting after the program's fixed proxy or PAC write over `s`.
DesktopProxySettings with_own_write(DesktopProxySettings s, const PerConnectionOptions& options) {
  if (options.flags == kFlagsProxy) {
    const ProxyEndpoint endpoint = endpoint_of(options.proxy_server.value_or(""));
    s.mode = DesktopProxyMode::Manual;
    s.http = s.https = s.socks = endpoint;
    s.autoconfig_url.clear();
    s.ignore_hosts = desktop_ignore_hosts(options.proxy_bypass.value_or(""));
  } else {
    s.mode = DesktopProxyMode::Auto;
    s.autoconfig_url = options.auto_config_url.value_or("");
  }
  return s;
}

RegistryValue text_value(std::string_view text) {
  return {static_cast<std::uint32_t>(registry::ValueType::Sz), registry::utf16_bytes(text)};
}

RegistryValue number_value(std::uint32_t n) {
  auto v = registry::dword_value(n);
  return {v.type, v.bytes};
}

std::optional<std::string> proxy_server(const DesktopProxySettings& s) {
  const bool same = (s.https.host.empty() || s.https == s.http) && (s.socks.host.empty() || s.socks == s.http);
  if (!s.http.host.empty() && same) return server_text(s.http);
  std::string out;
  for (auto [scheme, e] : {std::pair{"http", &s.http}, std::pair{"https", &s.https}, std::pair{"socks", &s.socks}}) {
    if (e->host.empty()) continue;
    out += fmt::format("{}{}={}", out.empty() ? "" : ";", scheme, server_text(*e));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string joined(const std::vector<std::string>& hosts) {
  std::string out;
  for (const auto& h : hosts) out += (out.empty() ? "" : ";") + h;
  return out;
}

bool same_write(const PerConnectionOptions& a, const PerConnectionOptions& b) {
  return a.flags == b.flags && a.proxy_server == b.proxy_server && a.proxy_bypass == b.proxy_bypass &&
         a.auto_config_url == b.auto_config_url;
}

// The embedded server's PAC address on loopback, as this program writes it.
bool is_own_pac_address(std::string_view url) {
  constexpr std::string_view head = "http://127.0.0.1:", tail = "/commands/pac";
  if (!url.starts_with(head) || !url.ends_with(tail) || url.size() <= head.size() + tail.size()) return false;
  const std::string_view port = url.substr(head.size(), url.size() - head.size() - tail.size());
  return port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The keys of GSettings and of kioslaverc that a PAC write sets.
bool is_mode_or_pac_key(std::string_view name) {
  return name == "mode" || name == "autoconfig-url" || name == "ProxyType" || name == "Proxy Config Script";
}

bool names_kde(const char* desktops) {
  if (!desktops) return false;
  for (std::string_view rest = desktops; !rest.empty();) {
    auto colon = rest.find(':');
    if (rest.substr(0, colon) == "KDE") return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

DesktopProxyApi::DesktopProxyApi(std::unique_ptr<DesktopProxyStore> primary, std::vector<std::unique_ptr<DesktopProxyStore>> also,
                                 std::string why_none, std::optional<fs::path> kept)
    : primary_(std::move(primary)), also_(std::move(also)), why_none_(std::move(why_none)), kept_path_(std::move(kept)) {}

std::optional<std::string> DesktopProxyApi::last_error_text() const { return t_last_error; }

bool DesktopProxyApi::last_write_changed() const { return t_last_changed; }

std::vector<DesktopProxyStore*> DesktopProxyApi::stores() const {
  std::vector<DesktopProxyStore*> out;
  if (primary_) out.push_back(primary_.get());
  for (const auto& s : also_) out.push_back(s.get());
  return out;
}

DesktopProxyApi::Loaded DesktopProxyApi::load_kept() const {
  if (!kept_path_) return {kept_in_memory_, true};
  auto kept = read_kept_values(*kept_path_);
  if (kept) return {std::move(*kept), true};
  LOG_WARN(LogType::System, "{}; nothing of the user's proxy settings is taken as kept", kept.error().full());
  return {{}, false};
}

void DesktopProxyApi::note_own_writes(std::vector<PerConnectionOptions> writes) {
  std::lock_guard lock(mu_);
  for (const auto& w : writes) note_own_write(w);
}

void DesktopProxyApi::note_own_write(const PerConnectionOptions& write) {
  if (write.flags == kFlagsDirect) return;
  if (std::any_of(own_writes_.begin(), own_writes_.end(), [&](const auto& o) { return same_write(o, write); })) return;
  // A run's own writes are few; the oldest of many goes.
  if (own_writes_.size() >= kOwnWritesKept) own_writes_.erase(own_writes_.begin());
  own_writes_.push_back(write);
}

bool DesktopProxyApi::plainly_own(const DesktopProxySettings& s) const {
  if (s.mode == DesktopProxyMode::Auto) {
    if (is_own_pac_address(s.autoconfig_url)) return true;
    return std::any_of(own_writes_.begin(), own_writes_.end(), [&](const auto& w) {
      return w.flags == kFlagsAutoProxy && w.auto_config_url.value_or("") == s.autoconfig_url;
    });
  }
  // The fixed write clears the PAC address: one the user set since makes the setting the user's.
  if (s.mode != DesktopProxyMode::Manual || s.https != s.http || s.socks != s.http || !s.autoconfig_url.empty()) return false;
  return std::any_of(own_writes_.begin(), own_writes_.end(), [&](const auto& w) {
    return w.flags == kFlagsProxy && endpoint_of(w.proxy_server.value_or("")) == s.http &&
           desktop_ignore_hosts(w.proxy_bypass.value_or("")) == s.ignore_hosts;
  });
}

Result<StoreKeys> DesktopProxyApi::defaults_over(DesktopProxyStore& store, const DesktopProxySettings& current) const {
  StoreKeys keys = TVN_TRY(store.keep());
  // A PAC write changes the mode and the address alone: the other keys are as the user left them.
  const bool pac = current.mode == DesktopProxyMode::Auto;
  for (auto& [name, text] : keys)
    if (!pac || is_mode_or_pac_key(name)) text.reset();
  return keys;
}

std::uint32_t DesktopProxyApi::put_back_leftover() {
  std::lock_guard lock(mu_);
  t_last_error.reset();
  t_last_changed = false;
  return undo_own();
}

Status DesktopProxyApi::save_kept(const KeptValues& values) {
  if (!kept_path_) {
    kept_in_memory_ = values;
    return {};
  }
  return write_kept_values(*kept_path_, values);
}

std::vector<std::string> DesktopProxyApi::store_names() const {
  std::vector<std::string> out;
  if (primary_) out.emplace_back(primary_->name());
  for (const auto& s : also_) out.emplace_back(s->name());
  return out;
}

std::uint32_t DesktopProxyApi::open_internet_settings(KeyHandle& key) {
  std::lock_guard lock(mu_);
  DesktopProxySettings s;
  if (primary_) {
    auto read = primary_->read();
    if (!read) {
      std::string text = fmt::format("the desktop's proxy settings ({}) could not be read: {}", primary_->name(), read.error().full());
      LOG_WARN(LogType::System, "{}", text);
      return failed(kInvalidData, std::move(text));
    }
    s = std::move(*read);
  }
  key = next_key_++;
  open_[key] = std::move(s);
  return 0;
}

void DesktopProxyApi::close_key(KeyHandle key) {
  std::lock_guard lock(mu_);
  open_.erase(key);
}

std::optional<RegistryValue> DesktopProxyApi::query_value(KeyHandle key, std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = open_.find(key);
  if (it == open_.end()) return std::nullopt;
  const DesktopProxySettings& s = it->second;
  if (name == "ProxyEnable") return number_value(s.mode == DesktopProxyMode::Manual ? 1 : 0);
  if (name == "ProxyServer") {
    auto server = proxy_server(s);
    if (!server) return std::nullopt;
    return text_value(*server);
  }
  if (name == "ProxyOverride") {
    if (written_bypass_ && written_bypass_->second == s.ignore_hosts) return text_value(written_bypass_->first);
    if (s.ignore_hosts.empty()) return std::nullopt;
    return text_value(joined(s.ignore_hosts));
  }
  if (name == "AutoConfigURL") {
    if (s.mode != DesktopProxyMode::Auto) return std::nullopt;
    return text_value(s.autoconfig_url);
  }
  return std::nullopt;
}

std::uint32_t DesktopProxyApi::set_per_connection(const PerConnectionOptions& options) {
  // Linux has no dial-up or VPN entries of its own; none is ever listed, so none is written.
  if (options.connection) return 0;
  std::lock_guard lock(mu_);
  t_last_error.reset();
  t_last_changed = false;
  if (options.flags == kFlagsDirect) return undo_own();
  return write_own(options);
}

std::uint32_t DesktopProxyApi::write_own(const PerConnectionOptions& options) {
  if (!primary_) {
    LOG_WARN(LogType::System, "no desktop proxy settings to write the system proxy into: {}", why_none_);
    return failed(kErrorNotSupported, why_none_);
  }
  note_own_write(options);
  const Loaded loaded = load_kept();
  const KeptValues& before = loaded.values;
  KeptValues kept = before;
  // What each store is to hold, from what it holds now.
  std::vector<std::pair<DesktopProxyStore*, DesktopProxySettings>> planned;
  for (DesktopProxyStore* store : stores()) {
    const bool primary = store == primary_.get();
    const std::string name(store->name());
    auto current = store->read();
    Result<StoreKeys> users = kept.contains(name)                        ? Result<StoreKeys>(kept[name].user)
                              : current && plainly_own(*current) ? defaults_over(*store, *current)
                                                                  : store->keep();
    if (!current || !users) {
      const Error& e = !current ? current.error() : users.error();
      std::string text = fmt::format("the desktop's proxy settings ({}) could not be read: {}", name, e.full());
      LOG_WARN(LogType::System, "{}", text);
      if (primary) return failed(kWriteFault, std::move(text));
      continue;
    }
    DesktopProxySettings next = with_own_write(std::move(*current), options);
    std::optional<DesktopProxySettings> before_this;
    if (auto was = before.find(name); was != before.end() && was->second.written != next) before_this = was->second.written;
    kept[name] = KeptStore{std::move(*users), next, std::move(before_this)};
    planned.emplace_back(store, std::move(next));
  }
  // Kept before the write, so that a crash right after it still finds the user's keys, and the
  // earlier write of the program's beside the new one, so that a crash right before it does too.
  if (Status saved = save_kept(kept); !saved) {
    std::string text = fmt::format("the desktop's proxy settings were left as they are: the user's own could not be kept first: {}",
                                   saved.error().full());
    LOG_WARN(LogType::System, "{}", text);
    return failed(kWriteFault, std::move(text));
  }
  for (const auto& [store, next] : planned) {
    const std::string name(store->name());
    if (Status written = store->write(next); !written) {
      // A store that cannot keep the write at all says so itself, with what to do.
      std::string text = written.error().is(ErrorKind::Unavailable)
                             ? written.error().full()
                             : fmt::format("the desktop's proxy settings ({}) were not written: {}", name, written.error().full());
      LOG_WARN(LogType::System, "{}", text);
      // The store holds what it held: its kept keys go back to what they were.
      if (auto was = before.find(name); was != before.end()) kept[name] = was->second;
      else kept.erase(name);
      if (Status saved = save_kept(kept); !saved)
        LOG_WARN(LogType::System, "the kept proxy values were not brought back: {}", saved.error().full());
      if (store == primary_.get()) return failed(code_of(written.error()), std::move(text));
      continue;
    }
    t_last_changed = true;
    if (store == primary_.get() && options.flags == kFlagsProxy)
      written_bypass_.emplace(options.proxy_bypass.value_or(""), next.ignore_hosts);
  }
  // The writes landed: only the new ones are the program's now.
  const KeptValues landed = kept;
  for (auto& [name, entry] : kept) entry.written_before.reset();
  if (kept != landed)
    if (Status saved = save_kept(kept); !saved)
      LOG_WARN(LogType::System, "the kept proxy values were not brought up to date: {}", saved.error().full());
  return 0;
}

std::uint32_t DesktopProxyApi::undo_own() {
  const Loaded loaded = load_kept();
  // Nothing of the program's is on the desktop, unless a store holds its write with nothing kept.
  if (loaded.values.empty() && loaded.believed && own_writes_.empty()) return 0;
  KeptValues kept = loaded.values;
  std::optional<std::pair<std::uint32_t, std::string>> failure;
  for (DesktopProxyStore* store : stores()) {
    const std::string name(store->name());
    auto entry = kept.find(name);
    auto current = store->read();
    Result<StoreKeys> back;
    if (entry == kept.end()) {
      // Nothing of the user's kept for this store: only the program's own plain write goes, and the
      // store goes back to the desktop's defaults.
      if (!current || !plainly_own(*current)) continue;
      back = defaults_over(*store, *current);
    } else if (current && !entry->second.holds_own(*current)) {
      LOG_INFO(LogType::System, "the desktop's proxy settings ({}) were changed since this program wrote them: they are the user's and stay",
               name);
      kept.erase(entry);
      continue;
    } else {
      back = entry->second.user;
    }
    Status put = !current ? Status(std::unexpected(std::move(current).error()))
                 : !back  ? Status(std::unexpected(std::move(back).error()))
                          : store->put_back(*back);
    if (put) {
      if (entry == kept.end())
        LOG_INFO(LogType::System,
                 "the desktop's proxy settings ({}) held this program's own write with nothing of the user's kept to put back: "
                 "they are back at the desktop's defaults",
                 name);
      else LOG_INFO(LogType::System, "the user's own proxy settings ({}) are back", name);
      t_last_changed = true;
      if (entry != kept.end()) kept.erase(entry);
      continue;
    }
    put.error().context(fmt::format("the user's own proxy settings ({}) were not put back", name));
    // Still kept, for the next try.
    LOG_WARN(LogType::System, "{}", put.error().full());
    if (store == primary_.get() && !failure) failure.emplace(code_of(put.error()), put.error().full());
  }
  // A store this session does not write (another desktop's) keeps its entry for a session that does;
  // a file that cannot be believed is left as it is.
  if (Status saved = kept == loaded.values ? Status{} : save_kept(kept); !saved)
    LOG_WARN(LogType::System, "the kept proxy values were not brought up to date: {}", saved.error().full());
  if (t_last_changed) written_bypass_.reset();
  if (failure) return failed(failure->first, std::move(failure->second));
  return 0;
}

std::uint32_t DesktopProxyApi::set_notification(std::uint32_t option) {
  // GSettings tells its readers itself; Plasma's workers are told once, at the refresh.
  if (option != kOptionRefresh) return 0;
  std::lock_guard lock(mu_);
  if (primary_) primary_->announce();
  for (const auto& other : also_) other->announce();
  return 0;
}

std::uint32_t DesktopProxyApi::ras_enum_entries(RasEntryName*, std::uint32_t& bytes, std::uint32_t& count) {
  bytes = 0;
  count = 0;
  return 0;
}

bool DesktopProxyApi::process_heap(std::uint32_t&) { return true; }

void* DesktopProxyApi::heap_alloc(std::size_t bytes) { return std::calloc(bytes == 0 ? 1 : bytes, 1); }

bool DesktopProxyApi::heap_free(void* memory, std::uint32_t&) {
  std::free(memory);
  return true;
}

std::shared_ptr<ProxyApi> make_proxy_api(std::optional<fs::path> kept) {
  if (const char* choice = std::getenv("TOLVANE_PROXY_SETTINGS"); choice && std::strcmp(choice, "standin") == 0)
    return std::make_shared<StandInProxyApi>();
  auto config_home = desktop_entry::config_home();
  const fs::path config = config_home ? *config_home : fs::path("/");
  std::optional<fs::path> keyfile;
  if (const char* backend = std::getenv("GSETTINGS_BACKEND"); backend && std::strcmp(backend, "keyfile") == 0)
    keyfile = config / "glib-2.0" / "settings" / "keyfile";
  std::string why_not;
  auto gsettings = open_gsettings_store(std::move(keyfile), why_not);
  std::unique_ptr<DesktopProxyStore> primary;
  std::vector<std::unique_ptr<DesktopProxyStore>> also;
  if (names_kde(std::getenv("XDG_CURRENT_DESKTOP"))) {
    primary = open_kioslaverc_store(config / "kioslaverc");
    if (gsettings) also.push_back(std::move(gsettings));
  } else {
    primary = std::move(gsettings);
  }
  auto api = std::make_shared<DesktopProxyApi>(std::move(primary), std::move(also), why_not, std::move(kept));
  const auto names = api->store_names();
  if (names.empty()) LOG_WARN(LogType::System, "the system proxy has no desktop settings to write: {}", why_not);
  else LOG_INFO(LogType::System, "the system proxy is written to the desktop's settings: {}", fmt::join(names, ", "));
  return api;
}

}  // namespace tolvane::platform::internet_settings
