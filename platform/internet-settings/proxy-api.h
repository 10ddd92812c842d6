// The operating system's proxy calls, in the shape the proxy setter uses them: the Internet Settings
// key's values, the per-connection option list (option 75) for the default connection or a named
// dial-up/VPN entry, the two notifications (95 "settings changed", 37 "refresh"), the two-call
// enumeration of the dial-up entries and the heap buffer it is read into.
//
// The setter's logic runs above this interface unchanged, so what it reads, in what order it writes
// and how it stops at a failure are the same wherever the calls come from. Linux has no such
// settings of its own: `DesktopProxyApi` (desktop-proxy-api.h) answers from the desktop's proxy
// settings, `StandInProxyApi` (standin-proxy-api.h) from the registry stand-in's store for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform::internet_settings {

inline constexpr std::string_view kInternetSettingsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

inline constexpr std::uint32_t kOptionPerConnection = 75;
inline constexpr std::uint32_t kOptionSettingsChanged = 95;
inline constexpr std::uint32_t kOptionRefresh = 37;

inline constexpr std::uint32_t kFlagsDirect = 1;     // direct only
inline constexpr std::uint32_t kFlagsProxy = 3;      // direct and a fixed proxy
inline constexpr std::uint32_t kFlagsAutoProxy = 13; // direct, a PAC address and automatic detection

inline constexpr std::uint32_t kRasBufferTooSmall = 603;
// A write this machine has no place for (no desktop proxy settings): the setter answers its
// `NotSupport` error for it.
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kRasEntryRecordSize = 1048;  // one entry-name record on 64-bit Windows
inline constexpr std::size_t kRasEntryNameUnits = 257;

// A registry value: its type number and bytes.
struct RegistryValue {
  std::uint32_t type = 0;
  std::string bytes;
};

// The option list of one per-connection write; absent options are not in the list.
struct PerConnectionOptions {
  std::optional<std::string> connection;  // none: the default connection
  std::uint32_t flags = kFlagsDirect;
  std::optional<std::string> proxy_server;
  std::optional<std::string> proxy_bypass;
  std::optional<std::string> auto_config_url;
};

// One entry-name record of the enumeration: its size field and its NUL-terminated UTF-16 name.
struct RasEntryName {
  std::uint32_t size = 0;
  char16_t name[kRasEntryNameUnits] = {};
};

class ProxyApi {
 public:
  virtual ~ProxyApi() = default;

  using KeyHandle = std::uint64_t;
  // Opens the Internet Settings key of the current user for reading values: 0 and the handle, or
  // the OS error code.
  virtual std::uint32_t open_internet_settings(KeyHandle& key) = 0;
  // The value's type and bytes, or none when it is missing.
  virtual std::optional<RegistryValue> query_value(KeyHandle key, std::string_view name) = 0;
  virtual void close_key(KeyHandle key) = 0;

  // Option 75 with the list: 0 on success, else the last OS error.
  virtual std::uint32_t set_per_connection(const PerConnectionOptions& options) = 0;
  // Option 95 or 37 with no buffer: 0 on success, else the last OS error.
  virtual std::uint32_t set_notification(std::uint32_t option) = 0;

  // The enumeration: `entries` null asks for the size; `bytes` in and out, `count` out. 0 on
  // success, kRasBufferTooSmall with the bytes needed, another code on failure.
  virtual std::uint32_t ras_enum_entries(RasEntryName* entries, std::uint32_t& bytes, std::uint32_t& count) = 0;
  // The process heap: false when it cannot be had (the last OS error in `error`).
  virtual bool process_heap(std::uint32_t& error) = 0;
  // Zero-filled memory for `bytes`, or null.
  virtual void* heap_alloc(std::size_t bytes) = 0;
  // False when freeing fails (the last OS error in `error`).
  virtual bool heap_free(void* memory, std::uint32_t& error) = 0;

  // What the platform says of this thread's last failed call in its own terms, where its code alone
  // would say too little (the desktop's cause and what to do about it); none where the system's
  // message for the code is all there is.
  [[nodiscard]] virtual std::optional<std::string> last_error_text() const { return std::nullopt; }
  // Whether this thread's last successful per-connection write on the default connection changed
  // the setting. Every write does where the setting is the program's alone; a writer that undoes
  // only its own writes changes nothing when it finds none of them.
  [[nodiscard]] virtual bool last_write_changed() const { return true; }

  // The program's writes as it would make them now (a fixed proxy, a PAC address), by which the
  // platform tells a write of an earlier run's from the user's own where it keeps no record of it.
  virtual void note_own_writes(std::vector<PerConnectionOptions> writes) { (void)writes; }
  // Undoes what an earlier run of the program left behind (a crash, a kill, a run whose core never
  // got ready) where the platform keeps the user's setting aside, as a direct write would: 0 on
  // success, else the code a direct write answers. Nothing to do where it keeps none.
  virtual std::uint32_t put_back_leftover() { return 0; }
};

}  // namespace tolvane::platform::internet_settings
