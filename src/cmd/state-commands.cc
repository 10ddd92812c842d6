// The run state, the failures kept for the page and the one-shot notices.
#include <string_view>

#include "libs/runtime/task.h"
#include "src/cmd/command-services.h"
#include "src/cmd/handlers.h"
#include "src/config/config.h"
#include "src/core/manager/core-manager.h"
#include "platform/shell/ordered-answer.h"

namespace tolvane::cmd {
namespace {

// Compared at the very start of the notice and with its case: "Approved core was rejected: x" does
// not match and ends as "unavailable".
constexpr std::string_view kCoreRejectedPrefix = "approved core was rejected: ";
// Looked for anywhere in the notice, so context put in front, as in "service check: the Windows
// service ...", does not hide it.
constexpr std::string_view kNotAutoStarted = "the Windows service is stopped and no longer starts with Windows";

// No text becomes null, while an empty text stays "", so the two remain distinct for the page.
Json optional_text(std::optional<std::string> text) { return text ? Json(std::move(*text)) : Json(); }

}  // namespace

// The order of the tests decides: a notice that holds both texts is answered as "coreRejected".
// The reason is the whole notice with its prefix, not the rest after it. A notice with an unknown
// or empty text still gives "unavailable"; only a missing one gives null.
Json service_fallback_answer(const std::optional<std::string>& notice) {
  if (!notice) return Json();
  if (notice->starts_with(kCoreRejectedPrefix)) return Json{{"kind", "coreRejected"}, {"reason", *notice}};
  if (notice->find(kNotAutoStarted) != std::string::npos) return Json{{"kind", "notAutoStarted"}};
  return Json{{"kind", "unavailable"}};
}

namespace body {

// The state is turned into the answer after the wait has ended, so a call made during an operation
// sees the state that operation left behind.
runtime::Task<CommandResult> get_runtime_state(CommandServices& services, Args) {
  auto wait = services.wait_for_idle_runtime_state();
  auto state = co_await std::move(wait);
  co_return platform::shell::ordered_answer(state.to_json());
}

runtime::Task<CommandResult> get_pending_failures(CommandServices& services, Args) {
  co_return platform::shell::ordered_answer(services.core_manager().pending_failures().list_json());
}

runtime::Task<CommandResult> sync_tray_proxy_selection(CommandServices& services, Args) {
  services.sync_tray_proxy_selection();
  co_return Json(nullptr);
}

CommandResult get_sidecar_failure(CommandServices& services, const Args&) {
  return platform::shell::ordered_answer(services.core_manager().sidecar_failure().to_json());
}

CommandResult get_core_startup_error(CommandServices& services, const Args&) {
  return platform::shell::ordered_answer(services.core_manager().startup_error_json());
}

CommandResult take_discarded_keys_notice(CommandServices& services, const Args&) {
  return optional_text(services.take_discarded_keys_notice());
}

CommandResult take_service_owner_notice(CommandServices& services, const Args&) {
  return optional_text(services.take_service_owner_notice());
}

CommandResult take_service_fallback_notice(CommandServices& services, const Args&) {
  return service_fallback_answer(services.take_pending_service_notice());
}

CommandResult take_service_repair_notice(CommandServices& services, const Args&) {
  return Json(services.take_service_repair_flag());
}

// The exchange reads the flag and lowers it in the same call, so a raised flag answers true once
// and false afterwards. Without a store the answer is false, not an error.
CommandResult take_dns_override_notice(CommandServices&, const Args&) {
  auto store = config::Config::try_global();
  return Json(store != nullptr && store->dns_override_notice().exchange(false));
}

CommandResult take_webdav_account_notice(CommandServices&, const Args&) {
  auto store = config::Config::try_global();
  return Json(store != nullptr && store->webdav_account_notice().exchange(false));
}

// Both paths answer null, so the caller cannot tell from the answer whether a sync was requested.
CommandResult sync_runtime_providers(CommandServices& services, const Args&) {
  if (services.core_manager().run_state().running_mode() == core::manager::RunningMode::Service)
    services.request_provider_sync(std::chrono::seconds(2));
  return Json();
}

}  // namespace body
}  // namespace tolvane::cmd
