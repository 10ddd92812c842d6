// Windows as the back end sees them: what a new window is built with, and what a live one can do.
//
// Only the shell's main thread touches windows; callers elsewhere go through
// `App::run_on_main_thread`. A page path is relative to the program's own origin: a shell refuses
// anything else, so a window never shows an outside page with the command bridge attached.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "libs/base/error.h"

namespace tolvane::platform::shell {

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

enum class Theme { Light, Dark };

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

struct PageLoadEvent {
  enum class Stage { Started, Finished };
  Stage stage;
  std::string url;
};

struct WindowOptions {
  std::string label;
  std::string page = "index.html";  // app-relative path
  std::string title{};
  std::optional<Size> size{};
  std::optional<Size> min_size{};
  bool center = false;
  bool visible = true;
  bool decorations = true;
  // What the window manager lets the user do with the window; off for a splash.
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool always_on_top = false;
  std::optional<Theme> theme{};
  std::optional<Color> background{};
  // Runs before the page's own scripts, in the top frame only.
  std::string initialization_script{};
  std::function<void(const PageLoadEvent&)> on_page_load{};
};

// Whether `page` is an app-relative path that a window may load.
[[nodiscard]] bool is_app_relative_page(std::string_view page);

class Window {
 public:
  virtual ~Window() = default;
  [[nodiscard]] virtual std::string label() const = 0;
  [[nodiscard]] virtual Result<Size> outer_size() const = 0;
  virtual Status set_size(Size size) = 0;
  virtual Status center() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  [[nodiscard]] virtual Result<bool> is_visible() const = 0;
  [[nodiscard]] virtual Result<bool> is_focused() const = 0;
  [[nodiscard]] virtual Result<bool> is_minimized() const = 0;
  virtual Status unminimize() = 0;
  virtual Status set_always_on_top(bool on) = 0;
  // What the front end's title bar and theme switch ask of the window.
  virtual Status minimize() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  [[nodiscard]] virtual Result<bool> is_maximized() const = 0;
  [[nodiscard]] virtual Result<bool> is_decorated() const = 0;
  virtual Status set_decorations(bool on) = 0;
  [[nodiscard]] virtual Result<bool> is_fullscreen() const = 0;
  virtual Status set_fullscreen(bool on) = 0;
  virtual Status set_minimizable(bool on) = 0;
  // Moves the window with the pointer, as a press on its title bar does (the front end's drag
  // regions); fails when no button is held.
  virtual Status start_dragging() = 0;
  // The theme in effect; `set_theme(std::nullopt)` follows the desktop's preference again. Nothing
  // while the window follows a preference the shell cannot see (its page's own browser knows it).
  [[nodiscard]] virtual Result<std::optional<Theme>> theme() const = 0;
  virtual Status set_theme(std::optional<Theme> theme) = 0;
  // Asks to close as the close button does: the run-event handler sees WindowCloseRequested and may
  // prevent it.
  virtual Status request_close() = 0;
  // Closes at once, without a close request.
  virtual Status destroy() = 0;
  // The web view's developer tools (the web inspector): whether they are open, open them, close them.
  [[nodiscard]] virtual Result<bool> is_devtools_open() const = 0;
  virtual Status open_devtools() = 0;
  virtual Status close_devtools() = 0;
  // Runs a script in the window's page, as an extra step of the program's own (a splash fills its
  // page so); a script given while the page still loads runs once it has loaded. Fails once the
  // window is gone.
  virtual Status eval_script(const std::string& script) = 0;
};

}  // namespace tolvane::platform::shell
