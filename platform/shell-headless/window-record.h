// What the headless shell keeps of its window from one run to the next, in a file of its own folder
// (never the application home). The port of the window's address comes first: the browser keeps a
// page's storage (its sign-in, its chosen API host, its settings) by origin, so the same port is
// the same page after a restart or the next start. While a run serves, the file also names that
// run's process and token, so that a second start can give the user the address of the window
// that is open. The file is this user's alone (0600 in a 0700 folder) and is replaced whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::platform::shell::headless {

inline constexpr std::string_view kWindowRecordName = "headless-window.json";

struct WindowRecord {
  std::uint16_t port = 0;
  // While a run serves: its process id and its token. Absent once it has ended.
  std::optional<int> pid{};
  std::string token{};
};

// The headless shell's folder for the manifest's `identifier`: <identifier> in the user's config
// folder (libs/files/user-folders.h), the folder the desktop shell keeps its window state in.
// Fails only when the user has no home at all.
[[nodiscard]] Result<std::filesystem::path> headless_folder(std::string_view identifier);

// The record in `folder`, or nothing: none there, or not a small regular file of this user, or
// not a record (a port 1 to 65535; a pid with a token of 48 lower-case hexadecimal digits, or
// neither).
[[nodiscard]] std::optional<WindowRecord> read_window_record(const std::filesystem::path& folder);

// Replaces the record whole (`files::replace_file`), creating a missing folder 0700.
[[nodiscard]] Status write_window_record(const std::filesystem::path& folder, const WindowRecord& record);

// "http://127.0.0.1:PORT/?token=TOKEN", the address a browser opens.
[[nodiscard]] std::string window_address(std::uint16_t port, std::string_view token);

// The address of the window that a running copy of this program serves, as that copy keeps it in
// `folder`: only while the process the record names is alive and runs this program.
[[nodiscard]] std::optional<std::string> running_window_address(const std::filesystem::path& folder);

}  // namespace tolvane::platform::shell::headless
