// The main window "main": what it is (the front end at the start page, its title, sizes, theme and
// background colour, and the script that paints the page in that theme before the front end's own
// scripts run) and when it shows itself: it is built hidden, and its page-load handler shows and
// focuses it once a page has finished loading, so the user never sees an unpainted window.
//
// The window opens only pages of the program's own origin: a start page that leads anywhere else
// opens the start "/" instead, with a warning. The window manager decides when a window is made;
// `create_main_window` is the one builder.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "platform/shell/app.h"
#include "platform/shell/window.h"

namespace tolvane::config {
struct IZelto;
}  // namespace tolvane::config

namespace tolvane::core::window {

inline constexpr platform::shell::Color kDarkBackground{0x2E, 0x30, 0x3D, 255};
inline constexpr platform::shell::Color kLightBackground{0xF5, 0xF5, 0xF5, 255};
inline constexpr platform::shell::Size kMainWindowSize{940, 700};
inline constexpr platform::shell::Size kMainWindowMinSize{520, 520};
// The per-user value that says whether applications use the light theme.
inline constexpr std::string_view kThemeKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr std::string_view kLightThemeValue = "AppsUseLightTheme";

// What `theme_mode` makes of the window: "dark" and "light" fix the theme; anything else follows
// the system, with the background of the applications' theme.
struct ThemeChoice {
  std::string mode;                             // "dark", "light" or "system"
  std::optional<platform::shell::Theme> theme;  // set only for "dark" and "light"
  platform::shell::Color background;
  friend bool operator==(const ThemeChoice&, const ThemeChoice&) = default;
};
// `app_theme_is_light` is asked only for "system".
[[nodiscard]] ThemeChoice choose_theme(const std::optional<std::string>& theme_mode,
                                       const std::function<bool()>& app_theme_is_light);
// The registry's "AppsUseLightTheme" DWORD: non-zero is light; zero, a missing or unreadable value or
// one of another type is dark.
[[nodiscard]] bool app_theme_is_light();

// The page for `start_page`, app-relative: absent "/", and "/" or "" the start page "index.html";
// one that leads outside the program's origin is the start page too, with a warning line.
[[nodiscard]] std::string main_window_page(const std::optional<std::string>& start_page);

// The script run in the page before its own: the two theme globals and the bootstrap that applies
// the theme to the document and caches it in local storage ("zelto-theme-mode-cache").
[[nodiscard]] std::string theme_script(std::string_view mode);

// The setting that points the account section at other API hosts than the built-in ones (the
// stand-in web API under `make run`): comma-separated addresses, read once at start.
inline constexpr const char* kApiListVariable = "TOLVANE_API_LIST";
inline constexpr std::size_t kApiListMax = 16;

// The script that hands the page the hosts of `setting` as `window.__TOLVANE_API_LIST__`, which the
// page takes in place of its built-in list; empty when the setting names none. An address is kept
// when it is https, or http on loopback, with neither user, query nor fragment (at most
// `kApiListMax`, each at most 512 bytes); each one dropped is logged.
[[nodiscard]] std::string api_list_script(std::string_view setting);

// The window's options for these settings; the page-load handler finds the window through `app`.
[[nodiscard]] platform::shell::WindowOptions main_window_options(const config::IZelto& settings,
                                                                  const platform::shell::AppHandle& app,
                                                                  const std::function<bool()>& light = app_theme_is_light);

// The page-load handler: a finished load shows and focuses the window; failures are logged.
void on_main_window_page_load(platform::shell::Window& window, const platform::shell::PageLoadEvent& event);

// A window whose outer size is below 520 pixels either way is set to 940×700 and centred.
void ensure_main_window_size(platform::shell::Window& window);

// Builds the main window from the latest settings on the main thread and answers it, still hidden;
// the shell's error text when it cannot be built.
[[nodiscard]] runtime::Task<Result<std::shared_ptr<platform::shell::Window>>> create_main_window(
    platform::shell::AppHandle app);

}  // namespace tolvane::core::window
