// The main window manager: the elementary operations on the one window "main" that carries the
// front end, which may not exist at a given moment (lightweight mode destroys it).
//
// It keeps no state: every operation looks the window up afresh through `Handle`, or works on the
// handle its caller has just looked up, so the caller acts on the window it classified. Nothing
// fails towards the caller: failed questions count as "no", failed requests are logged under
// "[Window]" and folded into the result. Window calls run on the shell's main thread; from any
// other thread a question is posted there and waited for within the main thread's limit, a request
// is posted without waiting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "libs/runtime/task-type.h"
#include "platform/shell/window.h"
#include "src/config/desktop-utils.h"

namespace tolvane::core::window {

// The main window's condition. In view: the two Visible states; the callers treat the other three
// alike as out of view.
enum class MainWindowState : std::uint8_t {
  VisibleFocused,    // shown and holding the keyboard focus
  VisibleUnfocused,  // shown, another window has the focus
  Minimized,         // iconified, whatever else it reports
  Hidden,            // exists but is not shown
  NotExist,          // no window labelled "main"
};

// What a window operation achieved.
enum class WindowOperationResult : std::uint8_t {
  Shown,      // brought to the front
  Hidden,     // a close request went out; the close handling hides the window
  Created,    // a missing window was created (the show operation's)
  Destroyed,  // a destroy request went out
  Failed,     // a step failed or there was no window
  NoAction,   // nothing to do, or refused by the rate limit
};

// The variant names, as log lines write them.
[[nodiscard]] std::string_view to_string(MainWindowState state);
[[nodiscard]] std::string_view to_string(WindowOperationResult result);

using WindowHandle = std::shared_ptr<platform::shell::Window>;

class WindowManager {
 public:
  // The window labelled "main" (or none) with its condition.
  [[nodiscard]] static std::pair<WindowHandle, MainWindowState> main_window_state();
  // One diagnostic line: "窗口状态: <state> | 可见: <bool> | 有焦点: <bool> | 最小化: <bool>".
  [[nodiscard]] static std::string describe_main_window();
  // Unminimises when needed, shows, focuses and raises the window; Shown or Failed.
  static WindowOperationResult activate_window(const WindowHandle& window);
  // Activates a hidden or minimised window; Failed without one.
  static WindowOperationResult activate_hidden_window(const WindowHandle& window);
  // Sends the window a close request (the close handling hides it); Hidden or Failed.
  static WindowOperationResult hide_main_window(const WindowHandle& window);
  // Sends the window "main" a destroy request; Destroyed, or Failed when there is none.
  static WindowOperationResult destroy_main_window();

  // Builds the main window (hidden until its page has loaded) when `should_create`; true when it
  // was built.
  [[nodiscard]] static runtime::Task<bool> create_window(bool should_create);
  // The smart show: nothing when the window is in front, activated when it exists, created when it
  // does not; NoAction within 625 ms of another window operation.
  [[nodiscard]] static runtime::Task<WindowOperationResult> show_main_window();
  // The one rate limit of the user's window operations (this show and the dashboard toggle). It is
  // the application's, kept in its state, so it lives and ends with the application it limits; with
  // no application there is no window, and a fresh limit allows.
  [[nodiscard]] static std::shared_ptr<config::window_manager::WindowOperationLimit> operation_limit();
};

}  // namespace tolvane::core::window
