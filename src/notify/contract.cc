/*
 * Maps notice and event enums to their texts by position and builds each event's payload. Two
 * constant tables hold the texts, and the lookups index them with the enum's number. The event
 * conversion takes its event by value, looks up the wire name first, then picks the payload form
 * by kind, using the notice lookup for a notice's key.
 */
#include "src/notify/contract.h"

namespace tolvane::notify {
namespace {

// Row order must equal the order of NoticeStatus: a swapped pair still compiles and sends the
// wrong key. A missing row would leave an empty text at the end.
constexpr std::array<std::string_view, kNoticeStatusCount> kNoticeKeys = {
    "info",
    "import_sub_url::ok",
    "import_sub_url::error",
    "set_config::error",
    "core_start::error",
    "service_core::repair_required",
    "service_core::app_data_not_owned",
    "service_core::sidecar_fallback",
    "dns_override::auto_disabled",
    "enhance::discarded_keys",
    "tun_mode::auto_disabled",
    "tun_mode::auto_disable_failed",
    "app_restart::core_stop_failed",
    "app_quit::core_stop_failed",
    "update_with_clash_proxy",
    "update_failed_even_with_clash",
    "reactivate_profiles::error",
    "update_failed",
    "config_validate::boot_error",
    "config_validate::error",
    "config_validate::process_terminated",
    "config_validate::script_error",
    "config_validate::script_syntax_error",
    "config_validate::script_missing_main",
    "config_validate::file_not_found",
    "config_validate::yaml_syntax_error",
    "config_validate::yaml_read_error",
    "config_validate::yaml_mapping_error",
    "config_validate::merge_syntax_error",
    "config_validate::merge_mapping_error",
    "config_core::change_success",
    "config_core::change_error",
    "mixed_port::fallback",
    "mixed_port::fallback_error",
};

// Ordered as FrontendEvent::Kind. Refresh requests cast RefreshKind numbers 0 to 3 straight to
// this enum, so the first four rows and enumerators must stay in step with that type too.
constexpr std::array<std::string_view, kFrontendEventKindCount> kWireNames = {
    "zelto://refresh-clash-config",
    "zelto://refresh-zelto-config",
    "zelto://refresh-profiles",
    "zelto://refresh-proxy-config",
    "zelto://notice-message",
    "profile-changed",
    "zelto://timer-updated",
    "profile-update-started",
    "profile-update-completed",
    "zelto://run-state-changed",
    "zelto://pending-failures-changed",
};

// Ties the counts to the last enumerators, here 33 + 1 == 34; an enumerator appended after the
// last one needs this line changed as well. Row order is not checked.
static_assert(static_cast<std::size_t>(NoticeStatus::MixedPortFallbackError) + 1 == kNoticeStatusCount);
static_assert(static_cast<std::size_t>(FrontendEvent::Kind::PendingFailuresChanged) + 1 ==
              kFrontendEventKindCount);

}  // namespace

std::string_view notice_status_text(NoticeStatus status) {
  // A number outside the table throws std::out_of_range. The returned view points at a string
  // literal, so it stays valid for the whole run.
  return kNoticeKeys.at(static_cast<std::size_t>(status));
}

Json notice_status_key(NoticeStatus status) { return Json(std::string(notice_status_text(status))); }

std::string_view event_wire_name(FrontendEvent::Kind kind) {
  return kWireNames.at(static_cast<std::size_t>(kind));
}

std::pair<std::string_view, platform::shell::Answer> event_contract_entry(FrontendEvent event) {
  using Kind = FrontendEvent::Kind;
  auto name = event_wire_name(event.kind);
  switch (event.kind) {
    case Kind::RefreshClashConfig:
    case Kind::RefreshZeltoConfig:
    case Kind::RefreshProfiles:
      return {name, Json("yes")};
    case Kind::RefreshProxyConfig:
    case Kind::PendingFailuresChanged:
      return {name, Json(nullptr)};
    // The payload is a two-element array: status Info with message "done" gives ["info","done"]. A
    // null message becomes an empty string, so the array keeps its length.
    case Kind::NoticeMessage: {
      Json payload = Json::array();
      payload.push_back(notice_status_key(event.status));
      payload.push_back(Json(event.message ? *event.message : std::string()));
      event.message.reset();
      return {name, std::move(payload)};
    }
    case Kind::ProfileChanged:
    case Kind::TimerUpdated:
      return {name, Json(event.uid)};
    case Kind::ProfileUpdateStarted:
    case Kind::ProfileUpdateCompleted:
      // The inner pair starts with a string, so nlohmann builds an object, {"uid":"a1"} for uid
      // "a1", unlike the bare string of the two kinds above.
      return {name, Json{{"uid", event.uid}}};
    case Kind::RunStateChanged:
      return {name, std::move(event.value)};
  }
  // Reached by no declared kind, since all eleven return above, and a number beyond them has
  // already thrown in the name lookup.
  return {name, Json(nullptr)};
}

}  // namespace tolvane::notify
