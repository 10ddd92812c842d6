// A restore's file work and a start as programs of their own, for the checks that kill the install
// at each of its steps and then start, as root and as the unprivileged test user. The application
// home is the environment's (XDG_DATA_HOME).
//
//   restore-install-probe install ARCHIVE KILL_AT URL USER PASSWORD
//     reads and checks the archive, puts the kept WebDAV values into its settings, installs it and
//     removes the staging folder, ending itself with SIGKILL before step KILL_AT (counted across
//     the install and the removal); prints "steps N" when it ran to the end.
//   restore-install-probe start
//     runs the home's initialisation and prints the settings the store then reads ("theme",
//     "webdav") and every "[Setup]" log line.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "libs/files/read-file.h"
#include "libs/logging/capture.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "src/config/config-root.h"
#include "src/config/config.h"
#include "src/config/home-init.h"
#include "src/core/backup/backup-archive.h"
#include "src/feat/backup/restore.h"
#include "src/utils/dirs.h"

namespace {

using namespace tolvane;

int install(const char* archive, std::size_t kill_at, feat::backup::KeptSettings kept) {
  auto files = feat::backup::read_restore_archive(archive);
  if (!files) return std::printf("%s\n", files.error().full().c_str()), 1;
  auto home = utils::dirs::app_home_dir();
  auto settings_path = utils::dirs::zelto_path();
  if (!home || !settings_path) return std::printf("no home\n"), 1;
  std::optional<std::string> in_force;
  if (auto text = files::read_whole_file(*settings_path, files::kConfigFileRule)) in_force = std::move(*text);
  auto settings = feat::backup::put_kept_settings(*files, in_force, kept, *settings_path);
  if (!settings) return std::printf("%s\n", settings.error().full().c_str()), 1;
  auto staging = core::backup::StagingDir::create(*home);
  if (!staging) return std::printf("%s\n", staging.error().full().c_str()), 1;
  std::size_t steps = 0;
  const utils::staging::StepHook hook = [&](std::size_t) {
    if (steps++ == kill_at) ::raise(SIGKILL);
  };
  auto installed = core::backup::install_archive_files(*home, *staging, *files, hook);
  if (!installed) return std::printf("%s\n", installed.error().full().c_str()), 1;
  if (Status removed = utils::staging::remove_staging(staging->path(), hook); !removed)
    return std::printf("%s\n", removed.error().full().c_str()), 1;
  std::printf("steps %zu\n", steps);
  return 0;
}

int start() {
  logging::ScopedCapture capture;
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  auto previous = runtime::install_shared(rt);
  int code = 0;
  {
    config::ConfigRoot root;
    Status initialised = runtime::block_on(*rt, config::init_config());
    if (!initialised) {
      std::printf("init failed: %s\n", initialised.error().full().c_str());
      code = 1;
    } else {
      auto store = runtime::block_on(*rt, config::Config::global());
      if (!store) return std::printf("%s\n", store.error().full().c_str()), 1;
      auto settings = (*store)->settings()->committed();
      std::printf("theme %s\nwebdav %s %s %s\n", settings->theme_mode.value_or("-").c_str(),
                  settings->webdav_url.value_or("-").c_str(), settings->webdav_username.value_or("-").c_str(),
                  settings->webdav_password.value_or("-").c_str());
    }
  }
  for (const auto& line : capture->lines())
    if (line.message.starts_with("[Setup]")) std::printf("log %s\n", line.message.c_str());
  runtime::install_shared(previous);
  rt->shutdown();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "install" && argc == 7)
    return install(argv[2], std::strtoull(argv[3], nullptr, 10),
                   tolvane::feat::backup::KeptSettings{argv[4], argv[5], argv[6], std::nullopt});
  if (mode == "start" && argc == 2) return start();
  std::fprintf(stderr, "usage: restore-install-probe install ARCHIVE KILL_AT URL USER PASSWORD | start\n");
  return 2;
}
