// The stand-in proxy core, installed beside the program as "zelto-mihomo" and "zelto-mihomo-alpha".
// It takes the core's command line and answers its controller from the configuration it loaded; it
// routes no traffic by rules (see the README's "Stand-in peers").
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "peers/core/command-line.h"
#include "peers/core/core-state.h"
#include "peers/core/knobs.h"
#include "peers/core/view-knobs.h"
#include "peers/core/run-mode.h"
#include "peers/core/test-mode.h"

namespace core = tolvane::peers::core;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cmd = core::parse_command_line(args);
  if (!cmd) {
    std::fprintf(stderr, "%s\nUsage: %s [-v] [-t] [-d DIR] [-f FILE] [-ext-ctl-pipe PIPE]\n", cmd.error().message().c_str(), argv[0]);
    return 2;
  }
  auto knobs = core::read_knobs();
  if (!knobs) {
    std::fprintf(stderr, "stand-in core: %s\n", knobs.error().full().c_str());
    return 2;
  }
  if (auto view = core::read_view_knobs(); !view) {
    std::fprintf(stderr, "stand-in core: %s\n", view.error().full().c_str());
    return 2;
  }
  if (cmd->version) {
    // The real core's form: the version is the third word.
    const std::string version = knobs->cli_version ? *knobs->cli_version : std::string(core::standin_version(argv[0]));
    std::printf("Mihomo Meta %s linux amd64 with the stand-in\n", version.c_str());
    return 0;
  }
  if (knobs->record_file) {
    // What the client started the core with, for tests to read back.
    if (std::FILE* f = std::fopen(knobs->record_file->c_str(), "w")) {
      std::fprintf(f, "%s\n", argv[0]);
      for (const auto& a : args) std::fprintf(f, "%s\n", a.c_str());
      const char* sddl = std::getenv("LISTEN_NAMEDPIPE_SDDL");
      std::fprintf(f, "LISTEN_NAMEDPIPE_SDDL=%s\n", sddl ? sddl : "");
      std::fclose(f);
    }
  }
  std::filesystem::path home;
  if (cmd->home) home = *cmd->home;
  else if (const char* h = std::getenv("HOME")) home = std::filesystem::path(h) / ".config" / "mihomo";
  home = std::filesystem::absolute(home);
  std::filesystem::path file = cmd->file ? std::filesystem::absolute(*cmd->file) : home / "config.yaml";

  if (cmd->test) {
    if (knobs->start_delay_ms > 0) ::usleep(knobs->start_delay_ms * 1000u);
    auto out = core::run_test_mode(file, home, *knobs);
    std::fwrite(out.out.data(), 1, out.out.size(), stdout);
    std::fwrite(out.err.data(), 1, out.err.size(), stderr);
    std::fflush(nullptr);
    if (knobs->kill_signal) {
      std::signal(*knobs->kill_signal, SIG_DFL);
      ::kill(::getpid(), *knobs->kill_signal);
    }
    return out.exit_code;
  }
  return core::run_core(file, home, cmd->pipe, *knobs, core::standin_version(argv[0]));
}
