/*
 * Applies the configured system proxy, clears it with retries, and puts right what an earlier run
 * left on the desktop. Applying and clearing both hold the write lock and the guard-change lock
 * while they tell the guard to stop and then write, and the expected state is updated before the
 * desktop is. Failures of these two go into the pending registry once the locks are free. Clears
 * that overlap share one run and its outcome.
 */
#include "src/feat/sysopt/proxy-control.h"

#include <optional>
#include <string>
#include <utility>

#include "libs/logging/log.h"
#include "libs/runtime/await-token.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "src/utils/sysproxy-error.h"
#include "sysproxy/apply-plan.h"
#include "trace-sink/sink.h"

namespace tolvane::feat::sysopt::proxy_control {

namespace {

using utils::SysproxyError;

void record_local_route(trace_sink::Span& span) { span.record("route", std::string("Local")); }

// Steps of one apply under the two locks; the caller records a failure once both are released.
runtime::Task<Status> apply_locked(Sysopt& s, SysproxyOperation operation) {
  // The write lock comes before the guard-change lock, here and in clear_inner; taking them in the
  // opposite order in one place could leave the two waiting for each other.
  auto write = co_await s.lock_write();
  const std::uint16_t mixed_port = co_await s.services().effective_mixed_port();
  auto server_port = s.services().embedded_server_port();
  // Without a server port the apply ends before the expected state is replaced or the guard is
  // stopped.
  if (!server_port) co_return std::unexpected(std::move(server_port.error()));
  const ProxySettings settings = co_await s.services().latest_settings();
  const sysproxy::ApplyPlan plan = sysproxy::plan_apply(settings.apply, mixed_port, *server_port);
  const ExpectedProxy written = s.store_expected({plan.sysproxy, plan.autoproxy});
  const GuardType next_guard = plan.guard;

  auto guard_changes = co_await s.lock_guard_changes();
  // Read before the guard is told to stop, since the failure path below needs to know what held
  // until then.
  const bool guard_was_active = s.guard_state() != GuardState::Stopped;
  auto observer = s.stop_and_observe_guard();
  // The write goes ahead also when the check outlasts the wait.
  co_await sysproxy::guard_wait_timeout(std::move(observer), kGuardWaitLimit);

  // Only the enable flags change; the other fields stay as they were just written.
  ExpectedProxy off = written;
  off.sysproxy.enable = false;
  off.autoproxy.enable = false;
  // The closure holds its own copies and a handle to the API, so the blocking write does not lean
  // on this coroutine's frame.
  auto task = runtime::spawn_blocking([api = s.shared_api(), written, first = plan.first, second = plan.second] {
    return sysproxy::write_proxy_pair(*api, written.sysproxy, written.autoproxy, first, second);
  });
  auto joined = co_await std::move(task);
  // There are two layers: the outer one says whether the task finished, the inner one whether the
  // write succeeded.
  if (joined && *joined) {
    s.set_guard_type(next_guard);
    guard_changes.reset();
    write.reset();
    s.failures().clear(operation);
    co_return Status{};
  }
  Error error;
  bool known_partial = false;
  if (!joined) {
    error = std::move(joined.error()).context("the system proxy write task did not finish");
  } else {
    // Exactly one record of the pair went through, so the desktop holds half of the new state. If
    // the task did not finish, how far it got is unknown and the flag stays false.
    known_partial = joined->error().completed == 1;
    error = std::move(joined->error().error);
  }
  // Both locks are still held here and go when this coroutine returns, before apply records the
  // error.
  auto settled = s.force_off_after_partial_write(std::move(error), known_partial, guard_was_active, off);
  Error result = co_await std::move(settled);
  co_return std::unexpected(std::move(result));
}

// One attempt: stops the guard, writes both records off, and once more when the guard's last check
// may have written the proxy again after the first write.
runtime::Task<Status> clear_inner(Sysopt& s) {
  trace_sink::Span span("clear_inner", {{"route", std::nullopt}});
  record_local_route(span);
  auto write = co_await s.lock_write();
  auto guard_changes = co_await s.lock_guard_changes();
  const bool guard_ended = co_await s.stop_guard_and_wait();
  const ExpectedProxy off = s.disable_expected();
  WriteStatus result = co_await s.disable_direct(off);
  // A failed first write skips this second round, because the caller's retry starts a whole new
  // attempt.
  if (result && !guard_ended) {
    if (!co_await s.stop_guard_and_wait())
      LOG_WARN(LogType::Core, "the system proxy guard did not finish within {}s; disabling anyway", kGuardWaitLimit.count());
    result = co_await s.disable_direct(off);
  }
  guard_changes.reset();
  write.reset();
  if (result) co_return Status{};
  // Wrapping adds the code that retryable looks for; other errors pass unchanged.
  if (result.error().system_call)
    co_return std::unexpected(utils::sysproxy_error_over(std::move(result.error().error), SysproxyError::SystemCallFailed));
  co_return std::unexpected(std::move(result.error().error));
}

// An error without a system-proxy code compares unequal, so it is not retried.
bool retryable(const Error& error) {
  return utils::sysproxy_code_of(error) == utils::sysproxy_error_code(SysproxyError::SystemCallFailed);
}

}  // namespace

namespace detail {

// Hands the leading clear's outcome to its followers however the leader ends: a leader dropped
// before its end answers them that it did not finish. (Outside the unnamed namespace: it lives in
// the frame of `clear`.)
class ClearLead {
 public:
  explicit ClearLead(Sysopt& s) : s_(s) {}
  ~ClearLead() {
    if (!finished_) s_.finish_clear(fail("the system proxy clear did not finish"));
  }
  ClearLead(const ClearLead&) = delete;
  ClearLead& operator=(const ClearLead&) = delete;
  void finish(const Status& outcome) {
    // Set before the outcome is handed over, so the destructor does not answer a second time.
    finished_ = true;
    s_.finish_clear(outcome);
  }

 private:
  Sysopt& s_;
  bool finished_ = false;
};

}  // namespace detail

namespace {

// The shared pointer is held by value, which keeps the outcome alive through the wait. A failed
// wait and an empty slot both answer as cancelled.
runtime::Task<Status> follow(std::shared_ptr<runtime::OneShot<Status>> outcome) {
  auto [ec] = co_await outcome->wait(runtime::use_error_code);
  auto value = outcome->take();
  if (ec || !value) co_return std::unexpected(runtime::cancelled_error());
  co_return std::move(*value);
}

}  // namespace

runtime::Task<Status> apply(Sysopt& s) {
  trace_sink::Span span("apply", {{"route", std::nullopt}});
  record_local_route(span);
  // Read once, so that success clears and failure records the same operation.
  const SysproxyOperation operation = task_operation();
  auto op = apply_locked(s, operation);
  Status result = co_await std::move(op);
  if (!result) record_sysproxy_failure(s.failures(), operation, result.error());
  co_return result;
}

runtime::Task<Status> clear(Sysopt& s) {
  const SysproxyOperation operation = task_operation();
  if (auto running = s.follow_running_clear()) {
    // That clear records its own failure; this one only answers it.
    auto op = follow(std::move(running));
    co_return co_await std::move(op);
  }
  // From here every way out, an early drop included, must answer the followers.
  detail::ClearLead lead(s);
  Status result;
  for (int attempt = 1;; ++attempt) {
    auto op = clear_inner(s);
    result = co_await std::move(op);
    // The attempt limit is tested before the pause, so N failed attempts have N - 1 pauses between
    // them.
    if (result || !retryable(result.error()) || attempt == kClearAttempts) break;
    LOG_WARN(LogType::Core, "clearing the system proxy failed (attempt {}/{}); retrying: {}", attempt, kClearAttempts,
             result.error().full());
    // clear_inner has released both locks by now, so other proxy operations can run during the
    // pause.
    co_await runtime::sleep(kClearRetryPause);
  }
  // Only the last attempt's error is recorded, and before the followers are answered, so they find
  // it already in the registry.
  if (!result) record_sysproxy_failure(s.failures(), operation, result.error());
  lead.finish(result);
  co_return result;
}

runtime::Task<Status> put_back_leftover(Sysopt& s) {
  auto write = co_await s.lock_write();
  // Read under the write lock, which apply also holds while it stores a new expected state.
  const ExpectedProxy now = s.expected();
  // This run's own proxy is on: what the desktop holds is this run's write, not a leftover.
  if (now.sysproxy.enable || now.autoproxy.enable) co_return Status{};
  const std::uint16_t mixed_port = co_await s.services().effective_mixed_port();
  const ProxySettings settings = co_await s.services().latest_settings();
  auto server_port = s.services().embedded_server_port();
  // The port 0 only lets the plan be built: without a server port pac stays empty, so the plan's
  // autoproxy record is not passed on.
  const sysproxy::ApplyPlan plan = sysproxy::plan_apply(settings.apply, mixed_port, server_port.value_or(0));
  std::optional<sysproxy::Autoproxy> pac;
  if (server_port) pac = plan.autoproxy;
  auto task = runtime::spawn_blocking([api = s.shared_api(), own = plan.sysproxy, pac] {
    auto put = sysproxy::put_back_leftover(*api, own, pac);
    return put ? Status{} : Status(std::unexpected(put.error().to_error()));
  });
  auto joined = co_await std::move(task);
  Status result = std::move(joined);
  // This failure is logged and returned, but not put in the pending registry.
  if (!result) LOG_WARN(LogType::Core, "what an earlier run left of its proxy on the desktop was not put right: {}", result.error().full());
  co_return result;
}

runtime::Task<bool> stop_guard(Sysopt& s) {
  // Held until the guard's stop has been awaited.
  auto held = co_await s.lock_proxy_operation();
  co_return co_await s.stop_guard();
}

}  // namespace tolvane::feat::sysopt::proxy_control
