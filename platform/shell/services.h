// The desktop services the back end asks of the shell, each in the back end's own terms: dialogs,
// notifications, clipboard, opener, deep links, window state, autostart, global shortcuts and the
// tray. A shell registers each one as typed state of the application when its plugin is built, so
// a missing plugin shows up as the registry's "state() called before manage()" panic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "platform/shell/accelerator.h"
#include "platform/shell/window.h"

namespace tolvane::platform::shell {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A modal error message with one OK button; returns when it is dismissed.
  virtual void show_error(const std::string& title, const std::string& message) = 0;
  // A two-button question answered later on the main thread: true for the first button.
  virtual void ask(const std::string& title, const std::string& message, const std::string& yes_label,
                   const std::string& no_label, std::function<void(bool)> answer) = 0;
};

// The desktop's file choosers. Both answer later, on the main thread, and never block the caller.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "zip", "png"
  friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

struct OpenFileOptions {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;  // choose folders instead of files
  std::optional<std::string> default_path;
};

struct SaveFileOptions {
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;  // a file name, or a path to start from
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // The chosen paths; empty when the user cancelled.
  virtual void open(const OpenFileOptions& options, std::function<void(std::vector<std::string>)> answer) = 0;
  // The chosen path, or none when the user cancelled.
  virtual void save(const SaveFileOptions& options, std::function<void(std::optional<std::string>)> answer) = 0;
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  // Shows one desktop notification with the shell's defaults for everything else.
  virtual Status show(const std::string& title, const std::string& body) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Status write_text(const std::string& text) = 0;
  [[nodiscard]] virtual Result<std::string> read_text() = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands a URL or a path to the desktop's default handler.
  virtual Status open_url(const std::string& url) = 0;
  virtual Status open_path(const std::string& path) = 0;
};

class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  // Called with the URLs the program was asked to open (the "deep-link://new-url" notification).
  virtual void on_open_urls(std::function<void(const std::vector<std::string>&)> handler) = 0;
};

// The handlers of opened deep links, as every shell keeps them; `open` hands a list of URLs to each,
// on the calling thread. Links opened before any handler is set (the link the program was started
// with) wait for the first handler and reach it as it is set.
class DeepLinkHandlers final : public DeepLinks {
 public:
  void on_open_urls(std::function<void(const std::vector<std::string>&)> handler) override;
  void open(const std::vector<std::string>& urls);

 private:
  std::mutex mu_;
  std::vector<std::function<void(const std::vector<std::string>&)>> handlers_;
  std::vector<std::vector<std::string>> waiting_;
};

// The link the operating system started the program with: its first argument, when that begins with
// one of `schemes` (ASCII case aside) and a colon.
[[nodiscard]] std::optional<std::string> launch_link(const std::vector<std::string>& args,
                                                     const std::vector<std::string>& schemes);
// Opens that link through `links` (a no-op without one).
void open_launch_link(DeepLinkHandlers& links, const std::vector<std::string>& args,
                      const std::vector<std::string>& schemes);

class WindowState {
 public:
  virtual ~WindowState() = default;
  struct Config {
    std::string file_name = "window_state.json";
    bool size = true, position = true, maximized = true, visible = true, decorations = true,
         fullscreen = true;
  };
  virtual void configure(const Config& config) = 0;
  virtual Status save_all() = 0;
  virtual Status restore(Window& window) = 0;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  [[nodiscard]] virtual Result<bool> is_enabled() = 0;
};

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  enum class State { Pressed, Released };
  // The handler runs where the shell delivers its key events (its main thread), for every press
  // and every release, with the shortcut as parsed.
  using Handler = std::function<void(const Shortcut&, State)>;
  // `accelerator` in the key grammar of accelerator.h ("Ctrl+Alt+D"); a text that does not parse
  // is refused with the parser's error. Registering a combination again replaces its handler.
  virtual Status register_shortcut(const std::string& accelerator, Handler handler) = 0;
  virtual Status unregister_shortcut(const std::string& accelerator) = 0;
  virtual Status unregister_all() = 0;
  // A text that does not parse counts as not registered.
  [[nodiscard]] virtual bool is_registered(const std::string& accelerator) const = 0;
};

struct MenuItem {
  enum class Kind { Normal, Check, Separator, Submenu };
  Kind kind = Kind::Normal;
  std::string id{};
  std::string text{};
  bool enabled = true;
  bool checked = false;
  std::vector<MenuItem> children{};  // for submenus
  // Shown beside the text; the shortcut does not act through the menu.
  std::optional<Shortcut> accelerator{};
};

// An icon as 8-bit RGBA pixels.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave, MenuItem };
  enum class Button { Left, Right, Middle };
  Kind kind = Kind::Click;
  Button button = Button::Left;  // for Click and DoubleClick
  bool down = true;              // for Click: pressed (true) or released
  std::string menu_id{};         // for MenuItem

  [[nodiscard]] static TrayEvent press(Button b) { return {Kind::Click, b, true, {}}; }
  [[nodiscard]] static TrayEvent release(Button b) { return {Kind::Click, b, false, {}}; }
  [[nodiscard]] static TrayEvent menu(std::string id) { return {Kind::MenuItem, Button::Left, true, std::move(id)}; }
  [[nodiscard]] static TrayEvent of(Kind k) { return {k, Button::Left, true, {}}; }
};

// The tray icon and its menu. Every call belongs to the main thread. Items are addressed by their
// ids; where a menu holds one id twice, the by-id calls act on the first in menu order.
class Tray {
 public:
  virtual ~Tray() = default;
  struct Options {
    std::string id;
    Icon icon;
    std::string tooltip;
    bool menu_on_left_click = false;
  };
  virtual Status create(const Options& options, std::function<void(const TrayEvent&)> on_event) = 0;
  virtual Status set_icon(const Icon& icon) = 0;
  virtual Status set_tooltip(const std::string& tooltip) = 0;
  // Replaces the whole menu; answered once the new menu is installed.
  virtual Status set_menu(const std::vector<MenuItem>& menu) = 0;
  // With the flag set the shell opens the menu itself on a left press.
  virtual Status set_menu_on_left_click(bool on) = 0;
  // Changes of one item of the installed menu; none fires the item. An unknown id is an error.
  virtual Status set_item_text(const std::string& id, const std::string& text) = 0;
  virtual Status set_item_enabled(const std::string& id, bool enabled) = 0;
  [[nodiscard]] virtual Result<bool> item_checked(const std::string& id) const = 0;
  virtual Status set_item_checked(const std::string& id, bool checked) = 0;
  virtual Status remove() = 0;
};

}  // namespace tolvane::platform::shell
