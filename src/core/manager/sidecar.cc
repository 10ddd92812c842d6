/*
 * Starts, watches and stops the core as a child process. A start waits for the previous child's
 * lock task, acquires the execution lock, writes the configuration, spawns the core and polls its
 * API; only then are child and job stored in the manager. The lock is held by a separate task
 * until a release signal, which a detached watcher sends when the child ends. A stop kills the
 * child and waits for that same task, which is how a following start learns that the old core is
 * gone.
 */
#include "src/core/manager/sidecar.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core-controller/client/mihomo.h"
#include "libs/base/utf8.h"
#include "libs/logging/log.h"
#include "trace-sink/log-pipeline.h"
#include "libs/runtime/sleep.h"
#include "platform/pipe/pipe-access.h"
#include "src/core/manager/core-config-test.h"
#include "src/utils/core-name.h"
#include "src/utils/dirs.h"
#include "trace-sink/span-scope.h"

namespace tolvane::core::manager {

namespace fs = std::filesystem;

// Read at the end of a successful start: true skips activating the selected nodes, and an unset
// value counts as false.
const runtime::TaskLocal<bool> kDeferSelectedNodes;

// Access list for the core's controller pipe: full access for the current user, the local system
// account and the administrators group. `P` blocks inherited entries, so no one else gains access
// through a parent.
std::string sidecar_pipe_sddl() {
  return fmt::format("D:P(A;;GA;;;{})(A;;GA;;;SY)(A;;GA;;;BA)", platform::pipe::current_user_sid());
}

namespace {

// An exit code takes precedence over a signal; a status with neither gives the bare sentence.
std::string termination_line(const platform::process::ExitStatus& status) {
  if (status.code) return fmt::format("Process terminated with code: {}", *status.code);
  if (status.signal) return fmt::format("Process terminated by signal: {}", *status.signal);
  return "Process terminated";
}

// Follows one child to its end. Holds the manager, so the manager outlives every watcher.
runtime::Task<void> watch_sidecar_output(std::shared_ptr<CoreManager> manager,
                                         std::unique_ptr<platform::process::EventStream> events, ReleaseSender release,
                                         std::uint64_t token, std::uint32_t pid) {
  using Kind = platform::process::Event::Kind;
  for (;;) {
    auto ev = co_await events->next_event();
    // The stream closed without an end: dropping the sender releases the lock.
    if (!ev) co_return;
    // Every event other than the end is treated as an output line and logged at Error level,
    // whatever its content.
    if (ev->kind != Kind::Terminated) {
      std::string line = utf8_lossy(ev->line);
      trace_sink::write_sidecar_log(logging::Level::Error, line);
      manager->core_log().push(std::move(line));
      continue;
    }
    // Sent before waiting for the lifecycle lock. Should the holder of that lock be in
    // `wait_sidecar_exit`, it is waiting for the task this signal ends, and the reverse order
    // would stall both until the time limit.
    release.send();
    (void)manager->clear_readiness_from(token);
    trace_sink::write_sidecar_log(logging::Level::Info, termination_line(ev->status));
    manager->core_log().clear();
    auto lifecycle = co_await manager->lock_lifecycle();
    // While this watcher waited for the lock, a newer child may have been stored. A watcher for
    // PID 100 that finds PID 200 here must leave the manager's state alone.
    if (manager->run_state().running_mode() == RunningMode::Sidecar && manager->sidecar_pid() == pid) {
      auto child = manager->take_sidecar_child();
      child.reset();
      manager->store_sidecar_job(nullptr);
      (void)co_await manager->services().proxy_stop_guard();
      manager->mark_not_running();
    }
    co_return;
  }
}

std::string sidecar_start_failure(std::string_view core, std::string_view config, std::string_view home,
                                  const Error& error) {
  return fmt::format("failed to start sidecar core {} with config {} and data directory {}: {}", core, config, home,
                     error.full());
}

// The runtime file the core reads: unchanged for an administrator, else with TUN turned off.
runtime::Task<Result<fs::path>> write_sidecar_runtime_file(CoreManager& manager) {
  CoreServices& services = manager.services();
  if (manager.run_state().capture().is_admin) co_return co_await services.generate_runtime_file();
  auto text = co_await services.runtime_yaml_text();
  if (!text) co_return std::unexpected(std::move(text).error());
  auto checked = check_sidecar_tun_config(*text);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  co_return co_await services.write_runtime_file(std::move(*checked));
}

}  // namespace

runtime::Task<Status> wait_mihomo_ready(CoreServices& services, std::size_t attempt, std::size_t attempts) {
  auto client = services.mihomo();
  Status result;
  if (!client) {
    result = fail("the core controller client is not registered");
  } else {
    // The client is a parameter, not a capture: parameters are copied into the coroutine's frame,
    // while captures would die with this temporary lambda before the probe is awaited below.
    auto probe = [](std::shared_ptr<core_controller::Mihomo> c) -> runtime::Task<Status> {
      auto version = co_await c->get_version();
      if (!version) co_return std::unexpected(std::move(version).error());
      co_return Status{};
    }(client);
    result = co_await runtime::timeout(kReadinessProbeLimit, std::move(probe));
    // Only the time limit gets its own wording; other errors keep their text.
    if (!result && result.error().is(ErrorKind::Timeout)) result = fail("Mihomo readiness probe timed out");
  }
  if (!result)
    LOG_DEBUG(LogType::Core, "sidecar readiness probe {}/{} failed: {}", attempt + 1, attempts, result.error().full());
  co_return result;
}

// Holds the slot's guard during the whole wait, so no start can store a new task that the reset
// below would then discard.
runtime::Task<Status> wait_sidecar_exit(std::shared_ptr<CoreManager> manager) {
  auto guard = co_await manager->lock_execution_task();
  auto& slot = manager->execution_lock_task(guard);
  if (!slot) co_return Status{};
  // Joins through a copy so that a timeout leaves the slot filled; the next call then waits for
  // the same task again instead of assuming the core has gone.
  auto waiting = *slot;
  auto joined = co_await runtime::timeout(kSidecarExitLimit, waiting.join());
  if (!joined && joined.error().is(ErrorKind::Timeout)) co_return fail("Sidecar has not exited; core handoff is blocked");
  // The task has ended, even if its join failed. Emptying the slot first means such an error is
  // reported once and does not block later starts.
  slot.reset();
  if (!joined) co_return std::unexpected(std::move(joined).error().context("Sidecar exit monitoring failed"));
  co_return Status{};
}

namespace {

runtime::Task<Status> start_core_by_sidecar_in(std::shared_ptr<CoreManager> manager, trace_sink::Span& span) {
  CoreServices& services = manager->services();
  Status previous = co_await wait_sidecar_exit(manager);
  if (!previous) co_return previous;

  // Another core may own the core execution: the start is refused and nothing else changes.
  std::unique_ptr<ExecutionLockHolder> holder;
  {
    Status takeover = co_await services.verify_sidecar_takeover();
    Error refusal;
    if (takeover) {
      auto lock = co_await services.acquire_execution_lock();
      if (lock) holder = std::move(*lock);
      else refusal = std::move(lock).error();
    } else {
      refusal = std::move(takeover).error();
    }
    // An empty holder stands for either refusal, by the takeover check or by the lock itself. The
    // refusal is noted before it is moved into the notice.
    if (!holder) {
      services.note_failed_sidecar_start(refusal);
      co_return std::unexpected(core_already_running_notice(std::move(refusal)));
    }
  }

  // Comes after the refusal exit, so a refused start does not mark a core as stopped.
  manager->mark_not_running();
  // From here on every failure drops the holder, which releases the lock.
  std::string pipe = TVN_CO_TRY(utils::dirs::sidecar_controller_pipe());
  // The client must point at the same pipe that the core receives as `-ext-ctl-pipe`, or the
  // readiness probes would address another endpoint.
  if (auto client = services.mihomo()) TVN_CO_TRY(client->update_socket_path(pipe));
  auto written = co_await write_sidecar_runtime_file(*manager);
  if (!written) co_return std::unexpected(std::move(written).error());
  fs::path config_path = std::move(*written);

  // Only the two cores beside the program are ever started, whatever the settings hold.
  std::string core = TVN_CO_TRY(utils::checked_core_name(services.clash_core()));
  fs::path home = TVN_CO_TRY(services.home_dir());
  auto executable = core_executable_in(services.executable_dir(), core);
  if (!executable)
    co_return fail(fmt::format("failed to build sidecar command for core {}: {}", core, executable.error().full()));
  std::string home_text = TVN_CO_TRY(utils::dirs::path_to_string(home));
  std::string config_text = TVN_CO_TRY(utils::dirs::path_to_string(config_path));

  platform::process::Command command;
  command.program = executable->string();
  command.args = {"-d", home_text, "-f", config_text, "-ext-ctl-pipe", pipe};
  command.env = {{"LISTEN_NAMEDPIPE_SDDL", sidecar_pipe_sddl()}};
  command.die_with_parent = true;
  auto spawned = platform::process::Child::spawn(command);
  if (!spawned) co_return fail(sidecar_start_failure(core, config_text, home_text, spawned.error()));
  std::shared_ptr<SidecarChild> child(std::move(*spawned));
  auto pid = static_cast<std::uint32_t>(child->pid());
  span.record("pid", std::uint64_t{pid});

  // The sender goes to the watcher and the receiver to the lock task. If the start returns before
  // the watcher exists, the sender is destroyed here, which releases the lock just as a signal
  // would.
  auto [release, receiver] = service_client::make_stop_signal();
  auto lock_task = services.hold_execution_lock(std::move(holder), child->pid(), std::move(receiver));
  {
    auto guard = co_await manager->lock_execution_task();
    // A handle still stored belongs to an older Sidecar's task: it is detached, not stopped.
    manager->execution_lock_task(guard) = std::move(lock_task);
  }

  auto job = configure_sidecar_job(*child);
  if (!job) {
    Error error = std::move(job).error();
    // A child outside its job must not keep running, so it is killed. If that fails too, the
    // message carries both errors.
    if (auto killed = child->kill(); !killed)
      error = Error(fmt::format("failed to configure Job Object for sidecar PID {}: {}; failed to terminate child: {}",
                                pid, error.full(), killed.error().full()));
    child.reset();
    LOG_ERROR(LogType::Core, "Failed to start sidecar: {}", error.full());
    co_return std::unexpected(std::move(error));
  }

  // Obtained before the watcher starts, since the watcher hands this token back when the child
  // ends.
  std::uint64_t token = manager->set_readiness_bit();
  // Started before the readiness loop, so that output is recorded and an early exit noticed while
  // the probes run.
  runtime::spawn(watch_sidecar_output(manager, child->take_events(), std::move(release), token, pid));

  Status ready = fail("no readiness probe ran");
  // Pauses fall between attempts only: n failed attempts make n-1 pauses.
  for (std::size_t attempt = 0; attempt < kReadinessAttempts; ++attempt) {
    ready = co_await wait_mihomo_ready(services, attempt, kReadinessAttempts);
    if (ready) break;
    if (attempt + 1 < kReadinessAttempts) co_await runtime::sleep(kReadinessPause);
  }
  // The child is not in the manager yet, so the watcher's PID check cannot be relied on for
  // cleanup; proxy guard, running state, child and job are all handled here.
  if (!ready) {
    Error error = std::move(ready).error().context("Mihomo API did not become ready");
    (void)co_await services.proxy_stop_guard();
    manager->mark_not_running();
    if (auto killed = child->kill(); !killed)
      error = Error(fmt::format("{}; failed to terminate unready sidecar PID {}: {}", error.full(), pid,
                                killed.error().full()));
    child.reset();
    job->reset();
    co_return std::unexpected(std::move(error));
  }

  // Stored only once the API answers. Mode and PID together are what the watcher compares when the
  // child ends.
  manager->store_sidecar_job(std::move(*job));
  manager->store_sidecar_child(std::move(child));
  manager->mark_running(RunningMode::Sidecar);
  if (!kDeferSelectedNodes.get().value_or(false)) co_await services.activate_selected_nodes_and_wait();
  co_return Status{};
}

}  // namespace

runtime::Task<Status> start_core_by_sidecar(std::shared_ptr<CoreManager> manager) {
  // The span lives in this outer coroutine because the inner one takes it by reference; its PID
  // stays empty until the spawn succeeds.
  trace_sink::Span span("start_core_by_sidecar", {{"pid", std::nullopt}});
  co_return co_await trace_sink::in_span(span, start_core_by_sidecar_in(std::move(manager), span));
}

runtime::Task<Status> stop_sidecar(std::shared_ptr<CoreManager> manager) {
  if (auto child = manager->take_sidecar_child()) {
    auto pid = child->pid();
    manager->store_sidecar_job(nullptr);
    // A failed kill is only logged, because the wait below decides whether the core has really
    // ended.
    if (auto killed = child->kill(); !killed)
      LOG_WARN(LogType::Core, "failed to terminate sidecar PID {}: {}", pid, killed.error().full());
    child.reset();
  }
  // Runs without a stored child as well, which covers a core that ended by itself or an earlier
  // wait that timed out.
  auto waited = co_await wait_sidecar_exit(manager);
  manager->mark_not_running();
  co_return waited;
}

}  // namespace tolvane::core::manager
