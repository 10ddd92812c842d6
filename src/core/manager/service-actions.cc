/*
 * Carries out privileged changes to the service and records their result in the manager's run
 * state. run_privileged_service_action maps a readiness decision to an action, run_service_action
 * turns that into a run of the installer or uninstaller, and after an install wait_for_service_ipc
 * probes until the service answers. The run state is shared by these steps: it hands out the
 * operation that guards the slot and stores the health they report. An operation has to be begun
 * before the action starts, and it ends before the tray menu is updated.
 */
#include "src/core/manager/service-actions.h"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "libs/i18n/translate.h"
#include "libs/logging/log.h"
#include "libs/runtime/await-token.h"
#include "libs/runtime/task.h"
#include "platform/elevation/elevation.h"
#include "platform/process/process.h"
#include "src/core/manager/core-manager.h"
#include "trace-sink/span-scope.h"

namespace tolvane::core::manager {

namespace fs = std::filesystem;
using K = ServiceReading::Kind;

// Success lets the caller go on without a privileged step: Ready, NotInstalled and SidecarAllowed
// pass, and the other kinds fail with a text for the user. The four kinds ending in "Required"
// reach the default case, because action_of should have turned them into an action before this is
// asked.
Status check_service_action_allowed(const ServiceReadiness& decision) {
  switch (decision.kind) {
    case K::Checking: return fail("service status is still being checked");
    case K::Ready:
      LOG_INFO(LogType::Service, "服务就绪，直接启动");
      return {};
    case K::NotInstalled:
      LOG_INFO(LogType::Service, "service is not installed; Sidecar is available");
      return {};
    case K::NeedsReinstall: return fail("service needs reinstall; explicit authorization is required");
    case K::SidecarAllowed:
      LOG_INFO(LogType::Service, "Sidecar was explicitly allowed for this app session");
      return {};
    case K::Unavailable:
      LOG_INFO(LogType::Service, "服务不可用: {}，将使用Sidecar模式", decision.text);
      return fail(fmt::format("服务不可用: {}", decision.text));
    default: return fail("a requested action should have been handled as a privileged operation");
  }
}

// Pairs each approved name with its path. The files themselves are not looked up, so the one
// failure here is an executable folder that cannot be determined.
Result<std::vector<service_client::ApprovedCore>> approved_cores(CoreServices& services) {
  auto dir = TVN_TRY(services.executable_dir());
  return std::vector<service_client::ApprovedCore>{{"zelto-mihomo", dir / "zelto-mihomo"},
                                                   {"zelto-mihomo-alpha", dir / "zelto-mihomo-alpha"}};
}

runtime::Task<Status> install_service_with_installer(CoreServices& services,
                                                     std::vector<service_client::ApprovedCore> cores, bool core_only,
                                                     InstallationReport* report) {
  auto dir = services.resources_dir();
  if (!dir) co_return fail(std::move(dir).error());
  fs::path installer = *dir / "clash-zelto-service-install";
  std::string prompt = i18n::translate("service.adminInstallPrompt");
  // The job owns its path, cores and prompt, so the blocking worker holds no reference into this
  // coroutine's frame. The prompt is translated beforehand, outside the worker.
  auto job = [installer, cores = std::move(cores), core_only,
              prompt = std::move(prompt)]() -> std::expected<void, service_client::InstallerFailure> {
    return service_client::run_service_installer(installer, cores, core_only, prompt);
  };
  auto op = runtime::spawn_blocking(std::move(job));
  auto ran = co_await std::move(op);
  // Two results are nested here: the outer one fails when the job could not be run, the inner one
  // when the installer reported a failure.
  if (!ran) co_return fail(std::move(ran).error());
  if (!*ran) {
    // The report is written on an installer failure alone. After a success or a job that could not
    // be run, the caller's report keeps what it held before.
    if (report) *report = std::move(ran->error().verification);
    co_return fail(std::move(ran->error().error));
  }
  co_return Status{};
}

runtime::Task<Status> install_core_through_service_installer(CoreServices& services, fs::path core) {
  const fs::path name = core.filename();
  // filename() is empty for a path ending in a separator, such as "cores/", and yields ".." for
  // "cores/..". Neither names a file that could be approved, so nothing is started.
  if (name.empty() || name == "." || name == "..") co_return fail("core has no filename");
  std::vector<service_client::ApprovedCore> cores{{name.string(), core}};
  auto op = install_service_with_installer(services, std::move(cores), true);
  co_return co_await std::move(op);
}

runtime::Task<Status> uninstall_service_with_uninstaller(CoreServices& services) {
  LOG_INFO(LogType::Service, "uninstall service");
  auto dir = services.resources_dir();
  if (!dir) co_return fail(std::move(dir).error());
  fs::path uninstaller = *dir / "clash-zelto-service-uninstall";
  std::error_code ec;
  // The error_code overload keeps exists from throwing; a lookup that fails counts as not found
  // and ends here.
  if (!fs::exists(uninstaller, ec)) co_return fail(fmt::format("uninstaller not found: {}", uninstaller.string()));
  int code = -1;
  if (services.app_is_admin()) {
    auto op = platform::process::output(platform::process::Command{uninstaller.string(), {}});
    auto ran = co_await std::move(op);
    if (!ran) co_return fail(std::move(ran).error());
    // A run that ended without an exit code is counted as -1, so the zero test below treats it as
    // a failed uninstall.
    code = ran->status.code.value_or(-1);
  } else {
    // Without administrator rights the uninstaller goes through the system's elevation prompt.
    auto op = platform::elevation::run_as_admin_and_wait(uninstaller, {});
    auto ran = co_await std::move(op);
    if (!ran) co_return fail(std::move(ran).error());
    code = *ran;
  }
  if (code != 0) co_return fail(fmt::format("failed to uninstall service with status {}", code));
  co_return Status{};
}

// Failures from each branch are collected in `done` instead of being returned at once, so that a
// single place at the end adds the label. A failed approved_cores leaves the switch the same way
// and gets the same wrapping as a failed installer.
runtime::Task<Status> run_service_action(CoreServices& services, ServiceAction action, InstallationReport* report) {
  Status done;
  std::string_view label;
  switch (action) {
    case ServiceAction::Uninstall: {
      label = "uninstall service";
      done = co_await uninstall_service_with_uninstaller(services);
      break;
    }
    case ServiceAction::Install:
    case ServiceAction::Reinstall:
    case ServiceAction::ForceReinstall: {
      label = action == ServiceAction::Install     ? "install service"
              : action == ServiceAction::Reinstall ? "reinstall service"
                                                   : "force reinstall service";
      if (action == ServiceAction::Reinstall) LOG_INFO(LogType::Service, "reinstall service");
      if (action == ServiceAction::ForceReinstall) LOG_INFO(LogType::Service, "用户请求强制重装服务");
      auto cores = approved_cores(services);
      if (!cores) {
        done = fail(std::move(cores).error());
        break;
      }
      // core_only is false, so the service itself is installed along with both cores. The three
      // install actions run the same call and differ in label and log lines.
      done = co_await install_service_with_installer(services, std::move(*cores), false, report);
      if (!done && action == ServiceAction::ForceReinstall)
        LOG_ERROR(LogType::Service, "强制重装服务失败: {}", done.error().full());
      break;
    }
  }
  if (!done) co_return fail(std::move(done).error().context(fmt::format("{} failed", label)));
  co_return Status{};
}

// With 61 attempts 500 ms apart, the pauses alone come to about 30 seconds; the time the probes
// take is added to that.
runtime::Task<Status> wait_for_service_ipc(std::shared_ptr<CoreManager> manager) {
  trace_sink::Span span("wait_for_service_ipc", {{"attempts", std::uint64_t{kServiceIpcWaitAttempts}},
                                                 {"interval_ms", std::uint64_t(kServiceIpcWaitInterval.count())},
                                                 {"outcome", std::nullopt}});
  auto op = wait_for_service_readiness(manager, kServiceIpcWaitAttempts, kServiceIpcWaitInterval);
  auto ready = co_await trace_sink::in_span(span, std::move(op));
  if (ready) {
    span.record("outcome", std::string("ready"));
    co_return Status{};
  }
  Error e = std::move(ready).error();
  // The service answered but refused the core: what it said is already the stored health.
  auto health = manager->run_state().stored().health;
  // A refusal is recognised by the health the probe left behind: a version mismatch, or an
  // unavailable reason equal to this error's full text. That stored health is more specific than
  // the general text below, so it is overwritten only when the service was not reached.
  const bool rejected = health.kind == ServiceHealth::Kind::VersionMismatch ||
                        (health.kind == ServiceHealth::Kind::Unavailable && health.reason == e.full());
  span.record("outcome", std::string(rejected ? "rejected" : "unreachable"));
  if (!rejected)
    manager->run_state().set_unavailable(
        ServiceHealth::unavailable(fmt::format("service IPC did not become available: {}", e.full())));
  co_return fail(std::move(e).context("service IPC did not become available"));
}

namespace {

// An empty result means the decision asks for no privileged step, and the caller then answers it
// through check_service_action_allowed.
std::optional<ServiceAction> action_of(const ServiceReadiness& decision) {
  switch (decision.kind) {
    case K::InstallRequired: return ServiceAction::Install;
    case K::UninstallRequired: return ServiceAction::Uninstall;
    case K::ReinstallRequired: return ServiceAction::Reinstall;
    case K::ForceReinstallRequired: return ServiceAction::ForceReinstall;
    default: return std::nullopt;
  }
}

std::string_view action_name(ServiceAction action) {
  switch (action) {
    case ServiceAction::Install: return "Install";
    case ServiceAction::Uninstall: return "Uninstall";
    case ServiceAction::Reinstall: return "Reinstall";
    case ServiceAction::ForceReinstall: return "ForceReinstall";
  }
  return "Install";
}

}  // namespace

runtime::Task<ServiceOperation> wait_for_service_operation(CoreRunState& state) {
  for (;;) {
    // The ticket is taken before the look, so an end between the look and the wait is not lost.
    auto ticket = state.idle_ticket();
    // Beginning the operation is itself the test for a free slot. When several waiters wake
    // together, those refused here loop and wait on a fresh ticket.
    auto operation = state.begin_operation();
    if (operation) co_return std::move(*operation);
    auto [ec] = co_await ticket->wait(runtime::use_error_code);
    static_cast<void>(ec);  // the ticket only wakes the wait; the loop looks again
  }
}

// Does not wait for a busy slot: a refusal by begin_operation is returned at once, before any
// program is started.
runtime::Task<Status> run_privileged_service_action(std::shared_ptr<CoreManager> manager, ServiceReadiness decision) {
  auto operation = manager->run_state().begin_operation();
  if (!operation) co_return fail(std::move(operation).error());
  co_return co_await run_privileged_service_action(std::move(manager), std::move(*operation), std::move(decision));
}

runtime::Task<Status> run_privileged_service_action(std::shared_ptr<CoreManager> manager, ServiceOperation operation,
                                                    ServiceReadiness decision, InstallationReport* report) {
  CoreRunState& state = manager->run_state();
  Status outcome;
  {
    // Moving the operation into this block ties its end to the closing brace. Left in the
    // parameter, it would still be held during the tray update.
    ServiceOperation held = std::move(operation);
    auto action = action_of(decision);
    if (!action) {
      // A decision without an action is still stored as the current health, even when the check on
      // the next line refuses it.
      state.apply_health(ServiceReading{decision.kind, decision.text});
      outcome = check_service_action_allowed(decision);
    } else {
      // What this returns is kept for the failure path below, which may have to give the session
      // its Sidecar permission back.
      const bool sidecar_was_allowed = state.set_pending_action(*action);
      LOG_INFO(LogType::Service, "running privileged service action {}", action_name(*action));
      auto step_op = run_service_action(manager->services(), *action, report);
      outcome = co_await std::move(step_op);
      // An uninstall has nothing left to wait for, so NotInstalled is stored directly. The other
      // actions count as done only once the service answers, so a failed wait replaces the
      // successful outcome.
      if (outcome) {
        if (*action == ServiceAction::Uninstall) {
          state.set_unavailable(ServiceHealth::of(ServiceHealth::Kind::NotInstalled));
        } else {
          auto wait_op = wait_for_service_ipc(manager);
          outcome = co_await std::move(wait_op);
        }
      } else {
        // A failed step does not tell what is installed now, so the state is read again instead of
        // being assumed.
        auto refresh_op = refresh_service_state(manager);
        ServiceHealth refreshed = co_await std::move(refresh_op);
        LOG_WARN(LogType::Service, "privileged service action {} did not complete ({}); service is {}",
                 action_name(*action), outcome.error().full(), refreshed.debug_form());
      }
      // Permission is restored only if it existed before the action, is gone now and the service
      // is not Ready. For example, a failed reinstall that leaves the health Unavailable goes back
      // to SidecarAllowed, while one that leaves a Ready service keeps Ready.
      if (!outcome && sidecar_was_allowed) {
        auto stored = state.stored();
        if (!stored.sidecar_allowed && stored.health.kind != ServiceHealth::Kind::Ready) {
          state.apply_health(ServiceReading{K::SidecarAllowed, {}});
          LOG_INFO(LogType::Service, "restored the Sidecar this session had already settled on");
        }
      }
    }
  }  // the operation ends: the flag clears and the run state is published
  // A failed action skips the tray update. A failed tray update is logged and does not turn a
  // completed action into a failure.
  if (!outcome) co_return outcome;
  if (Status tray = co_await manager->services().update_tray_menu(); !tray)
    LOG_WARN(LogType::Service, "failed to refresh tray after service operation: {}", tray.error().full());
  co_return Status{};
}

}  // namespace tolvane::core::manager
