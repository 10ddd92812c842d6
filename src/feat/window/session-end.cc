#include "src/feat/window/session-end.h"

#include <pthread.h>

#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/base/panic.h"
#include "libs/logging/log.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"

namespace tolvane::feat::window {
namespace {

namespace asio = boost::asio;

// The stop branch: the streams first, then the core; a put-back of the desktop's proxy that cannot
// succeed here leaves its kept values for the next run and the core is stopped without it.
runtime::Task<Status> stop_branch(std::shared_ptr<ExitServices> services) {
  services->clear_ws_connections();
  Status stopped = co_await services->stop_core();
  if (stopped || !put_back_cannot_succeed(stopped.error())) co_return stopped;
  warn_stopping_without_put_back(stopped.error());
  co_return co_await services->stop_core_leaving_desktop_proxy();
}

runtime::Task<std::optional<Status>> joined(runtime::JoinHandle<Status> stop) { co_return co_await stop.join(); }

}  // namespace

// The one message of the session-ending thread: its outcome, the error of building its runtime, or
// the word that it ended without either. Outside the anonymous namespace: the runtime's templates
// carry it.
namespace detail {
struct ThreadEnded {};
using SessionEndMessage = std::variant<CleanupOutcome, Error, ThreadEnded>;
}  // namespace detail

namespace {

using detail::SessionEndMessage;
using detail::ThreadEnded;

// The sending end; dropped unsent, it tells the waiter that the thread ended without a result.
class SessionEndSender {
 public:
  explicit SessionEndSender(std::shared_ptr<runtime::OneShot<SessionEndMessage>> shot) : shot_(std::move(shot)) {}
  SessionEndSender(const SessionEndSender&) = delete;
  SessionEndSender& operator=(const SessionEndSender&) = delete;
  ~SessionEndSender() { shot_->set(ThreadEnded{}); }
  // A waiter that stopped waiting ignores it.
  void send(SessionEndMessage message) { shot_->set(std::move(message)); }

 private:
  std::shared_ptr<runtime::OneShot<SessionEndMessage>> shot_;
};

void session_end_cleanup_thread(std::shared_ptr<ExitServices> services, const SessionEndOptions& options,
                                SessionEndSender& sender) {
  auto made = options.make_runtime ? options.make_runtime() : runtime::Runtime::create(runtime::Sizing{1, 2});
  if (!made) {
    sender.send(std::move(made).error());
    return;
  }
  auto rt = std::move(*made);
  auto outcome = runtime::block_on(*rt, session_end_cleanup(std::move(services)));
  // A clean-up that panicked sends nothing: the waiter hears that the thread ended without a result.
  if (outcome) sender.send(std::move(*outcome));
  rt->shutdown();
}

runtime::Task<SessionEndMessage> receive(std::shared_ptr<runtime::OneShot<SessionEndMessage>> shot) {
  co_await shot->wait();
  co_return std::move(*shot->take());
}

// Waits for the message at most `limit` on the process clock, on the calling thread alone: neither
// the shared runtime nor the session thread's own has to be alive for the wait to end.
Result<SessionEndMessage> wait_for_message(std::shared_ptr<runtime::OneShot<SessionEndMessage>> shot,
                                           std::chrono::milliseconds limit) {
  asio::io_context io;
  std::optional<Result<SessionEndMessage>> got;
  asio::co_spawn(
      io,
      [](std::shared_ptr<runtime::OneShot<SessionEndMessage>> s, std::chrono::milliseconds l,
         std::optional<Result<SessionEndMessage>>* out) -> runtime::Task<void> {
        out->emplace(co_await runtime::timeout(l, receive(std::move(s))));
      }(std::move(shot), limit, &got),
      asio::detached);
  io.run();
  if (!got) return fail("the wait for the cleanup ended without an answer");
  return std::move(*got);
}

// The failure a message stands for, or nothing for an outcome (which is logged here).
std::optional<Error> settle(Result<SessionEndMessage> received, std::chrono::milliseconds limit) {
  if (!received) return Error(fmt::format("still running after {} ms", limit.count()));
  if (auto* outcome = std::get_if<CleanupOutcome>(&*received)) {
    LOG_INFO(LogType::System,
             "Unpreventable session-ending best-effort cleanup returned - core stopped: {}, all cleanup successful: {}",
             outcome->core_stopped, outcome->all_cleanup_successful);
    return std::nullopt;
  }
  if (auto* build = std::get_if<Error>(&*received)) return std::move(*build).context("failed to build the cleanup runtime");
  return Error("cleanup thread ended without a result");
}

}  // namespace

runtime::Task<CleanupOutcome> session_end_cleanup(std::shared_ptr<ExitServices> services) {
  LOG_INFO(LogType::System, "Starting bounded session-ending best-effort cleanup");
  auto stop = runtime::spawn(stop_branch(services));
  auto race = runtime::timeout(kSessionStopLimit, joined(stop));
  auto waited = co_await std::move(race);
  std::optional<Status> stopped;
  if (waited) stopped = std::move(*waited);
  else if (stop.is_finished()) {  // the stop is looked at first
    auto result = stop.join();
    stopped = co_await std::move(result);
  }
  CleanupOutcome outcome;
  if (!stopped) {
    stop.abort();
    LOG_WARN(LogType::Window,
             "Session-ending best-effort core stop timed out after {} seconds; OS or session exit is already in progress",
             kSessionStopLimit.count());
  } else if (!*stopped) {
    LOG_WARN(LogType::Window, "Session-ending best-effort core stop failed; OS or session exit is already in progress: {}",
             stopped->error().full());
  } else {
    outcome.all_cleanup_successful = outcome.core_stopped = true;
  }
  LOG_INFO(LogType::System, "Session-ending best-effort cleanup finished - core stopped: {}, all cleanup successful: {}",
           outcome.core_stopped, outcome.all_cleanup_successful);
  co_return outcome;
}

void run_bounded_session_end_cleanup(std::shared_ptr<ExitServices> services, SessionEndOptions options) {
  auto shot = std::make_shared<runtime::OneShot<SessionEndMessage>>();
  std::optional<Error> failure;
  try {
    std::thread thread([services = std::move(services), options = std::move(options), shot]() mutable {
      set_current_thread_name(kSessionThreadName);
      ::pthread_setname_np(::pthread_self(), "zelto-sess-end");
      SessionEndSender sender(shot);
      session_end_cleanup_thread(std::move(services), options, sender);
    });
    // Not waited for past the limit: it goes on until the process ends, and a late send is lost.
    thread.detach();
  } catch (const std::system_error& e) {
    failure = Error(fmt::format("{} (os error {})", e.code().message(), e.code().value()))
                  .context("failed to spawn the cleanup thread");
  }
  if (!failure) failure = settle(wait_for_message(shot, kSessionWaitLimit), kSessionWaitLimit);
  if (failure) LOG_WARN(LogType::System, "Session-ending cleanup abandoned; exiting without it: {}", failure->full());
}

}  // namespace tolvane::feat::window
