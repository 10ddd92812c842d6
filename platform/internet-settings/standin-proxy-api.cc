/*
 * Answers the proxy setter's calls from memory and the registry store, with failures and pauses
 * that tests can order. Per-connection writes and notifications both pass through record_and_check
 * first, which records the call, waits while writes are held and picks a failure to answer; only a
 * call it lets through takes effect. Default-connection writes then land in the store, where
 * query_value reads them back, while entry writes stay in a map. The test settings, counters and
 * records share one mutex, which is not held while the store is read or written.
 */
#include "platform/internet-settings/standin-proxy-api.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "libs/base/error.h"
#include "libs/logging/log.h"
#include "platform/registry/key-store.h"

namespace tolvane::platform::internet_settings {

namespace {

using registry::Hive;

constexpr std::uint32_t kWriteFault = 29;  // ERROR_WRITE_FAULT: the store could not be written

std::uint32_t store_write(Status written) { return written ? 0 : kWriteFault; }

// Stops at the first failed store write and does not roll back: if ProxyServer cannot be written,
// ProxyEnable is already 1. Flags other than 3 and 13 end in the direct case.
std::uint32_t write_default_connection(const PerConnectionOptions& o) {
  const auto key = kInternetSettingsKey;
  if (o.flags == kFlagsProxy) {
    if (auto c = store_write(registry::set_value(Hive::CurrentUser, key, "ProxyEnable", registry::dword_value(1)))) return c;
    if (auto c = store_write(registry::set_string(Hive::CurrentUser, key, "ProxyServer", o.proxy_server.value_or("")))) return c;
    if (auto c = store_write(registry::set_string(Hive::CurrentUser, key, "ProxyOverride", o.proxy_bypass.value_or("")))) return c;
    return store_write(registry::delete_value(Hive::CurrentUser, key, "AutoConfigURL"));
  }
  if (o.flags == kFlagsAutoProxy) {
    // ProxyServer and ProxyOverride are not touched here or in the direct case, so they keep what
    // an earlier fixed-proxy write left.
    if (auto c = store_write(registry::set_value(Hive::CurrentUser, key, "ProxyEnable", registry::dword_value(0)))) return c;
    return store_write(registry::set_string(Hive::CurrentUser, key, "AutoConfigURL", o.auto_config_url.value_or("")));
  }
  if (auto c = store_write(registry::set_value(Hive::CurrentUser, key, "ProxyEnable", registry::dword_value(0)))) return c;
  return store_write(registry::delete_value(Hive::CurrentUser, key, "AutoConfigURL"));
}

}  // namespace

std::uint32_t StandInProxyApi::open_internet_settings(KeyHandle& key) {
  std::lock_guard lock(mu_);
  // Answered before a handle is given out, so key keeps its value and the count of open keys does
  // not move.
  if (open_failure_) return *open_failure_;
  key = next_key_++;
  ++open_keys_;
  return 0;
}

std::optional<RegistryValue> StandInProxyApi::query_value(KeyHandle, std::string_view name) {
  auto v = registry::get_value(Hive::CurrentUser, kInternetSettingsKey, name);
  // A failed store read and a missing value both come back as none.
  if (!v || !*v) return std::nullopt;
  return RegistryValue{(*v)->type, (*v)->bytes};
}

void StandInProxyApi::close_key(KeyHandle) {
  std::lock_guard lock(mu_);
  // The handle itself is not checked. The test keeps a surplus close from wrapping the unsigned
  // count below zero.
  if (open_keys_ > 0) --open_keys_;
}

std::uint32_t StandInProxyApi::record_and_check(CallRecord record) {
  std::unique_lock lock(mu_);
  // Taken before the record is added and before any wait, so the first write is 0 and a held write
  // keeps its place in the order.
  std::size_t index = calls_.size();
  LOG_DEBUG(LogType::System, "internet settings call {}: connection {}, option {}, flags {}, {} texts", record.call,
            record.connection.value_or("(default)"), record.option, record.flags, record.texts.size());
  calls_.push_back(record);
  if (hold_) {
    ++held_;
    cv_.notify_all();
    auto generation = release_generation_;
    // Waiting gives up mu_, so a test can read calls() or add a failure while the write is held;
    // the failures are searched only afterwards and include it.
    cv_.wait(lock, [&] { return !hold_ || release_generation_ != generation; });
    --held_;
  }
  for (const auto& f : failures_) {
    // Notifications carry no connection, so a failure for "" without an option matches them as
    // well as default-connection writes. The first matching entry in the order added decides the
    // code.
    if (f.connection && *f.connection != record.connection.value_or("")) continue;
    if (f.option && *f.option != record.option) continue;
    if (f.index && *f.index != index) continue;
    return f.code;
  }
  return 0;
}

std::uint32_t StandInProxyApi::set_per_connection(const PerConnectionOptions& options) {
  CallRecord record{"per_connection", options.connection, kOptionPerConnection, options.flags, {}};
  for (const auto* text : {&options.proxy_server, &options.proxy_bypass, &options.auto_config_url})
    if (*text) record.texts.push_back(**text);
  // A failing call is still in the record, but it leaves the store and ras_writes_ as they were.
  if (auto code = record_and_check(std::move(record))) return code;
  if (options.connection) {
    std::lock_guard lock(mu_);
    // A later write on the same entry replaces the earlier one; the full sequence is only in
    // calls_.
    ras_writes_[*options.connection] = options;
    return 0;
  }
  return write_default_connection(options);
}

std::uint32_t StandInProxyApi::set_notification(std::uint32_t option) {
  if (auto code = record_and_check(CallRecord{"notification", std::nullopt, option, 0, {}})) return code;
  std::lock_guard lock(mu_);
  ++notifications_[option];
  return 0;
}

std::uint32_t StandInProxyApi::ras_enum_entries(RasEntryName* entries, std::uint32_t& bytes, std::uint32_t& count) {
  std::lock_guard lock(mu_);
  const auto needed = static_cast<std::uint32_t>(ras_entries_.size() * kRasEntryRecordSize);
  // Two entries need 2 * 1048 = 2096 bytes, so a null buffer or one of 2095 bytes gets the size
  // and kRasBufferTooSmall. With no entries a null buffer already succeeds with 0 bytes and count
  // 0.
  if (entries == nullptr || bytes < needed) {
    count = static_cast<std::uint32_t>(ras_entries_.size());
    bytes = needed;
    if (ras_sizing_code_) return *ras_sizing_code_;
    return ras_entries_.empty() ? 0 : kRasBufferTooSmall;
  }
  if (ras_listing_code_) {
    count = 0;
    return *ras_listing_code_;
  }
  // The records lie kRasEntryRecordSize bytes apart, as the real ones do.
  auto* base = reinterpret_cast<unsigned char*>(entries);
  for (std::size_t i = 0; i < ras_entries_.size(); ++i) {
    auto* record = reinterpret_cast<RasEntryName*>(base + i * kRasEntryRecordSize);
    record->size = kRasEntryRecordSize;
    const std::string units = registry::utf16_bytes(ras_entries_[i]);
    // Two bytes make one unit, low byte first. A name is cut at 256 units so that the terminating
    // NUL still fits into the 257.
    std::size_t n = std::min(units.size() / 2, kRasEntryNameUnits - 1);
    for (std::size_t k = 0; k < n; ++k)
      record->name[k] = static_cast<char16_t>(static_cast<unsigned char>(units[2 * k]) |
                                              static_cast<unsigned char>(units[2 * k + 1]) << 8);
    record->name[n] = 0;
  }
  count = static_cast<std::uint32_t>(ras_entries_.size());
  return 0;
}

bool StandInProxyApi::process_heap(std::uint32_t& error) {
  std::lock_guard lock(mu_);
  if (heap_failure_) {
    error = *heap_failure_;
    return false;
  }
  return true;
}

void* StandInProxyApi::heap_alloc(std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    if (alloc_failure_) return nullptr;
  }
  static_assert(sizeof(RasEntryName) <= kRasEntryRecordSize);
  // The spare record makes the request non-zero even for 0 bytes. The assertion above ensures that
  // a record written at its 1048-byte step stays inside its slot.
  return std::calloc(bytes + kRasEntryRecordSize, 1);
}

bool StandInProxyApi::heap_free(void* memory, std::uint32_t& error) {
  // Freed before the failure is looked up, so the memory is gone even when the answer is false and
  // must not be freed again.
  std::free(memory);
  std::lock_guard lock(mu_);
  if (free_failure_) {
    error = *free_failure_;
    return false;
  }
  return true;
}

void StandInProxyApi::set_ras_entries(std::vector<std::string> names) {
  std::lock_guard lock(mu_);
  ras_entries_ = std::move(names);
}
void StandInProxyApi::set_ras_codes(std::optional<std::uint32_t> sizing, std::optional<std::uint32_t> listing) {
  std::lock_guard lock(mu_);
  ras_sizing_code_ = sizing;
  ras_listing_code_ = listing;
}
void StandInProxyApi::fail_call(CallFailure failure) {
  std::lock_guard lock(mu_);
  // Failures add up and stay in force for each later call that matches; none is used up by
  // matching.
  failures_.push_back(std::move(failure));
}
void StandInProxyApi::fail_open(std::optional<std::uint32_t> code) {
  std::lock_guard lock(mu_);
  open_failure_ = code;
}
void StandInProxyApi::fail_heap(std::optional<std::uint32_t> code) {
  std::lock_guard lock(mu_);
  heap_failure_ = code;
}
void StandInProxyApi::fail_alloc(bool fail) {
  std::lock_guard lock(mu_);
  alloc_failure_ = fail;
}
void StandInProxyApi::fail_free(std::optional<std::uint32_t> code) {
  std::lock_guard lock(mu_);
  free_failure_ = code;
}
void StandInProxyApi::hold_writes(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
  cv_.notify_all();
}
bool StandInProxyApi::wait_held(std::size_t n) {
  std::unique_lock lock(mu_);
  // Shares cv_ with the held writes: record_and_check raises held_ and notifies, which makes this
  // condition be tested again.
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ >= n; });
}

std::vector<CallRecord> StandInProxyApi::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::map<std::string, PerConnectionOptions> StandInProxyApi::ras_writes() const {
  std::lock_guard lock(mu_);
  return ras_writes_;
}
std::size_t StandInProxyApi::notifications(std::uint32_t option) const {
  std::lock_guard lock(mu_);
  auto it = notifications_.find(option);
  return it == notifications_.end() ? 0 : it->second;
}
std::size_t StandInProxyApi::open_keys() const {
  std::lock_guard lock(mu_);
  return open_keys_;
}

}  // namespace tolvane::platform::internet_settings
