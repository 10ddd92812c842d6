// The desktop's own proxy setting, in the shape GNOME keeps it (`org.gnome.system.proxy`: a mode, a
// PAC address, the hosts that go direct, a host and port per protocol) and KDE Plasma keeps it
// ("kioslaverc"), and the stores that read and write it. Browsers and desktop programs read these,
// so this is where the system proxy really lives on Linux.
//
// The Windows bypass list and the desktop's list of direct hosts differ in form: Windows takes
// wildcards ("192.168.*") and "<local>" (names without a dot), the desktops take names, addresses
// and ranges ("192.168.0.0/16"). `desktop_ignore_hosts` turns one into the other; "<local>" has
// no counterpart there and becomes the loopback entries GNOME itself uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace tolvane::platform::internet_settings {

enum class DesktopProxyMode {
  None,    // direct
  Manual,  // the hosts and ports below
  Auto,    // the PAC address (an empty one: the desktop's automatic detection)
};

struct ProxyEndpoint {
  std::string host;  // an IPv6 address without brackets
  std::uint16_t port = 0;
  friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&) = default;
};

struct DesktopProxySettings {
  DesktopProxyMode mode = DesktopProxyMode::None;
  std::string autoconfig_url;
  std::vector<std::string> ignore_hosts;
  ProxyEndpoint http, https, socks;
  friend bool operator==(const DesktopProxySettings&, const DesktopProxySettings&) = default;
};

// The store's own text of each key its writes change, in the store's order: GSettings' user value
// of the key in GVariant text (none: the user never set it, so the default applies), kioslaverc's
// line of the key (none: the file has no such line). Putting them back makes the store hold exactly
// what the user had, whatever `DesktopProxySettings` can say of it.
using StoreKeys = std::vector<std::pair<std::string, std::optional<std::string>>>;

// One place the desktop keeps its proxy setting. Calls block (files, the settings backend) and may
// come from any thread, one at a time. A write or put-back the store cannot keep here at all (dconf
// without its session bus, keys locked by the administrator) fails with ErrorKind::Unavailable and a
// text that names the cause and what to do; nothing of it was applied.
class DesktopProxyStore {
 public:
  virtual ~DesktopProxyStore() = default;
  // "GSettings" or "kioslaverc", for messages.
  [[nodiscard]] virtual std::string_view name() const = 0;
  [[nodiscard]] virtual Result<DesktopProxySettings> read() = 0;
  // Writes every field; the store's other keys stay as they are.
  [[nodiscard]] virtual Status write(const DesktopProxySettings& settings) = 0;
  // The keys `write` changes, as they stand now.
  [[nodiscard]] virtual Result<StoreKeys> keep() = 0;
  // Makes the keys what `keep` answered; a key the store does not write, or a text that is no value
  // of its key, is refused before anything changes.
  [[nodiscard]] virtual Status put_back(const StoreKeys& keys) = 0;
  // Tells the desktop's programs to read the setting again, where the store needs that said.
  virtual void announce() {}
};

// GNOME's settings through GIO: the default backend (dconf on a desktop), each operation in the
// desktop settings helper beside the running program, or a keyfile backend on `keyfile`
// (GSETTINGS_BACKEND=keyfile keeps its file there) in this process. None, with the reason and what
// to do in `why_not`, when the schema is not installed or GIO has only its memory or null backend,
// which keeps nothing and shares nothing with other programs.
[[nodiscard]] std::unique_ptr<DesktopProxyStore> open_gsettings_store(std::optional<std::filesystem::path> keyfile,
                                                                      std::string& why_not);
// The default backend's store through the helper at `helper`, each run stopped past `time_limit`.
[[nodiscard]] std::unique_ptr<DesktopProxyStore> open_gsettings_helper_store(std::string helper,
                                                                             std::chrono::nanoseconds time_limit,
                                                                             std::string& why_not);

// KDE Plasma's "[Proxy Settings]" group of the "kioslaverc" file at `path`.
[[nodiscard]] std::unique_ptr<DesktopProxyStore> open_kioslaverc_store(std::filesystem::path path);

// The kioslaverc file is read whole; a real one is a few lines.
inline constexpr std::uint64_t kKioslavercMaxBytes = std::uint64_t{1} << 20;

// The Windows bypass text (entries split at ';', blanks trimmed, empty ones dropped) as the
// desktop's direct hosts, in order, each once: "<local>" → "localhost", "127.0.0.0/8", "::1";
// "a.*", "a.b.*", "a.b.c.*" of decimal octets → "a.0.0.0/8", "a.b.0.0/16", "a.b.c.0/24"; every other
// entry as it stands.
[[nodiscard]] std::vector<std::string> desktop_ignore_hosts(std::string_view windows_bypass);

// The mode by GNOME's names, "none", "manual" and "auto" (which the kept values use too); none for
// any other text.
[[nodiscard]] std::string_view mode_name(DesktopProxyMode mode);
[[nodiscard]] std::optional<DesktopProxyMode> mode_named(std::string_view name);

// "host:port", "[v6]:port"; a text without a port gives port 0.
[[nodiscard]] ProxyEndpoint endpoint_of(std::string_view server);
[[nodiscard]] std::string server_text(const ProxyEndpoint& endpoint);

}  // namespace tolvane::platform::internet_settings
