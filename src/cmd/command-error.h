// `CommandError`: the value a page command is rejected with, {code, detail, operation}, and the rules
// that turn a body's failure into one.
//
// The code is an upper-case key naming what failed ("PROFILE_UPDATE_FAILED"), present only where a
// command has one; the detail is the failure's text in full, every cause joined by ": ", so the
// answer keeps what went wrong underneath (a download's status, a bound, the system's error text)
// after the command's own words; the operation names the system-proxy switch a failed settings
// change was turning. Absent fields are left out of the
// JSON altogether, never written as null.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"
#include "src/notify/notification.h"

namespace tolvane::cmd {

using SysproxyOperation = notify::SystemProxyOperation;

// Every code a command of this program puts into a `CommandError`, besides the six system-proxy codes.
namespace codes {
inline constexpr std::string_view kClashModeUpdateFailed = "CLASH_MODE_UPDATE_FAILED";
inline constexpr std::string_view kClashConfigUpdateFailed = "CLASH_CONFIG_UPDATE_FAILED";
inline constexpr std::string_view kDnsOverrideUpdateFailed = "DNS_OVERRIDE_UPDATE_FAILED";
inline constexpr std::string_view kCoreRestartFailed = "CORE_RESTART_FAILED";
inline constexpr std::string_view kCoreChangeFailed = "CORE_CHANGE_FAILED";
inline constexpr std::string_view kCoreUpgradeFailed = "CORE_UPGRADE_FAILED";
inline constexpr std::string_view kProfileImportFailed = "PROFILE_IMPORT_FAILED";
inline constexpr std::string_view kProfileCreateFailed = "PROFILE_CREATE_FAILED";
inline constexpr std::string_view kProfileUpdateFailed = "PROFILE_UPDATE_FAILED";
inline constexpr std::string_view kProfileDeleteFailed = "PROFILE_DELETE_FAILED";
inline constexpr std::string_view kProfileReorderFailed = "PROFILE_REORDER_FAILED";
inline constexpr std::string_view kProfileReadFailed = "PROFILE_READ_FAILED";
inline constexpr std::string_view kProfileOpenFailed = "PROFILE_OPEN_FAILED";
inline constexpr std::string_view kProfileEnhanceFailed = "PROFILE_ENHANCE_FAILED";
inline constexpr std::string_view kProfileSwitchFailed = "PROFILE_SWITCH_FAILED";
inline constexpr std::string_view kServiceInstallFailed = "SERVICE_INSTALL_FAILED";
inline constexpr std::string_view kServiceReinstallFailed = "SERVICE_REINSTALL_FAILED";
inline constexpr std::string_view kServiceRepairFailed = "SERVICE_REPAIR_FAILED";
inline constexpr std::string_view kServiceUninstallFailed = "SERVICE_UNINSTALL_FAILED";
inline constexpr std::string_view kServiceSidecarFailed = "SERVICE_SIDECAR_FAILED";
}  // namespace codes

struct CommandError {
  std::optional<std::string> code;
  std::string detail;
  std::optional<SysproxyOperation> operation;

  // The code with the failure's full text (the message and each cause, joined by ": ").
  [[nodiscard]] static CommandError with_code(std::string_view code, const Error& failure);
  // No code: the failure's full text, as `with_code` gives it.
  [[nodiscard]] static CommandError from_error(const Error& failure);
  // No code: a fixed text of the command's own.
  [[nodiscard]] static CommandError from_text(std::string detail);

  // {"code"?, "detail", "operation"?}, in that order; the rejection value of the call.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // Consumes the error into the rejection value; a value the writer cannot form answers the
  // writer's text as a JSON string instead.
  [[nodiscard]] static nlohmann::json to_error_answer(CommandError error);

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

// The system-proxy code of the chain's system-proxy error with the full text, else `default_code`
// with the full text.
[[nodiscard]] CommandError error_code_of(const Error& failure, std::string_view default_code);
// The same for the commands without a code of their own: the system-proxy code when the failure is
// one, else no code; the full text either way.
[[nodiscard]] CommandError sysproxy_code_or_none(const Error& failure);

}  // namespace tolvane::cmd
