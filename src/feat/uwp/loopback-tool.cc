/*
 * Locates the loopback tool, then either spawns it as a child process or hands it to the elevation
 * helper, and waits for it to end in both cases.
 */
#include "src/feat/uwp/loopback-tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include "libs/runtime/task.h"
#include "platform/elevation/elevation.h"
#include "platform/process/process.h"
#include "src/utils/dirs.h"

namespace tolvane::feat::uwp {

runtime::Task<Status> invoke_uwp_loopback_tool(LoopbackToolOptions options) {
  auto dir = options.resources_dir ? options.resources_dir() : utils::dirs::app_resources_dir();
  if (!dir) co_return std::unexpected(std::move(dir).error());
  const std::filesystem::path tool = *dir / kLoopbackToolName;
  struct stat info {};
  // Checked before the rights are looked at, so a missing tool gives the same error on both paths
  // and no prompt appears for it.
  if (::stat(tool.c_str(), &info) != 0) co_return fail("enableLoopback exe not found");

  const bool admin = options.is_admin ? options.is_admin() : ::geteuid() == 0;
  if (!admin) {
    auto elevation_dir = options.elevation_dir.empty() ? platform::elevation::standin_dir() : options.elevation_dir;
    auto launched = platform::elevation::run_as_admin_and_wait(tool, {}, std::move(elevation_dir));
    auto ran = co_await std::move(launched);
    // Only a failed or declined launch arrives here as an error; the result of a completed run is
    // discarded.
    if (!ran) co_return std::unexpected(std::move(ran).error());
    co_return Status{};  // any exit counts
  }
  platform::process::Command command;
  command.program = tool.string();
  auto child = platform::process::Child::spawn(command);
  if (!child) co_return std::unexpected(std::move(child).error());
  auto waited = (*child)->wait();
  co_await std::move(waited);  // any exit counts
  co_return Status{};
}

}  // namespace tolvane::feat::uwp
