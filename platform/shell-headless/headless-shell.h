// The headless shell: the front end and the command bridge served on 127.0.0.1 for a browser to
// show, chosen when there is no display. Every request must carry the run's random token (in the
// URL printed at start, then as a cookie), and name this server as its Host and, when it sends
// one, its Origin, so no other page or host on the machine reaches the back end. Dialogs,
// notifications, clipboard, opener and tray are recorded models that tests can read.
//
// A run started with the test switch also answers test routes (behind the same token): the acts of
// the desktop's user that a browser cannot perform on its page, and what the desktop would show.
// - "POST /test/window/ACTION?label=L" (ACTION: hide, show, focus, blur, minimize, restore) answers
//   the window's state {visible, focused, minimized}; a change of the focus reaches the pages as
//   "window://focus-changed" and the program as a WindowFocused run event, as the desktop shell's
//   would. "close" is the close button: the program's close handling decides, and the answer says
//   whether the window still {exists}. "drop" takes the body {"paths": [...]} and tells the pages
//   "window://drag-drop" {type: "drop", paths}, as a file drop on the desktop's web view does.
//   "GET /test/window?label=L": {exists} and, for a window that exists, its state.
// - "POST /test/dialog/open" (a JSON list of paths) and "POST /test/dialog/save" (a path or null)
//   queue the user's answer to the next file dialog of that kind.
// - "POST /test/tray/EVENT": the tray icon's events (press, release, double with "button" left,
//   right or middle; enter, move, leave) and a menu choice ("menu?id=ID"), handed to the program on
//   the main thread. "GET /test/tray": the icon's id, tooltip, image size, left-press flag and the
//   installed menu tree.
// - "POST /test/shortcut/press?key=K" and ".../release" (the key percent-encoded, "Ctrl%2BR"): a
//   global shortcut's key going down or up; 404 when none is registered. "GET /test/shortcuts": the
//   registered combinations.
// - "GET /test/notifications": the desktop notifications shown, [{title, body}], in order.
// - "GET /test/opened": the addresses the opener model was asked to open, in order.
//
// The window "main" hears its page's loads as the desktop's web view reports them: a load started
// when its page is served, and finished once that page has opened its bridge (its scripts run).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell/app.h"
#include "platform/shell/plugins/plugin-commands.h"
#include "platform/shell/recording/recording-shell.h"
#include "platform/manifest/app-manifest.h"

namespace tolvane::platform::shell::headless {

struct HeadlessOptions {
  // The generated context: the identity the app plugin answers, the permission tables of the gate
  // and the front end. Required.
  std::shared_ptr<const manifest::AppManifest> context;
  // Receives the address with its token once the server listens; prints it on stdout when unset.
  std::function<void(const std::string& url)> on_url{};
  // Serves the test routes ("/test/…"). Off unless a test starts the program with it.
  bool test_switch = false;
  // The program's arguments after its path: a first one that is a link of the deep-link plugin's
  // schemes is opened once the program sets its handler.
  std::vector<std::string> args{};
  // The shell's own folder (window-record.h), where the window's port is kept from one start to the
  // next and a restart in place hands its token on. Unset: each run takes a free port.
  std::optional<std::filesystem::path> folder{};
};

// The recorded desktop services of a headless run.
struct HeadlessServices {
  std::shared_ptr<RecordingNotifications> notifications = std::make_shared<RecordingNotifications>();
  std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
  std::shared_ptr<RecordingFileDialogs> file_dialogs = std::make_shared<RecordingFileDialogs>();
  std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<RecordingDeepLinks> deep_links = std::make_shared<RecordingDeepLinks>();
  std::shared_ptr<RecordingWindowState> window_state = std::make_shared<RecordingWindowState>();
  std::shared_ptr<RecordingAutostart> autostart = std::make_shared<RecordingAutostart>();
  std::shared_ptr<RecordingShortcuts> shortcuts = std::make_shared<RecordingShortcuts>();
  std::shared_ptr<RecordingTray> tray = std::make_shared<RecordingTray>();
};

class HeadlessBuilder final : public Builder {
 public:
  explicit HeadlessBuilder(HeadlessOptions options) : options_(std::move(options)) {}
  Builder& plugin(Plugin plugin) override;
  Builder& setup(std::function<void(const AppHandle&)> hook) override;
  Builder& command_handler(CommandHandler handler) override;
  // Starts the server (the URL is announced here) and returns the application to run.
  Result<std::unique_ptr<Application>> build() override;

  // The recorded services, shared with the built application.
  [[nodiscard]] const HeadlessServices& services() const { return services_; }

 private:
  HeadlessOptions options_;
  HeadlessServices services_;
  std::vector<Plugin> plugins_;
  std::function<void(const AppHandle&)> setup_;
  CommandHandler commands_;
};

// Whether the test routes are asked for: TOLVANE_HEADLESS_TEST_SWITCH is "1" in the environment.
[[nodiscard]] bool test_switch_requested();

// Whether the headless shell is the one to start: no X11 or Wayland display is named.
[[nodiscard]] bool no_display_present();

}  // namespace tolvane::platform::shell::headless
