// The proxy calls on this machine: reads and default-connection writes go to the registry stand-in's
// store under the current user's "Internet Settings" key, so another process (or a test) editing that
// file is a change the guard sees. Nothing else on the desktop is told: no desktop proxy is set.
//
// A write on the default connection leaves the values as the real settings read back afterwards:
// fixed (flags 3) sets "ProxyEnable" 1, "ProxyServer" and "ProxyOverride" (also when empty) and
// removes "AutoConfigURL"; direct (flags 1) sets "ProxyEnable" 0 and removes "AutoConfigURL"; PAC
// (flags 13) sets "ProxyEnable" 0 and "AutoConfigURL". Writes on a dial-up entry are kept per entry
// and never read back. Every call is recorded; tests set the dial-up entries and result codes, make
// any call fail with an OS code, and hold the writes until they release them.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/internet-settings/proxy-api.h"

namespace tolvane::platform::internet_settings {

struct CallRecord {
  std::string call;                       // "per_connection" or "notification"
  std::optional<std::string> connection;  // none: the default connection
  std::uint32_t option = 0;
  std::uint32_t flags = 0;
  std::vector<std::string> texts;  // the option list's texts in order (server, bypass, URL)
  friend bool operator==(const CallRecord&, const CallRecord&) = default;
};

// Which write fails: every field that is set must match; `index` counts the writes from 0.
struct CallFailure {
  std::optional<std::string> connection;  // "" matches the default connection
  std::optional<std::uint32_t> option;
  std::optional<std::size_t> index;
  std::uint32_t code = 5;  // the OS error code the call answers
};

class StandInProxyApi final : public ProxyApi {
 public:
  std::uint32_t open_internet_settings(KeyHandle& key) override;
  std::optional<RegistryValue> query_value(KeyHandle key, std::string_view name) override;
  void close_key(KeyHandle key) override;
  std::uint32_t set_per_connection(const PerConnectionOptions& options) override;
  std::uint32_t set_notification(std::uint32_t option) override;
  std::uint32_t ras_enum_entries(RasEntryName* entries, std::uint32_t& bytes, std::uint32_t& count) override;
  bool process_heap(std::uint32_t& error) override;
  void* heap_alloc(std::size_t bytes) override;
  bool heap_free(void* memory, std::uint32_t& error) override;

  // --- What tests set.
  void set_ras_entries(std::vector<std::string> names);
  // Result codes of the sizing call and of the listing call instead of the real ones.
  void set_ras_codes(std::optional<std::uint32_t> sizing, std::optional<std::uint32_t> listing);
  void fail_call(CallFailure failure);
  void fail_open(std::optional<std::uint32_t> code);
  void fail_heap(std::optional<std::uint32_t> code);
  void fail_alloc(bool fail);
  void fail_free(std::optional<std::uint32_t> code);
  // While held, every write waits until holding is switched off.
  void hold_writes(bool hold);
  // Blocks until at least `n` writes are waiting (or 10 s passed); false on the limit.
  bool wait_held(std::size_t n);

  // --- What tests read.
  [[nodiscard]] std::vector<CallRecord> calls() const;
  [[nodiscard]] std::map<std::string, PerConnectionOptions> ras_writes() const;
  [[nodiscard]] std::size_t notifications(std::uint32_t option) const;
  [[nodiscard]] std::size_t open_keys() const;

 private:
  std::uint32_t record_and_check(CallRecord record);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ras_entries_;
  std::optional<std::uint32_t> ras_sizing_code_, ras_listing_code_;
  std::vector<CallFailure> failures_;
  std::optional<std::uint32_t> open_failure_, heap_failure_, free_failure_;
  bool alloc_failure_ = false;
  bool hold_ = false;
  std::size_t held_ = 0;
  std::uint64_t release_generation_ = 0;
  std::vector<CallRecord> calls_;
  std::map<std::string, PerConnectionOptions> ras_writes_;
  std::map<std::uint32_t, std::size_t> notifications_;
  std::size_t open_keys_ = 0;
  KeyHandle next_key_ = 1;
};

}  // namespace tolvane::platform::internet_settings
