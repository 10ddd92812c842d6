// Launching a program through the operating system's elevation prompt ("run as administrator")
// and waiting for it, in place of the Windows shell's launch as administrator.
//
// This machine has no prompt: the stand-in records each request and runs the program as the user
// who asked, or declines as a user who cancels the prompt does, with the system's error for a
// cancelled operation. Tests and the peers drive it through its folder: every request is appended
// to "requests.log" there, and while a file "decline" exists every request is declined.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::platform::elevation {

// ERROR_CANCELLED, what a declined prompt answers.
inline constexpr int kErrorCancelled = 1223;
inline constexpr const char* kCancelledText = "The operation was canceled by the user.";

// The stand-in's folder: $TOLVANE_ELEVATION_DIR, else "tolvane-elevation" in $XDG_RUNTIME_DIR when
// that is an absolute path, else "tolvane-elevation-<uid>" in the temporary folder.
[[nodiscard]] std::filesystem::path standin_dir();

// Runs `program` with `args` through the prompt, with a normal window, and waits until it ends;
// answers its exit code (-1 when a signal ended it). A declined prompt is the error
// "The operation was canceled by the user. (os error 1223)"; a program that cannot be started is
// the system's error.
[[nodiscard]] runtime::Task<Result<int>> run_as_admin_and_wait(std::filesystem::path program,
                                                               std::vector<std::string> args,
                                                               std::filesystem::path dir = standin_dir());

}  // namespace tolvane::platform::elevation
