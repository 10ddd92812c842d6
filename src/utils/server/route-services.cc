#include "src/utils/server/route-services.h"

#include "libs/logging/log.h"
#include "platform/shell/main-thread.h"
#include "src/notify/handle.h"
#include "src/utils/url/mask.h"

namespace tolvane::utils::server {
void RouteServices::restore_window() { restore_window_for_secondary_instance(); }

// Stands in for the deep-link import until it exists: the link is seen, masked, in the log.
runtime::Task<void> RouteServices::resolve_deep_link(std::string link) {
  LOG_INFO(LogType::Config, "received deep link: {}", help::mask_url(link));
  co_return;
}

runtime::Task<std::optional<std::string>> RouteServices::pac_file_content() { co_return std::nullopt; }

// The settings' default mixed port, until the configuration store answers with the real one.
runtime::Task<std::uint16_t> RouteServices::effective_mixed_port() { co_return std::uint16_t{7897}; }

// Each step brings the window nearer the front; one the window refuses leaves the others to do it.
constexpr std::string_view kBestEffort = "the other steps still bring the window forward";

void restore_window_for_secondary_instance() {
  LOG_INFO(LogType::Window, "Restoring the application window from a secondary instance");
  auto app = notify::Handle::try_app_handle();
  if (!app) return;
  // Waited for at most the main thread's limit: a loop that has ended answers at once, a stuck one
  // does not keep this pool thread.
  auto handle = *app;
  auto restored = platform::shell::run_on_main_blocking<void>(*handle, [handle]() -> Status {
    if (auto window = handle->get_window("main")) {
      if (auto minimized = window->is_minimized(); minimized && *minimized) discard(window->unminimize(), kBestEffort);
      discard(window->show(), kBestEffort);
      discard(window->set_focus(), kBestEffort);
    }
    return {};
  });
  if (!restored) LOG_WARN(LogType::Window, "the window was not restored: {}", restored.error().message());
}

}  // namespace tolvane::utils::server
