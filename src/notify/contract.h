// The contract between back end and front end: the eleven front-end events with their wire names
// and payloads, and the 34 notice keys.
//
// This is the one definition of both tables. The desktop program's event sender and the contract
// tool `meldin` link it, so the names and payload forms they show can never drift apart.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/shell/answer.h"

namespace tolvane::notify {

using Json = nlohmann::json;

// The kind of a notice; the number is its position in the key table.
enum class NoticeStatus : std::uint8_t {
  Info,
  ImportSubUrlOk,
  ImportSubUrlError,
  SetConfigError,
  CoreStartError,
  ServiceCoreRepairRequired,
  ServiceCoreAppDataNotOwned,
  ServiceCoreSidecarFallback,
  DnsOverrideAutoDisabled,
  EnhanceDiscardedKeys,
  TunModeAutoDisabled,
  TunModeAutoDisableFailed,
  AppRestartCoreStopFailed,
  AppQuitCoreStopFailed,
  UpdateWithClashProxy,
  UpdateFailedEvenWithClash,
  ReactivateProfilesError,
  UpdateFailed,
  ConfigValidateBootError,
  ConfigValidateError,
  ConfigValidateProcessTerminated,
  ConfigValidateScriptError,
  ConfigValidateScriptSyntaxError,
  ConfigValidateScriptMissingMain,
  ConfigValidateFileNotFound,
  ConfigValidateYamlSyntaxError,
  ConfigValidateYamlReadError,
  ConfigValidateYamlMappingError,
  ConfigValidateMergeSyntaxError,
  ConfigValidateMergeMappingError,
  ConfigCoreChangeSuccess,
  ConfigCoreChangeError,
  MixedPortFallback,
  MixedPortFallbackError,
};

inline constexpr std::size_t kNoticeStatusCount = 34;

// The key text of a status, as sent ("info", "import_sub_url::ok", …).
[[nodiscard]] std::string_view notice_status_text(NoticeStatus status);
// The key as a new JSON string.
[[nodiscard]] Json notice_status_key(NoticeStatus status);

// One event from the back end to the front end. Each kind carries only what its payload needs:
// a notice its status and shared message, the profile events a uid, the run state an answer (a
// record's own text keeps its members' order).
struct FrontendEvent {
  enum class Kind : std::uint8_t {
    RefreshClashConfig,
    RefreshZeltoConfig,
    RefreshProfiles,
    RefreshProxyConfig,
    NoticeMessage,
    ProfileChanged,
    TimerUpdated,
    ProfileUpdateStarted,
    ProfileUpdateCompleted,
    RunStateChanged,
    PendingFailuresChanged,
  };

  Kind kind{};
  NoticeStatus status = NoticeStatus::Info;
  std::shared_ptr<const std::string> message;
  std::string uid;
  platform::shell::Answer value;

  // An event of the kind with no payload; every event starts from it (a brace list naming only the
  // kind warned, in every unit that includes this, for each member it left out).
  static FrontendEvent of(Kind kind) {
    FrontendEvent e;
    e.kind = kind;
    return e;
  }
  static FrontendEvent refresh_clash_config() { return of(Kind::RefreshClashConfig); }
  static FrontendEvent refresh_zelto_config() { return of(Kind::RefreshZeltoConfig); }
  static FrontendEvent refresh_profiles() { return of(Kind::RefreshProfiles); }
  static FrontendEvent refresh_proxy_config() { return of(Kind::RefreshProxyConfig); }
  static FrontendEvent notice(NoticeStatus status, std::shared_ptr<const std::string> message) {
    FrontendEvent e = of(Kind::NoticeMessage);
    e.status = status;
    e.message = std::move(message);
    return e;
  }
  static FrontendEvent profile_changed(std::string_view uid) { return with_uid(Kind::ProfileChanged, uid); }
  static FrontendEvent timer_updated(std::string_view uid) { return with_uid(Kind::TimerUpdated, uid); }
  static FrontendEvent profile_update_started(std::string_view uid) {
    return with_uid(Kind::ProfileUpdateStarted, uid);
  }
  static FrontendEvent profile_update_completed(std::string_view uid) {
    return with_uid(Kind::ProfileUpdateCompleted, uid);
  }
  static FrontendEvent run_state_changed(platform::shell::Answer state) {
    FrontendEvent e = of(Kind::RunStateChanged);
    e.value = std::move(state);
    return e;
  }
  static FrontendEvent pending_failures_changed() { return of(Kind::PendingFailuresChanged); }

 private:
  static FrontendEvent with_uid(Kind kind, std::string_view uid) {
    FrontendEvent e = of(kind);
    e.uid = uid;
    return e;
  }
};

inline constexpr std::size_t kFrontendEventKindCount = 11;

// The wire name of a kind ("zelto://refresh-clash-config", "profile-changed", …).
[[nodiscard]] std::string_view event_wire_name(FrontendEvent::Kind kind);

// Turns an event into its wire name and payload, consuming it (a notice drops its reference to
// the message).
[[nodiscard]] std::pair<std::string_view, platform::shell::Answer> event_contract_entry(FrontendEvent event);

}  // namespace tolvane::notify
