// The UWP loopback tool's launcher: store applications may reach a proxy on this machine only once
// the user has exempted them from loopback isolation, which the tool "enableLoopback", shipped in
// the program's resources, lets them do. The launch waits until the user closes the tool; how it
// exited does not matter. Without administrator rights it goes through the elevation prompt.
#pragma once

#include <filesystem>
#include <functional>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::feat::uwp {

inline constexpr const char* kLoopbackToolName = "enableLoopback";

struct LoopbackToolOptions {
  // The program's resources folder; default `dirs::app_resources_dir`.
  std::function<Result<std::filesystem::path>()> resources_dir;
  // Whether this process has administrator rights; default an effective uid of 0.
  std::function<bool()> is_admin;
  // The elevation stand-in's folder; default its own.
  std::filesystem::path elevation_dir;
};

// Starts the tool and waits for it: directly with administrator rights, else through the elevation
// prompt. Fails with the resources folder's error, "enableLoopback exe not found" (nothing is
// started), or the launch's error (a declined prompt's included); the error's own message is what
// the command answers. Blocks for as long as the tool runs.
[[nodiscard]] runtime::Task<Status> invoke_uwp_loopback_tool(LoopbackToolOptions options = {});

}  // namespace tolvane::feat::uwp
