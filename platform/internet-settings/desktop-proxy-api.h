// The proxy calls over the desktop's own proxy setting: what the setter writes through the
// per-connection options goes to GNOME's settings (and to KDE Plasma's "kioslaverc" on Plasma), and
// the Internet Settings values it reads are derived from them, so a change made in the desktop's
// settings or by another program reads as a change and the guard puts its record back.
//
// Opening the key reads the desktop's setting once; its values are then answered from that read.
// "ProxyEnable" is 1 in manual mode, else 0; "ProxyServer" is "host:port" of the HTTP proxy
// (the per-protocol "http=…;https=…;socks=…" form when the three differ), missing when none is set;
// "ProxyOverride" is the direct hosts joined by ';' (the bypass text this object last wrote, while
// the desktop still holds its translation, so the program's own write reads back unchanged);
// "AutoConfigURL" is the PAC address in automatic mode and missing otherwise. Writes: a fixed proxy
// sets manual mode, the HTTP, HTTPS and SOCKS hosts and ports and the direct hosts, and clears the
// PAC address; PAC sets automatic mode and the address; direct sets mode none and clears the
// address, keeping the hosts (as the Windows values keep "ProxyServer"). Linux has no dial-up or VPN
// entries of its own: the enumeration finds none.
//
// Without any desktop store (no schema, GIO's memory backend, no Plasma), reads answer direct, a
// direct write succeeds (there is nothing to turn off) and a proxy or PAC write answers
// `kErrorNotSupported`: the setter reports it as its `NotSupport` error, so the page shows the
// failure and never a proxy that is on.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/internet-settings/desktop-proxy.h"
#include "platform/internet-settings/proxy-api.h"

namespace tolvane::platform::internet_settings {

class DesktopProxyApi final : public ProxyApi {
 public:
  // `primary` is read and written; every store of `also` is written after it (a failure there is
  // logged, not answered). A null primary: no desktop store; `why_none` says why.
  DesktopProxyApi(std::unique_ptr<DesktopProxyStore> primary, std::vector<std::unique_ptr<DesktopProxyStore>> also,
                  std::string why_none = {});

  std::uint32_t open_internet_settings(KeyHandle& key) override;
  std::optional<RegistryValue> query_value(KeyHandle key, std::string_view name) override;
  void close_key(KeyHandle key) override;
  std::uint32_t set_per_connection(const PerConnectionOptions& options) override;
  std::uint32_t set_notification(std::uint32_t option) override;
  std::uint32_t ras_enum_entries(RasEntryName* entries, std::uint32_t& bytes, std::uint32_t& count) override;
  bool process_heap(std::uint32_t& error) override;
  void* heap_alloc(std::size_t bytes) override;
  bool heap_free(void* memory, std::uint32_t& error) override;

  // Which stores it writes ("GSettings", "kioslaverc"); empty without any.
  [[nodiscard]] std::vector<std::string> store_names() const;

 private:
  std::unique_ptr<DesktopProxyStore> primary_;
  std::vector<std::unique_ptr<DesktopProxyStore>> also_;
  std::string why_none_;
  mutable std::mutex mu_;
  // What each open key read: one read of the desktop's settings answers all its values.
  std::map<KeyHandle, DesktopProxySettings> open_;
  KeyHandle next_key_ = 1;
  // The bypass text last written and the direct hosts it became.
  std::optional<std::pair<std::string, std::vector<std::string>>> written_bypass_;
};

// The proxy calls the program uses, from its environment: the registry stand-in when
// TOLVANE_PROXY_SETTINGS is "standin" (tests of the Windows values ask for it); otherwise the
// desktop's stores: GSettings (a keyfile backend under $XDG_CONFIG_HOME when GSETTINGS_BACKEND is
// "keyfile", else GIO's default backend), and "$XDG_CONFIG_HOME/kioslaverc" first when
// XDG_CURRENT_DESKTOP names KDE.
[[nodiscard]] std::shared_ptr<ProxyApi> make_proxy_api();

}  // namespace tolvane::platform::internet_settings
