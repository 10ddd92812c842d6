/*
 * Takes the main window away and brings it back by moving one state byte with compare-and-swap:
 * the caller that wins a transition does the window work, the others only refresh the tray. In
 * automatic mode a close request spawns a set-up task, which claims `pending_timer_` under
 * `timer_mu_` and spawns the countdown. The countdown ends when its one-shot is set, as gaining
 * the focus does, or runs out and enters the mode. The listeners hold weak pointers, while a
 * running countdown holds a strong one and keeps the object alive.
 */
#include "src/core/lightweight/lightweight.h"

#include <limits>

#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/notify/handle.h"
#include "src/core/window/window-manager.h"

namespace tolvane::core::lightweight {

using window::MainWindowState;
using window::WindowManager;

runtime::Task<bool> LightweightServices::show_main_window() {
  co_await WindowManager::show_main_window();  // only what it leaves counts
  auto [window, state] = WindowManager::main_window_state();
  co_return state == MainWindowState::VisibleFocused || state == MainWindowState::VisibleUnfocused;
}
// A missing window is gone already: the outcome is not looked at.
void LightweightServices::destroy_main_window() { WindowManager::destroy_main_window(); }
// The handle is asked for first, so the window manager is not consulted while there is no
// application.
bool LightweightServices::main_window_exists() {
  return notify::Handle::try_app_handle() && WindowManager::main_window_state().first != nullptr;
}
runtime::Task<Status> LightweightServices::update_tray_menu() { co_return Status{}; }
runtime::Task<void> LightweightServices::init_timer() { co_return; }
// An absent setting counts as off.
runtime::Task<bool> LightweightServices::auto_mode_on() {
  auto store = co_await config::Config::global();
  co_return store->settings()->latest()->enable_auto_light_weight_mode.value_or(false);
}
// The 10 replaces only an absent value; a configured 0 stays 0 and makes the countdown run out at
// once.
runtime::Task<std::uint64_t> LightweightServices::auto_minutes() {
  auto store = co_await config::Config::global();
  co_return store->settings()->committed()->auto_light_weight_minutes.value_or(10);
}

std::uint32_t WindowListeners::listen(Event event, std::function<void()> handler) {
  std::lock_guard lock(mu_);
  const std::uint32_t id = next_++;
  // After id 4294967295 the counter wraps to 0, which the holders of ids read as "no listener", so
  // it is skipped.
  if (next_ == 0) next_ = 1;
  listeners_.emplace(id, std::pair{event, std::move(handler)});
  return id;
}
// An unknown id is ignored. A delivery under way works on its own copies, so a handler may still
// be called once after its removal.
void WindowListeners::unlisten(std::uint32_t id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}
void WindowListeners::deliver(Event event) {
  std::vector<std::function<void()>> calls;
  {
    // Handlers are copied under the lock and called after it is released; a handler that calls
    // `listen` or `unlisten` would otherwise deadlock on `mu_`.
    std::lock_guard lock(mu_);
    for (auto& [id, entry] : listeners_)
      if (entry.first == event) calls.push_back(entry.second);
  }
  for (auto& call : calls) call();
}

// A failed refresh is only logged, so it can't stop a transition.
runtime::Task<void> Lightweight::update_tray_lightweight_state() {
  if (Status s = co_await services_->update_tray_menu(); !s)
    LOG_WARN(LogType::Lightweight, "更新托盘轻量模式状态失败: {}", s.error().message());
}

runtime::Task<bool> Lightweight::enter_lightweight_mode() {
  std::uint8_t expected = static_cast<std::uint8_t>(LightweightState::Normal);
  // Fails from `Exiting` as well as from `In`, so the window is not destroyed while an exit is
  // bringing it back.
  if (!state_.compare_exchange_strong(expected, static_cast<std::uint8_t>(LightweightState::In))) {
    LOG_DEBUG(LogType::Lightweight, "无需进入轻量模式，跳过调用");
    co_await update_tray_lightweight_state();
    co_return false;
  }
  LOG_INFO(LogType::Lightweight, "轻量模式已开启");
  services_->destroy_main_window();
  // The mode can be entered by other ways than the countdown; one still pending would later run
  // out for nothing.
  cancel_lightweight_timer();
  co_await update_tray_lightweight_state();
  co_return true;
}

runtime::Task<bool> Lightweight::exit_lightweight_mode() {
  std::uint8_t expected = static_cast<std::uint8_t>(LightweightState::In);
  if (!state_.compare_exchange_strong(expected, static_cast<std::uint8_t>(LightweightState::Exiting))) {
    LOG_DEBUG(LogType::Lightweight, "轻量模式不在退出条件（可能已退出或正在退出），跳过调用");
    co_await update_tray_lightweight_state();
    co_return false;
  }
  LOG_INFO(LogType::Lightweight, "正在退出轻量模式");
  // Must come before the listeners are set, because both setters return early while no main window
  // exists.
  const bool visible = co_await services_->show_main_window();
  const bool automatic = co_await services_->auto_mode_on();
  if (automatic) {
    set_window_close_listener();
    set_window_focus_listener();
  }
  cancel_lightweight_timer();
  // A plain store is enough, since no one else can move the state out of `Exiting`. It comes last
  // so that no new entry starts before the window, listeners and timer are settled.
  state_.store(static_cast<std::uint8_t>(LightweightState::Normal));
  LOG_INFO(LogType::Lightweight, "轻量模式已关闭");
  co_await update_tray_lightweight_state();
  // The exit is complete either way; only a window the user can see makes it a shown window.
  co_return visible;
}

// Without a main window no listener is installed here; a later exit does it if automatic mode is
// on.
runtime::Task<void> Lightweight::enable_auto_lightweight_mode() {
  co_await services_->init_timer();
  LOG_INFO(LogType::Lightweight, "开启自动轻量模式");
  set_window_close_listener();
  set_window_focus_listener();
}

void Lightweight::disable_auto_lightweight_mode() {
  LOG_INFO(LogType::Lightweight, "关闭自动轻量模式");
  cancel_lightweight_timer();
  // The exchange hands the id to one caller, so two concurrent calls don't both remove it.
  if (std::uint32_t old = close_listener_id_.exchange(0)) {
    listeners_->unlisten(old);
    LOG_DEBUG(LogType::Lightweight, "取消了窗口关闭监听");
  }
  if (std::uint32_t old = focus_listener_id_.exchange(0)) {
    listeners_->unlisten(old);
    LOG_DEBUG(LogType::Lightweight, "取消了窗口焦点监听");
  }
}

void Lightweight::set_window_close_listener() {
  if (!services_->main_window_exists()) return;
  // The old listener goes first, or one close request would be handled twice.
  if (std::uint32_t old = close_listener_id_.exchange(0)) {
    listeners_->unlisten(old);
    LOG_DEBUG(LogType::Lightweight, "覆盖旧的窗口关闭监听");
  }
  // The handler is stored in `listeners_`, which this object owns; a strong pointer in it would be
  // a cycle that keeps both alive.
  close_listener_id_.store(listeners_->listen(WindowListeners::Event::CloseRequested,
                                              [weak = weak_from_this()] {
                                                if (auto self = weak.lock()) self->on_close_requested();
                                              }));
}

void Lightweight::set_window_focus_listener() {
  if (!services_->main_window_exists()) return;
  if (std::uint32_t old = focus_listener_id_.exchange(0)) {
    listeners_->unlisten(old);
    LOG_DEBUG(LogType::Lightweight, "覆盖旧的窗口焦点监听");
  }
  focus_listener_id_.store(listeners_->listen(WindowListeners::Event::Focused, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->on_window_focused();
  }));
}

void Lightweight::on_close_requested() {
  // Spawned because the set-up awaits the settings, while this runs on the thread that delivers
  // the event.
  runtime::spawn(lightweight_timer_task());
  LOG_INFO(LogType::Lightweight, "监听到关闭请求，开始轻量模式计时");
}

void Lightweight::on_window_focused() {
  cancel_lightweight_timer();
  LOG_DEBUG(LogType::Lightweight, "监听到窗口获得焦点，取消轻量模式计时");
}

void Lightweight::cancel_lightweight_timer() {
  std::lock_guard lock(timer_mu_);
  // Emptying the slot at once lets the next close request arm a new countdown without waiting for
  // the old one to wake.
  if (auto shot = std::exchange(pending_timer_, nullptr)) {
    if (!shot->is_set()) shot->set(true);
    LOG_DEBUG(LogType::Timer, "Timer cancelled");
  }
}

bool Lightweight::timer_pending() const {
  std::lock_guard lock(timer_mu_);
  return pending_timer_ != nullptr;
}

runtime::Task<void> Lightweight::lightweight_timer_task() {
  // Awaited before the lock is taken: a mutex must not be held across a suspension, as the task
  // may resume on another thread.
  const std::uint64_t minutes = co_await services_->auto_minutes();
  auto cancel = std::make_shared<runtime::OneShot<bool>>();
  {
    std::lock_guard lock(timer_mu_);
    if (pending_timer_) {
      LOG_DEBUG(LogType::Timer, "Lightweight mode timer already exists, skipping setup");
      co_return;
    }
    pending_timer_ = cancel;
    // Said while the claim is still this task's alone: a second close request, which sees the
    // timer once the lock is free, can only say "already exists" after it.
    LOG_INFO(LogType::Timer, "Lightweight mode timer set, entering lightweight mode in {} minutes", minutes);
  }
  runtime::spawn(countdown(shared_from_this(), minutes, cancel));
}

runtime::Task<void> Lightweight::countdown(std::shared_ptr<Lightweight> self, std::uint64_t minutes,
                                           std::shared_ptr<runtime::OneShot<bool>> cancel) {
  // Saturating, and far beyond any real wait: ten years stand for a deadline that never comes.
  constexpr std::uint64_t kFarSeconds = 10ull * 365 * 24 * 3600;
  // 10 minutes give 600 seconds; anything above 5256000 minutes gives the cap of 315360000, so the
  // product can't overflow.
  const std::uint64_t seconds = minutes > kFarSeconds / 60 ? kFarSeconds : minutes * 60;
  // The shot is a parameter and not a capture, so it lives in the coroutine's own frame.
  auto wait_cancel = [](std::shared_ptr<runtime::OneShot<bool>> shot) -> runtime::Task<bool> {
    co_await shot->wait();
    co_return shot->take().value_or(true);
  };
  auto waiting = runtime::timeout(std::chrono::seconds(seconds), wait_cancel(cancel));
  auto waited = co_await std::move(waiting);
  if (waited) {
    LOG_DEBUG(LogType::Timer, "Received cancel signal, stopping lightweight mode timer");
    co_return;
  }
  LOG_INFO(LogType::Timer, "Lightweight mode timer expired, entering lightweight mode");
  {
    std::lock_guard lock(self->timer_mu_);
    // Cleared only if the slot is still this countdown's, as a cancel and a new close request may
    // have put another there. It is done before entering, because an entry that is skipped does
    // not clear the slot, and a stale one would block later countdowns.
    if (self->pending_timer_ == cancel) self->pending_timer_.reset();
  }
  co_await self->enter_lightweight_mode();  // the countdown does not look at the outcome
}

}  // namespace tolvane::core::lightweight
