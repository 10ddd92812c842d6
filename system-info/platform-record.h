// `Platform`: what support needs to know about the machine and the running program, gathered once
// when the "clash_zelto_sysinfo" plugin is set up and kept as the application's state behind a
// reader-writer lock. Only the core's run mode changes afterwards (the run-state publisher writes
// it); the administrator flag is read by the core manager and the settings' auto-launch effect.
//
// The rules over the provider's facts are pure functions here, so they are tested with the values
// a Windows machine gives.
#pragma once

#include <chrono>
#include <mutex>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "system-info/platform-info.h"

namespace tolvane::platform::shell {
class AppHandle;
}

namespace tolvane::system_info {

struct Platform {
  std::string system_name;
  std::string system_version;         // the product name, or "Null"
  std::string system_kernel_version;  // the build number, or "Null"
  std::string system_arch;
  std::string app_version;
  std::string app_core_mode = "NotRunning";  // then "Service", "Sidecar" or "NotRunning"
  std::chrono::steady_clock::time_point start_instant;  // on the process clock
  bool app_is_admin = false;
};

// The record under its lock, as the application keeps it.
class PlatformState {
 public:
  explicit PlatformState(Platform record) : record_(std::move(record)) {}
  [[nodiscard]] Platform snapshot() const {
    std::shared_lock lock(mu_);
    return record_;
  }
  [[nodiscard]] bool app_is_admin() const {
    std::shared_lock lock(mu_);
    return record_.app_is_admin;
  }
  void set_app_core_mode(std::string mode) {
    std::unique_lock lock(mu_);
    record_.app_core_mode = std::move(mode);
  }

 private:
  mutable std::shared_mutex mu_;
  Platform record_;
};

// "Windows 10 " becomes "Windows 11 " wherever it occurs once the build number parses as an
// unsigned 32-bit number of 22000 or more; otherwise the name is unchanged.
[[nodiscard]] std::string windows_product_name(std::string product, std::optional<std::string_view> build);
// The processor-architecture code's name (0 "x86", 9 "x86_64", 12 "arm64", …; unknown codes "x86_64").
[[nodiscard]] std::string_view architecture_name(std::uint32_t code);

enum class PrivilegeLevel {
  Elevated,                 // the token's elevation type is full
  HighIntegrityAdministrator,  // high integrity and a member of the built-in Administrators
  NotPrivileged,
};
[[nodiscard]] PrivilegeLevel privilege_level(const TokenFacts& token);
// True for the two privileged levels; false when the token could not be read.
[[nodiscard]] bool is_administrator(const std::optional<TokenFacts>& token);

// major.minor.patch, then "-pre" and "+build" when present.
[[nodiscard]] std::string version_text(std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
                                       std::string_view pre, std::string_view build);

// The record from the provider's facts, started now on the process clock.
[[nodiscard]] Platform make_platform(PlatformInfoProvider& provider, std::string app_version);

// Builds the record and registers it as the application's state; a second registration keeps the
// first record.
Status register_platform_state(const platform::shell::AppHandle& app, PlatformInfoProvider& provider,
                               std::string app_version);

}  // namespace tolvane::system_info
