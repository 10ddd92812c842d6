#include "src/utils/server/route-services.h"

#include <memory>
#include <mutex>

#include "libs/logging/log.h"
#include "platform/shell/main-thread.h"
#include "src/core/notify/handle.h"
#include "src/utils/url/mask.h"

namespace tolvane::utils::server {
namespace {

// Stands in for the deep-link import until it exists: the link is seen, masked, in the log.
runtime::Task<void> log_deep_link(std::string link) {
  LOG_INFO(LogType::Config, "received deep link: {}", help::mask_url(link));
  co_return;
}

runtime::Task<std::optional<std::string>> no_pac_file_content() { co_return std::nullopt; }

// The settings' default mixed port, until the configuration store answers with the real one.
runtime::Task<std::uint16_t> default_mixed_port() { co_return std::uint16_t{7897}; }

std::mutex& services_mutex() {
  static std::mutex mu;
  return mu;
}
RouteServices& installed() {
  static RouteServices services;
  return services;
}

}  // namespace

void install_route_services(RouteServices services) {
  std::lock_guard lock(services_mutex());
  installed() = std::move(services);
}

RouteServices route_services() {
  RouteServices out;
  {
    std::lock_guard lock(services_mutex());
    out = installed();
  }
  if (!out.restore_window) out.restore_window = restore_window_for_secondary_instance;
  if (!out.resolve_deep_link) out.resolve_deep_link = log_deep_link;
  if (!out.pac_file_content) out.pac_file_content = no_pac_file_content;
  if (!out.effective_mixed_port) out.effective_mixed_port = default_mixed_port;
  return out;
}

void restore_window_for_secondary_instance() {
  LOG_INFO(LogType::Window, "Restoring the application window from a secondary instance");
  auto app = core::notify::Handle::try_app_handle();
  if (!app) return;
  // Waited for at most the main thread's limit: a loop that has ended answers at once, a stuck one
  // does not keep this pool thread.
  auto handle = *app;
  auto restored = platform::shell::run_on_main_blocking<void>(*handle, [handle]() -> Status {
    if (auto window = handle->get_window("main")) {
      if (auto minimized = window->is_minimized(); minimized && *minimized) (void)window->unminimize();
      (void)window->show();
      (void)window->set_focus();
    }
    return {};
  });
  if (!restored) LOG_WARN(LogType::Window, "the window was not restored: {}", restored.error().message());
}

runtime::Task<void> handle_instance_deep_link(std::string link) {
  auto resolve = route_services().resolve_deep_link;
  auto op = resolve(std::move(link));
  co_await std::move(op);
}

}  // namespace tolvane::utils::server
