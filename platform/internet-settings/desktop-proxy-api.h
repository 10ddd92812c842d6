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
// "AutoConfigURL" is the PAC address in automatic mode and missing otherwise. Linux has no dial-up
// or VPN entries of its own: the enumeration finds none.
//
// The desktop is the user's, so a write undoes only the program's own. A fixed proxy or PAC write
// first keeps the user's keys of each store (`kept-proxy-values.h`), once, before the program's
// first write, and records what it writes; it sets manual mode with the HTTP, HTTPS and SOCKS hosts
// and ports and the direct hosts, or automatic mode with the address. A direct write, where the
// Windows setting would be cleared, puts the user's keys back, but only in a store that still holds
// what the program wrote last: a store the user changed since keeps the user's change, and its kept
// keys are forgotten. With nothing kept a direct write changes nothing, so the user's own proxy
// outlives the program's starts, stops and quits; a write the program made before a crash is still
// found and undone by the first direct write of the next run.
//
// The program's own write is never taken for the user's: where the kept file cannot be believed
// (cut short, no kept values, a link, another user's, too large) or keeps nothing of a store, and
// the store holds what is plainly the program's write (`plainly_own`), the first write keeps the
// desktop's defaults as the user's keys, and a direct write puts the store back to them (the
// desktop's "no proxy"; a PAC write's mode and address alone). A store that holds anything else is
// the user's and is not touched.
//
// Without any desktop store (no schema, GIO's memory backend, no Plasma), reads answer direct, a
// direct write succeeds (there is nothing to undo) and a proxy or PAC write answers
// `kErrorNotSupported`, as does a write the store cannot keep at all (dconf without its session
// bus): the setter reports it as its `NotSupport` error with the desktop's cause and what to do
// (`last_error_text`), and the page shows the failure and never a proxy that is on.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/internet-settings/desktop-proxy.h"
#include "platform/internet-settings/kept-proxy-values.h"
#include "platform/internet-settings/proxy-api.h"

namespace tolvane::platform::internet_settings {

class DesktopProxyApi final : public ProxyApi {
 public:
  // `primary` is read and written; every store of `also` is written after it (a failure there is
  // logged, not answered). A null primary: no desktop store; `why_none` says why. The user's keys
  // are kept in the file `kept` (the program's home), or in this object alone without one.
  DesktopProxyApi(std::unique_ptr<DesktopProxyStore> primary, std::vector<std::unique_ptr<DesktopProxyStore>> also,
                  std::string why_none = {}, std::optional<std::filesystem::path> kept = std::nullopt);

  std::uint32_t open_internet_settings(KeyHandle& key) override;
  std::optional<RegistryValue> query_value(KeyHandle key, std::string_view name) override;
  void close_key(KeyHandle key) override;
  std::uint32_t set_per_connection(const PerConnectionOptions& options) override;
  std::uint32_t set_notification(std::uint32_t option) override;
  std::uint32_t ras_enum_entries(RasEntryName* entries, std::uint32_t& bytes, std::uint32_t& count) override;
  bool process_heap(std::uint32_t& error) override;
  void* heap_alloc(std::size_t bytes) override;
  bool heap_free(void* memory, std::uint32_t& error) override;
  std::optional<std::string> last_error_text() const override;
  bool last_write_changed() const override;
  void note_own_writes(std::vector<PerConnectionOptions> writes) override;
  std::uint32_t put_back_leftover() override;

  // Which stores it writes ("GSettings", "kioslaverc"); empty without any.
  [[nodiscard]] std::vector<std::string> store_names() const;

 private:
  // The primary, then the others.
  [[nodiscard]] std::vector<DesktopProxyStore*> stores() const;
  // The program's proxy or PAC written into every store; the user's keys kept first.
  std::uint32_t write_own(const PerConnectionOptions& options);
  // The program's write undone in every store that still holds it.
  std::uint32_t undo_own();
  // The kept values, and whether the file could be believed (a missing one is believed: nothing kept).
  struct Loaded {
    KeptValues values;
    bool believed = true;
  };
  [[nodiscard]] Loaded load_kept() const;
  // Whether the setting is plainly one of the program's own writes: its host and port on all three
  // protocols with its direct hosts, or its PAC address.
  [[nodiscard]] bool plainly_own(const DesktopProxySettings& s) const;
  // What a store without believable kept keys goes back to when it holds the program's own write.
  void note_own_write(const PerConnectionOptions& write);
  [[nodiscard]] Result<StoreKeys> defaults_over(DesktopProxyStore& store, const DesktopProxySettings& current) const;
  [[nodiscard]] Status save_kept(const KeptValues& values);

  std::unique_ptr<DesktopProxyStore> primary_;
  std::vector<std::unique_ptr<DesktopProxyStore>> also_;
  std::string why_none_;
  std::optional<std::filesystem::path> kept_path_;
  mutable std::mutex mu_;
  KeptValues kept_in_memory_;  // without a file
  // What each open key read: one read of the desktop's settings answers all its values.
  std::map<KeyHandle, DesktopProxySettings> open_;
  KeyHandle next_key_ = 1;
  // The bypass text last written and the direct hosts it became.
  std::optional<std::pair<std::string, std::vector<std::string>>> written_bypass_;
  // The program's writes as it makes them in this run (noted, or written).
  std::vector<PerConnectionOptions> own_writes_;
};

// The proxy calls the program uses, from its environment: the registry stand-in when
// TOLVANE_PROXY_SETTINGS is "standin" (tests of the Windows values ask for it); otherwise the
// desktop's stores: GSettings (a keyfile backend under $XDG_CONFIG_HOME when GSETTINGS_BACKEND is
// "keyfile", else GIO's default backend), and "$XDG_CONFIG_HOME/kioslaverc" first when
// XDG_CURRENT_DESKTOP names KDE; the user's keys kept in the file `kept`.
[[nodiscard]] std::shared_ptr<ProxyApi> make_proxy_api(std::optional<std::filesystem::path> kept);

}  // namespace tolvane::platform::internet_settings
