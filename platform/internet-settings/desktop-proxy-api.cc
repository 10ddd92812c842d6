#include "platform/internet-settings/desktop-proxy-api.h"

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

constexpr std::uint32_t kWriteFault = 29;   // ERROR_WRITE_FAULT: the desktop did not take the write
constexpr std::uint32_t kInvalidData = 13;  // ERROR_INVALID_DATA: the desktop's settings could not be read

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
                                 std::string why_none)
    : primary_(std::move(primary)), also_(std::move(also)), why_none_(std::move(why_none)) {}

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
      LOG_WARN(LogType::System, "the desktop's proxy settings ({}) could not be read: {}", primary_->name(), read.error().full());
      return kInvalidData;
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
  if (!primary_) {
    if (options.flags == kFlagsDirect) return 0;
    LOG_WARN(LogType::System, "no desktop proxy settings to write the system proxy into: {}", why_none_);
    return kErrorNotSupported;
  }
  auto current = primary_->read();
  if (!current) {
    LOG_WARN(LogType::System, "the desktop's proxy settings could not be read: {}", current.error().full());
    return kWriteFault;
  }
  DesktopProxySettings s = std::move(*current);
  std::optional<std::pair<std::string, std::vector<std::string>>> bypass;
  if (options.flags == kFlagsProxy) {
    const ProxyEndpoint endpoint = endpoint_of(options.proxy_server.value_or(""));
    s.mode = DesktopProxyMode::Manual;
    s.http = s.https = s.socks = endpoint;
    s.autoconfig_url.clear();
    const std::string text = options.proxy_bypass.value_or("");
    s.ignore_hosts = desktop_ignore_hosts(text);
    bypass.emplace(text, s.ignore_hosts);
  } else if (options.flags == kFlagsAutoProxy) {
    s.mode = DesktopProxyMode::Auto;
    s.autoconfig_url = options.auto_config_url.value_or("");
  } else {
    s.mode = DesktopProxyMode::None;
    s.autoconfig_url.clear();
  }
  if (auto written = primary_->write(s); !written) {
    LOG_WARN(LogType::System, "the desktop's proxy settings ({}) were not written: {}", primary_->name(), written.error().full());
    return kWriteFault;
  }
  if (bypass) written_bypass_ = std::move(bypass);
  for (const auto& other : also_)
    if (auto written = other->write(s); !written)
      LOG_WARN(LogType::System, "the desktop's proxy settings ({}) were not written: {}", other->name(), written.error().full());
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

std::shared_ptr<ProxyApi> make_proxy_api() {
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
  auto api = std::make_shared<DesktopProxyApi>(std::move(primary), std::move(also), why_not);
  const auto names = api->store_names();
  if (names.empty()) LOG_WARN(LogType::System, "the system proxy has no desktop settings to write: {}", why_not);
  else LOG_INFO(LogType::System, "the system proxy is written to the desktop's settings: {}", fmt::join(names, ", "));
  return api;
}

}  // namespace tolvane::platform::internet_settings
