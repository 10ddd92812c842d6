/*
 * Picks a shell for the configured script path, checks that the path exists and runs the shell on
 * it, waiting for the end. Each check returns an error before anything is started.
 */
#include "src/main/startup/startup-script.h"

#include <sys/stat.h>

#include <filesystem>

#include "libs/runtime/task.h"
#include "platform/process/process.h"
#include "src/config/config.h"

namespace tolvane::main::startup {

namespace fs = std::filesystem;

// The comparison is case-sensitive: "run.sh" gets bash, "run.SH" gets nothing and is refused by
// the caller.
std::optional<std::string_view> script_shell(std::string_view path) {
  if (path.ends_with(".sh")) return "bash";
  if (path.ends_with(".ps1")) return "powershell";
  if (path.ends_with(".bat")) return "powershell";
  return std::nullopt;
}

runtime::Task<Status> run_startup_script() {
  auto settings = (co_await config::Config::global())->settings()->committed();
  if (!settings->startup_script || settings->startup_script->empty()) co_return Status{};
  const std::string path = *settings->startup_script;
  auto shell = script_shell(path);
  if (!shell) co_return fail("unsupported script extension: " + path);
  // The file system is asked on the blocking pool, with a copy of the path. Only existence is
  // tested, so a directory passes too.
  auto look = runtime::spawn_blocking([path] {
    struct stat metadata {};
    return ::stat(path.c_str(), &metadata) == 0;
  });
  auto found = co_await std::move(look);
  // A lookup that itself failed is reported like a missing script.
  if (!found || !*found) co_return fail("script not found: " + path);

  platform::process::Command command;
  command.program = std::string(*shell);
  command.args = {path};
  const fs::path folder = fs::path(path).parent_path();
  command.working_dir = folder.empty() ? fs::path(path) : folder;
  // The exit status and what the script wrote are its own; only running it counts.
  auto ran = co_await platform::process::output(std::move(command));
  if (!ran) co_return std::unexpected(std::move(ran).error());
  co_return Status{};
}

}  // namespace tolvane::main::startup
