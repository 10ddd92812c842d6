/*
 * Carries the shared state of the system proxy between its writers and its guard. A write stores
 * its records, runs on the blocking pool through `disable_direct` when it turns things off, and on
 * a failure goes through `force_off_after_partial_write`, which first settles the guard.
 * `refresh_guard` is the path that brings the guard back for the current settings. Records and
 * guard state are handed out as copies, so no mutex is held across a wait. `follow_running_clear`
 * and `finish_clear` are a pair: a leader that never finishes would leave its followers waiting.
 */
#include "src/feat/sysopt/sysopt.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/config/mixed-port.h"
#include "src/utils/sysproxy-error.h"

namespace tolvane::feat::sysopt {

namespace {

WriteFailure failure_of(const sysproxy::SysproxySetterError& e) {
  return WriteFailure{e.to_error(), e.kind == sysproxy::SysproxySetterError::Kind::SystemCall};
}

}  // namespace

ProxySettings proxy_settings_of(const config::IZelto& z) {
  ProxySettings out;
  out.apply.enable_system_proxy = z.enable_system_proxy.value_or(false);
  out.apply.proxy_auto_config = z.proxy_auto_config.value_or(false);
  out.apply.enable_proxy_guard = z.enable_proxy_guard.value_or(false);
  out.apply.proxy_host = z.proxy_host.value_or("127.0.0.1");
  out.apply.use_default_bypass = z.use_default_bypass.value_or(true);
  out.apply.system_proxy_bypass = z.system_proxy_bypass.value_or("");
  out.guard_duration_secs = z.proxy_guard_duration;
  return out;
}

WriteStatus disable_sysproxy_blocking(ProxyApi& api, const ExpectedProxy& values) {
  auto global = sysproxy::set_system_proxy(api, values.sysproxy);
  // Both writes run before either result is looked at, so a failed fixed write does not leave the
  // PAC on. With `autoproxy.enable` false, as after `disable_expected`, the unset branch is taken.
  auto pac = values.autoproxy.enable ? sysproxy::set_auto_proxy(api, values.autoproxy) : sysproxy::unset_system_proxy(api);
  if (!global) LOG_WARN(LogType::Core, "failed to turn the {} off: {}", "global proxy", global.error().display());
  if (!pac) LOG_WARN(LogType::Core, "failed to turn the {} off: {}", "PAC", pac.error().display());
  if (!global) return std::unexpected(failure_of(global.error()));
  if (!pac) return std::unexpected(failure_of(pac.error()));
  return {};
}

runtime::Task<ProxySettings> SysoptServices::latest_settings() {
  auto store = co_await config::Config::global();
  co_return proxy_settings_of(*store->settings()->latest());
}

runtime::Task<std::uint16_t> SysoptServices::effective_mixed_port() { return config::mixed_port::effective_mixed_port(); }

Result<std::uint16_t> SysoptServices::embedded_server_port() { return fail("embedded server port is not initialized"); }

// `guard_` is built from the member `api_`, since the parameter has been moved from by then; this
// needs `api_` to stay declared before `guard_`.
Sysopt::Sysopt(std::shared_ptr<ProxyApi> api, std::shared_ptr<PendingFailures> failures,
               std::shared_ptr<SysoptServices> services)
    : api_(std::move(api)),
      failures_(std::move(failures)),
      services_(std::move(services)),
      guard_(api_, std::chrono::seconds(30), GuardType{}) {}

ExpectedProxy Sysopt::expected() const {
  std::shared_lock lock(expected_mu_);
  return expected_;
}

// Storing and copying under one lock hold means the caller writes its own values, not those of a
// writer that came just after.
ExpectedProxy Sysopt::store_expected(ExpectedProxy values) {
  std::unique_lock lock(expected_mu_);
  expected_ = std::move(values);
  return expected_;
}

// Host, port, bypass list and PAC address stay as they were; the two switches change.
ExpectedProxy Sysopt::disable_expected() {
  std::unique_lock lock(expected_mu_);
  expected_.sysproxy.enable = false;
  expected_.autoproxy.enable = false;
  return expected_;
}

GuardState Sysopt::guard_state() const {
  std::shared_lock lock(guard_mu_);
  return guard_.state();
}

GuardType Sysopt::guard_type() const {
  std::shared_lock lock(guard_mu_);
  return guard_.guard_type();
}

void Sysopt::set_guard_type(GuardType type) {
  std::unique_lock lock(guard_mu_);
  guard_.set_guard_type(std::move(type));
}

// Taking the observer lets the wait run without `guard_mu_`; holding that mutex for up to 10 s
// would block every change of type or interval.
sysproxy::IdleObserver Sysopt::stop_and_observe_guard() {
  std::shared_lock lock(guard_mu_);
  guard_.stop();
  return guard_.idle_observer();
}

runtime::Task<bool> Sysopt::stop_guard() {
  auto held = co_await lock_guard_changes();
  co_return co_await stop_guard_and_wait();
}

// False means the guard was told to stop but its check may still be running, and so may still
// write.
runtime::Task<bool> Sysopt::stop_guard_and_wait() {
  auto observer = stop_and_observe_guard();
  const bool idle = co_await sysproxy::guard_wait_timeout(std::move(observer), kGuardWaitLimit);
  if (!idle) LOG_WARN(LogType::Core, "the system proxy guard did not finish within {}s", kGuardWaitLimit.count());
  co_return idle;
}

// The guard lock is free between the first stop and the second lock, so another task can start the
// guard there. That is why the disabled branch stops it once more.
runtime::Task<void> Sysopt::refresh_guard() {
  {
    auto operation = co_await lock_proxy_operation();
    // A guard slow to stop has warned; the start below then refuses and says so.
    co_await stop_guard();
  }
  LOG_INFO(LogType::Core, "Refreshing system proxy guard...");
  const ProxySettings settings = co_await services_->latest_settings();
  auto held = co_await lock_guard_changes();
  if (!settings.apply.enable_system_proxy || !settings.apply.enable_proxy_guard) {
    if (!settings.apply.enable_system_proxy) LOG_INFO(LogType::Core, "System proxy is disabled.");
    else LOG_INFO(LogType::Core, "System proxy guard is disabled.");
    co_await stop_guard_and_wait();  // it warns when the guard is slow
    held.reset();
    failures_->clear_guard_failures();
    co_return;
  }
  const std::uint64_t duration = settings.guard_duration_secs.value_or(30);
  LOG_INFO(LogType::Core, "Updating system proxy with duration: {} seconds", duration);
  {
    // The interval is set while the guard is stopped, before the start, so the new run works with
    // it.
    std::unique_lock lock(guard_mu_);
    guard_.set_interval(std::chrono::seconds(duration));
  }
  LOG_INFO(LogType::Core, "Starting system proxy guard...");
  bool started;
  {
    std::shared_lock lock(guard_mu_);
    started = guard_.start();
  }
  if (!started) LOG_WARN(LogType::Core, "the system proxy guard refused to start; a previous run has not finished");
  GuardState state = guard_state();
  // Each turn goes back through the executor, so other tasks run while the start settles;
  // `guard_lock` stays held until the state is known.
  while (state == GuardState::Pending) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    state = guard_state();
  }
  held.reset();
  if (state == GuardState::Running || state == GuardState::NeedRestart) failures_->clear_guard_failures();
}

// `partial` wins over `restart`: with both true the type is emptied and nothing starts.
void Sysopt::settle_guard_after_write(bool partial, bool restart) {
  if (partial) {
    std::unique_lock lock(guard_mu_);
    guard_.set_guard_type(GuardType{});
    return;
  }
  if (!restart) return;
  bool started;
  {
    std::shared_lock lock(guard_mu_);
    started = guard_.start();
  }
  if (!started)
    LOG_WARN(LogType::Core, "the system proxy guard refused to start again after a failed write; it is not running");
}

runtime::Task<Error> Sysopt::force_off_after_partial_write(Error error, bool known_partial, bool restart,
                                                           ExpectedProxy values) {
  // The setter here stops at its first failing call and reports no write counts of its own, so only
  // the caller knows whether one of the two writes was done.
  const bool partial = known_partial;
  // The guard must be settled before the forced off, or a guard still holding the old record could
  // write it back over the direct setting.
  settle_guard_after_write(partial, restart);
  if (!partial) co_return error;
  auto off = co_await disable_direct(std::move(values));
  if (!off)
    LOG_WARN(LogType::Core, "failed to force the system proxy off after a partial write: {}", off.error().error.full());
  co_return utils::mark_partial_write(std::move(error));
}

runtime::Task<WriteStatus> Sysopt::disable_direct(ExpectedProxy values) {
  // The lambda owns a share of the API and its own records, so the blocking job does not depend on
  // this object or the caller's frame.
  auto op = runtime::spawn_blocking([api = api_, values = std::move(values)] { return disable_sysproxy_blocking(*api, values); });
  auto joined = co_await std::move(op);
  // An abnormal end is not marked as a system call, so a clear does not try it again.
  if (!joined) co_return std::unexpected(WriteFailure{std::move(joined.error()), false});
  co_return std::move(*joined);
}

runtime::Task<void> Sysopt::wait_write_idle() {
  auto held = co_await lock_write();
  held.reset();
}

// An engaged but empty list means a clear runs with no followers yet; no list means none runs.
// Test and claim share one lock hold, so two callers cannot both lead.
std::shared_ptr<runtime::OneShot<Status>> Sysopt::follow_running_clear() {
  std::lock_guard lock(clear_mu_);
  if (!clear_followers_) {
    clear_followers_.emplace();
    return nullptr;
  }
  auto shot = std::make_shared<runtime::OneShot<Status>>();
  clear_followers_->push_back(shot);
  return shot;
}

// The list is taken and the slot reset in one hold, so a clear that comes later leads a new run.
// Outcomes are set after the unlock, so a woken follower does not meet `clear_mu_` still held.
void Sysopt::finish_clear(const Status& outcome) {
  std::vector<std::shared_ptr<runtime::OneShot<Status>>> followers;
  {
    std::lock_guard lock(clear_mu_);
    if (clear_followers_) followers = std::move(*clear_followers_);
    clear_followers_.reset();
  }
  for (auto& f : followers) f->set(outcome);
}

std::size_t Sysopt::clear_follower_count() const {
  std::lock_guard lock(clear_mu_);
  return clear_followers_ ? clear_followers_->size() : 0;
}

bool Sysopt::clearing() const {
  std::lock_guard lock(clear_mu_);
  return clear_followers_.has_value();
}

}  // namespace tolvane::feat::sysopt
