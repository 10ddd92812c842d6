// `run`: the back end's entry on the main thread, called once the shared runtime is registered.
// Its result is the process exit code.
//
// In order: the ownership of the application data root is repaired (a failure is reported and the
// start goes on); the single-instance check decides whether this process stays (a second start has
// handed over and ends with 0; a failed check is reported in "startup.log" and a standalone box and
// ends with 1); the generated context is built on an 8 MiB thread (101 when it cannot be); the
// shell is built from that context (identity, grants, front end) with its plugins, the setup hook
// and the run-event handler (1 when it cannot be), and its event loop runs until an exit request
// ends it with that request's code.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "platform/shell/app.h"
#include "src/main/startup-failure.h"
#include "src/main/startup-parts.h"
#include "platform/manifest/app-manifest.h"

namespace tolvane::main {

class ProgramCommands;

// The answer of the single-instance check.
enum class AppInitOutcome {
  Continue,  // this process holds the lock and serves the embedded server
  Exit,      // another instance runs and took the request over; this one ends
};

// The shell-side plugins, in the order they are registered with the builder.
[[nodiscard]] const std::vector<std::string>& plugin_names();

// Applies the program's plugins, setup hook and command handler to a builder.
using ConfigureBuilder = std::function<void(platform::shell::Builder&)>;

class ProgramUpdater;

struct RunSteps {
  std::function<Status()> repair_owner;
  std::function<Result<AppInitOutcome>()> app_init;
  // Builds the application over the generated context, from a builder that `configure` has set up.
  std::function<Result<std::unique_ptr<platform::shell::Application>>(
      const ConfigureBuilder& configure, std::shared_ptr<const platform::manifest::AppManifest> context)>
      build_app;
  ErrorBox show_error;
  std::shared_ptr<const StartupParts> parts;
  // The command handler and the "mihomo" plugin; without it every call is unmatched.
  std::shared_ptr<ProgramCommands> commands;
  // The "updater" plugin; without it the shell has no updater facility.
  std::shared_ptr<ProgramUpdater> updater;
  // After a hand-over to the running copy, before this process ends with 0.
  std::function<void()> handed_over;
};

class Program;

// The program's steps over `program`'s parts: the real checks, the desktop shell on a display, else
// the headless one.
[[nodiscard]] RunSteps default_run_steps(Program& program);

[[nodiscard]] int run_with(const RunSteps& steps);
// `run_with`, then the shared runtime's end: the tasks still waiting when the loop ended (a
// start-up check the quit cut short) are destroyed then, while the program whose parts they refer
// to still lives; the caller's program ends after.
[[nodiscard]] int run_to_end(const RunSteps& steps);
[[nodiscard]] int run();

// The generated application context (manifest, permissions, embedded front end), built on a thread
// with an 8 MiB stack.
[[nodiscard]] Result<platform::manifest::AppManifest> build_context_on_large_stack();

}  // namespace tolvane::main
