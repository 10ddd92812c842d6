/*
 * Brings up the core and, beside it, the rest of the program's services. The core runs as a
 * separate task that reports its own failure; one branch only joins it and stores the result in a
 * shared status, because the parallel group hands back nothing but the branches' exceptions. The
 * branches share the services object and read the settings they need themselves. The stage answers
 * once all of them have ended.
 */
#include "src/main/startup/services-stage.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/base/panic.h"
#include "libs/logging/log.h"
#include "src/config/config.h"
#include "src/notify/handle.h"
#include "src/notify/notification.h"
#include "src/main/startup/pending-update.h"

namespace tolvane::main::startup {

namespace asio = boost::asio;
using config::Config;
using notify::FrontendEvent;
using notify::Handle;

namespace {

// The handle is taken by value, so the branch's frame owns it for as long as the join lasts.
runtime::Task<void> wait_for_core(runtime::JoinHandle<void> core_task, std::shared_ptr<Status> outcome) {
  *outcome = co_await core_task.join();
}

runtime::Task<void> tray_branch(std::shared_ptr<StartupServices> services) {
  discard(co_await services->tray()->init(), "the tray logs its own failure and never fails the start-up");
}

runtime::Task<void> timer_branch(std::shared_ptr<StartupServices> services) { co_await services->init_timer(); }

runtime::Task<void> hotkey_branch(std::shared_ptr<StartupServices> services) {
  auto settings = (co_await Config::global())->settings()->latest();
  // The argument asks to skip the registration, and only an explicit false sets it: with the
  // setting unset the hotkeys are registered.
  co_await services->init_hotkeys(settings->enable_global_hotkey == std::optional<bool>(false));
}

runtime::Task<void> lightweight_branch(std::shared_ptr<StartupServices> services) {
  auto settings = (co_await Config::global())->settings()->committed();
  // The two settings are independent: a silent start enters lightweight mode even when the
  // automatic mode is off. When both are on, the automatic mode is enabled first.
  if (settings->enable_auto_light_weight_mode == std::optional<bool>(true)) co_await services->enable_auto_lightweight_mode();
  if (settings->enable_silent_start == std::optional<bool>(true)) co_await services->enter_lightweight_mode();
}

runtime::Task<void> backup_branch(std::shared_ptr<StartupServices> services) { co_await services->refresh_auto_backup(); }

runtime::Task<void> update_branch(std::shared_ptr<StartupServices> services) {
  LOG_DEBUG(LogType::Setup, "Initializing silent updater...");
  // Awaited before the silent updater is spawned, so the update already in the cache is settled
  // first. With a dialog open this branch waits while the others go on.
  const bool installed = co_await check_pending_update_at_startup(services->pending_update());
  if (installed) {
    LOG_INFO(LogType::Setup, "Update installed at startup, restarting...");
    // When this call returns, the branch carries on and starts the updater as well.
    co_await services->restart_app();
  }
  services->spawn_silent_updater();
  LOG_INFO(LogType::Setup, "Silent updater initialized");
}

}  // namespace

runtime::Task<void> init_core_task(std::shared_ptr<StartupServices> services) {
  Status started = co_await services->init_core();
  if (started) co_return;
  // The full chain goes to the log and the record, while the notice below is sent with an empty
  // message.
  const std::string chain = started.error().full();
  LOG_ERROR(LogType::Setup, "core manager initialization failed: {}", chain);
  // Recorded before the event goes out, so a front end that asks for the failures in response
  // finds this one.
  services->record_core_startup_error(chain);
  // Without an app handle only the event is dropped; the recorded error remains.
  if (auto app = Handle::try_app_handle()) notify::emit_frontend_event(*app, FrontendEvent::pending_failures_changed());
  notify::notice_message(notify::NoticeStatus::CoreStartError, "");
}

runtime::Task<Status> resolve_setup_services(std::shared_ptr<StartupServices> services,
                                             runtime::JoinHandle<void> core_task) {
  namespace ex = asio::experimental;
  // Shared with the joining branch, which writes it; it is read only after the group has
  // completed.
  auto outcome = std::make_shared<Status>();
  // The spawns below are deferred: none of the branches starts until the group is awaited.
  // `wait_for_all` cancels no branch when another ends, even with an exception.
  auto executor = co_await asio::this_coro::executor;
  // On this task's executor, so the branches take turns on it; each runs until its next wait.
  auto [order, core_panic, tray, timer, hotkeys, lightweight, backup, update] =
      co_await ex::make_parallel_group(asio::co_spawn(executor, wait_for_core(std::move(core_task), outcome), asio::deferred),
                                       asio::co_spawn(executor, tray_branch(services), asio::deferred),
                                       asio::co_spawn(executor, timer_branch(services), asio::deferred),
                                       asio::co_spawn(executor, hotkey_branch(services), asio::deferred),
                                       asio::co_spawn(executor, lightweight_branch(services), asio::deferred),
                                       asio::co_spawn(executor, backup_branch(services), asio::deferred),
                                       asio::co_spawn(executor, update_branch(services), asio::deferred))
          .async_wait(ex::wait_for_all(), asio::use_awaitable);
  // A branch that ended abnormally is reported; the others have run to their ends all the same.
  for (const auto& panic : {core_panic, tray, timer, hotkeys, lightweight, backup, update})
    if (panic) report_panic(panic);
  // The writing branch has ended by now, so the status can be moved out.
  co_return std::move(*outcome);
}

}  // namespace tolvane::main::startup
