// Lightweight mode: the main window and its web view destroyed while the core, the tray and the
// back end run on; left again by asking for the window. In automatic mode a close request of the
// main window starts a countdown of `auto_light_weight_minutes` that enters the mode unless the
// window gains the focus first.
//
// The state is one atomic byte whose transitions are claimed by compare-and-swap, so concurrent
// callers (tray, hotkeys, commands, the countdown) enter or leave once. The close and focus
// listeners of automatic mode are registered on the main window's events as the program's
// run-event handler delivers them; their ids are non-zero, 0 meaning none.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "libs/base/error.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/task-type.h"

namespace tolvane::core::lightweight {

enum class LightweightState : std::uint8_t { Normal = 0, In = 1, Exiting = 2 };

// What lightweight mode reaches outside itself. The defaults: the window manager's show and
// destroy, and no tray, profile timer or window.
class LightweightServices {
 public:
  virtual ~LightweightServices() = default;
  // The smart show; whether a main window is visible afterwards.
  [[nodiscard]] virtual runtime::Task<bool> show_main_window();
  virtual void destroy_main_window();
  [[nodiscard]] virtual bool main_window_exists();
  [[nodiscard]] virtual runtime::Task<Status> update_tray_menu();
  [[nodiscard]] virtual runtime::Task<void> init_timer();
  // `enable_auto_light_weight_mode` of the latest settings; `auto_light_weight_minutes` of the
  // committed ones (10 when absent).
  [[nodiscard]] virtual runtime::Task<bool> auto_mode_on();
  [[nodiscard]] virtual runtime::Task<std::uint64_t> auto_minutes();
};

// The main window's close-requested and focus listeners, as the run-event handler delivers the two
// events of the window "main".
class WindowListeners {
 public:
  enum class Event { CloseRequested, Focused };
  // A non-zero id.
  std::uint32_t listen(Event event, std::function<void()> handler);
  void unlisten(std::uint32_t id);
  // Calls every listener of the event, on the calling thread.
  void deliver(Event event);

 private:
  std::mutex mu_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, std::pair<Event, std::function<void()>>> listeners_;
};

class Lightweight : public std::enable_shared_from_this<Lightweight> {
 public:
  explicit Lightweight(std::shared_ptr<LightweightServices> services = std::make_shared<LightweightServices>(),
                       std::shared_ptr<WindowListeners> listeners = std::make_shared<WindowListeners>())
      : services_(std::move(services)), listeners_(std::move(listeners)) {}

  [[nodiscard]] LightweightState state() const { return static_cast<LightweightState>(state_.load()); }
  // True exactly in `In`; leaving gives false.
  [[nodiscard]] bool is_in_lightweight_mode() const { return state() == LightweightState::In; }

  // Normal to In: the window destroyed, a pending countdown cancelled, the tray refreshed; true when
  // this call entered. Otherwise the skip line and the tray refresh, false.
  [[nodiscard]] runtime::Task<bool> enter_lightweight_mode();
  // In to Normal through Exiting: the window shown, the listeners installed again in automatic
  // mode, a countdown cancelled, the tray refreshed. True only when a main window is visible
  // afterwards, so a caller shows it itself otherwise.
  [[nodiscard]] runtime::Task<bool> exit_lightweight_mode();
  [[nodiscard]] runtime::Task<void> enable_auto_lightweight_mode();
  void disable_auto_lightweight_mode();
  void cancel_lightweight_timer();
  void set_window_close_listener();
  void set_window_focus_listener();
  // The countdown's set-up: one per close request, none while one is pending.
  [[nodiscard]] runtime::Task<void> lightweight_timer_task();

  [[nodiscard]] WindowListeners& listeners() { return *listeners_; }
  [[nodiscard]] bool timer_pending() const;

 private:
  void on_close_requested();
  void on_window_focused();
  [[nodiscard]] runtime::Task<void> update_tray_lightweight_state();
  static runtime::Task<void> countdown(std::shared_ptr<Lightweight> self, std::uint64_t minutes,
                                       std::shared_ptr<runtime::OneShot<bool>> cancel);

  std::shared_ptr<LightweightServices> services_;
  std::shared_ptr<WindowListeners> listeners_;
  std::atomic<std::uint8_t> state_{0};
  std::atomic<std::uint32_t> close_listener_id_{0}, focus_listener_id_{0};
  mutable std::mutex timer_mu_;
  std::shared_ptr<runtime::OneShot<bool>> pending_timer_;
};

}  // namespace tolvane::core::lightweight
