// What a failed start leaves behind before any shell exists: a line on standard error, a line
// appended to "startup.log" in the home's "logs" folder, and a standalone error box.
//
// The log is written only on this path, so it holds one line per failed start and nothing else;
// earlier lines stay. When the log itself cannot be written, the box names that error instead of
// the log's path, so the user is never pointed at a file that does not exist.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::main {

inline constexpr std::string_view kStartupFailedTitle = "Clash Zelto startup failed";

// "[2024-05-01 08:30:15.042] ERROR [Startup] MESSAGE\n", the time in the local time zone.
[[nodiscard]] std::string startup_log_line(std::chrono::system_clock::time_point now, std::string_view message);

// Appends the line for `message` (read at the process clock's time) to home/"logs"/"startup.log",
// creating the folder and the file when missing. Returns the log's path.
[[nodiscard]] Result<std::filesystem::path> write_startup_log(std::string_view message);

// The box's text: with the log's path when it was written, else with the chained log error.
[[nodiscard]] std::string startup_failure_text(std::string_view message,
                                               const Result<std::filesystem::path>& log);

using ErrorBox = std::function<void(const std::string& title, const std::string& text)>;

// The whole report: standard error, the log, then the box (which may block until dismissed).
void report_startup_failure(const Error& error, const ErrorBox& show);

}  // namespace tolvane::main
