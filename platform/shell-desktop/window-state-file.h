// The window-state file: each window's last size, position and modes under its label, so that a
// window comes back as the user left it. The file is JSON, written whole to a temporary file in the
// same folder and renamed over the old one, so a crash never leaves half a file; an unreadable
// file counts as empty (the windows open with their defaults) and is replaced by the next save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "libs/base/error.h"
#include "libs/files/read-file.h"

namespace tolvane::platform::shell::desktop {

struct SavedWindow {
  int x = 0, y = 0;           // the frame's top-left corner on the screen
  int width = 0, height = 0;  // the content, in logical units
  bool maximized = false, visible = true, decorated = true, fullscreen = false;
  friend bool operator==(const SavedWindow&, const SavedWindow&) = default;
};

using SavedWindows = std::map<std::string, SavedWindow>;  // by window label

// A few windows' records: anything larger is not this program's file.
inline constexpr files::ReadRule kWindowStateRule{std::uint64_t{1} << 20};

// The windows of the file; empty when it is missing or unreadable (a FIFO, a device, a file over
// the limit: logged, never waited on).
[[nodiscard]] SavedWindows read_window_states(const std::filesystem::path& file);
// Writes every window, creating the folder (0700) when missing; the file is private (0600).
[[nodiscard]] Status write_window_states(const std::filesystem::path& file, const SavedWindows& windows);

}  // namespace tolvane::platform::shell::desktop
