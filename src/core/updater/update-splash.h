// The update splash: a small borderless window in the middle of the screen that says an update is
// being installed and which version, while the start-up installs a cached update. The window opens
// on the program's entry page; a thread of its own then replaces the page with the splash, retrying
// while the page is not ready (100 ms, then 200, 300 … 1000 ms apart, ten attempts in all).
//
// The version enters the page as text only: it travels in the script as a JSON string literal with
// "<", ">", "&" and the line separators escaped, and is set as the line's text content.
#pragma once

#include <string>
#include <string_view>

#include "platform/shell/app.h"

namespace tolvane::core::updater {

inline constexpr std::string_view kSplashLabel = "update-splash";

// The window's settings: 300 × 180, centred, no frame, not resizable, minimisable, maximisable or
// closable, above the other windows.
[[nodiscard]] platform::shell::WindowOptions update_splash_options();
// The script that replaces the page with the splash for `version`.
[[nodiscard]] std::string update_splash_script(std::string_view version);

// Never fails towards the caller: a refused window is logged ("Failed to create update splash: …").
void show_update_splash(const platform::shell::AppHandle& app, const std::string& version);
// The ordinary close request; nothing when no splash is open.
void close_update_splash(const platform::shell::AppHandle& app);

}  // namespace tolvane::core::updater
