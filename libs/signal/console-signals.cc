#include "libs/signal/console-signals.h"

#include <csignal>
#include <random>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "libs/logging/log.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"

namespace tolvane::signal {

namespace asio = boost::asio;

std::string_view event_name(ConsoleEvent event) {
  switch (event) {
    case ConsoleEvent::CtrlC: return "Ctrl+C";
    case ConsoleEvent::CtrlClose: return "Ctrl+Close";
    case ConsoleEvent::CtrlShutdown: return "Ctrl+Shutdown";
    case ConsoleEvent::CtrlLogoff: return "Ctrl+Logoff";
  }
  return "Ctrl+?";
}

int unix_signal(ConsoleEvent event) {
  switch (event) {
    case ConsoleEvent::CtrlC: return SIGINT;
    case ConsoleEvent::CtrlClose: return SIGHUP;
    case ConsoleEvent::CtrlShutdown: return SIGTERM;
    case ConsoleEvent::CtrlLogoff: return SIGQUIT;
  }
  return 0;
}

// Wakes the one waiting `next` when an event comes.
struct PendingEvents::Waker {
  std::shared_ptr<runtime::OneShot<bool>> shot = std::make_shared<runtime::OneShot<bool>>();
};

PendingEvents::PendingEvents() : seed_(std::random_device{}()) {}

void PendingEvents::deliver(ConsoleEvent event) {
  std::shared_ptr<Waker> waker;
  {
    std::lock_guard lock(mu_);
    pending_[static_cast<std::size_t>(event)] = true;
    waker = std::move(waker_);
  }
  if (waker) waker->shot->set(true);
}

runtime::Task<ConsoleEvent> PendingEvents::next() {
  for (;;) {
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard lock(mu_);
      seed_ = seed_ * 1664525u + 1013904223u;
      const std::size_t start = (seed_ >> 16) % pending_.size();
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        const std::size_t k = (start + i) % pending_.size();
        if (!pending_[k]) continue;
        pending_[k] = false;
        co_return kSubscriptionOrder[k];
      }
      waker_ = std::make_shared<Waker>();
      waker = waker_;
    }
    co_await waker->shot->wait();  // a wake-up only says to look again
  }
}

namespace {

// Waits on `set` once more; each delivery marks the event and waits again. The handler holds the
// set weakly, so a dropped source ends the cycle.
void arm(const std::shared_ptr<asio::signal_set>& set, ConsoleEvent event, std::shared_ptr<PendingEvents> pending) {
  set->async_wait([weak = std::weak_ptr(set), pending, event](boost::system::error_code ec, int) {
    if (ec) return;
    pending->deliver(event);
    if (auto alive = weak.lock()) arm(alive, event, pending);
  });
}

// One signal set per event, each re-armed after every delivery; asio keeps a signal that arrives
// between two waits as pending, so none is lost. The sets are only touched on their strand.
class OsEventSource final : public EventSource {
 public:
  explicit OsEventSource(runtime::Runtime& rt) : strand_(asio::make_strand(rt.executor())) {}
  ~OsEventSource() override {
    // On the strand, after any delivery already queued there; a runtime that has ended drops the
    // sets unrun, which removes their handlers all the same.
    asio::post(strand_, [sets = std::move(sets_)] {
      for (const auto& set : sets) {
        boost::system::error_code ignored;
        set->clear(ignored);
        set->cancel(ignored);
      }
    });
  }

  Status subscribe(ConsoleEvent event) override {
    auto set = std::make_shared<asio::signal_set>(strand_);
    boost::system::error_code ec;
    set->add(unix_signal(event), ec);
    if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
    sets_.push_back(set);
    asio::post(strand_, [set, event, pending = pending_] { arm(set, event, pending); });
    return {};
  }

  runtime::Task<ConsoleEvent> next() override { return pending_->next(); }

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<PendingEvents> pending_ = std::make_shared<PendingEvents>();
  std::vector<std::shared_ptr<asio::signal_set>> sets_;
};

}  // namespace

std::unique_ptr<EventSource> os_event_source(runtime::Runtime& rt) { return std::make_unique<OsEventSource>(rt); }

ConsoleSignals::ConsoleSignals(ConsoleSignalsOptions options) : options_(std::move(options)) {
  if (!options_.make_runtime) options_.make_runtime = [] { return runtime::Runtime::create(runtime::Sizing{2, 4}); };
  if (!options_.make_source) options_.make_source = os_event_source;
}

ConsoleSignals::~ConsoleSignals() {
  std::shared_ptr<runtime::Runtime> rt;
  {
    std::lock_guard lock(mu_);
    rt = std::move(runtime_);
  }
  if (!rt) return;
  // No listener runs once the workers are gone; then the subscriptions go, then what still waits.
  rt->shutdown();
  source_.reset();
  rt.reset();
}

void ConsoleSignals::register_shutdown_signal(ShutdownAction action) {
  std::shared_ptr<runtime::Runtime> rt;
  {
    std::lock_guard lock(mu_);
    if (!runtime_tried_) {
      runtime_tried_ = true;
      auto made = options_.make_runtime();
      if (made) runtime_ = std::move(*made);
      else LOG_INFO(LogType::SysSignal, "register shutdown signal failed, create runtime error: {}", made.error().full());
    }
    rt = runtime_;
  }
  if (!rt) {
    LOG_ERROR(LogType::SysSignal, "register shutdown signal failed, RUNTIME is not available");
    return;
  }
  runtime::spawn(*rt, listen_console_signals(std::move(action)));
}

runtime::Task<void> ConsoleSignals::listen_console_signals(ShutdownAction action) {
  auto& rt = runtime::current();
  auto source = options_.make_source(rt);
  for (auto event : kSubscriptionOrder) {
    if (Status subscribed = source->subscribe(event); !subscribed) {
      LOG_ERROR(LogType::SysSignal, "Failed to register {}: {}", event_name(event), subscribed.error().full());
      co_return;  // the subscriptions made so far go with the source
    }
  }
  EventSource* events = source.get();
  {
    std::lock_guard lock(mu_);
    source_ = std::move(source);
  }
  listening_ = true;
  for (;;) {
    const ConsoleEvent event = co_await events->next();
    bool expected = false;
    if (!shutting_down_.compare_exchange_strong(expected, true)) {
      LOG_INFO(LogType::SysSignal, "Already shutting down, ignoring repeated signal: {}", event_name(event));
      continue;
    }
    LOG_INFO(LogType::SysSignal, "Caught Windows signal: {}", event_name(event));
    const bool cancelled = co_await action();
    if (cancelled) shutting_down_.store(false);
  }
}

}  // namespace tolvane::signal
