// The hand-off to the service's installer: the program never installs the service itself, it runs
// "clash-zelto-service-install" once with a command line that says what to prepare and which cores
// the service may run, waits for it to exit and turns the exit into success or an error.
//
// Exit code 0 is success whatever was printed. Otherwise the installer may explain itself on its
// standard output with a failure line, "CLASH_ZELTO_INSTALLATION_FAILURE_V1=" at the start of a line
// and then a JSON object whose "status" is its inspection of the service and the cores; the first
// line that decodes is the error, carrying that record. Without one, the error quotes both outputs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "service-client/records/installation-status.h"

namespace tolvane::service_client {

struct ApprovedCore {
  std::string name;  // the executable's file name, "zelto-mihomo"
  std::filesystem::path path;
};

inline constexpr std::string_view kInstallationFailurePrefix = "CLASH_ZELTO_INSTALLATION_FAILURE_V1=";

// The installer's report that the installation did not reach the requested state. `error` holds
// its display text ("installation finished without satisfying the requested service and cores" and
// one part per core that is not ready); `verification` the record, when the installer sent one.
struct InstallerFailure {
  Error error;
  std::optional<records::InstallationStatus> verification;
};

// "--prepare-install", "--core-only" when asked, "--prompt" and the prompt, then "--core", name
// and path for each core in order.
[[nodiscard]] std::vector<std::string> installer_arguments(const std::vector<ApprovedCore>& cores, bool core_only,
                                                           const std::string& prompt);

// The verdict on a finished installer: its exit code and both outputs as they came.
[[nodiscard]] std::expected<void, InstallerFailure> judge_installer_exit(int exit_code, std::string_view out,
                                                                         std::string_view err);
[[nodiscard]] std::string verification_text(const records::InstallationStatus& status);

// Runs the installer with the program's own rights and no shell, standard input from /dev/null,
// both outputs read to their end, and waits without a limit. Blocks the calling thread: call it from
// blocking work only. A start that fails gives "failed to launch the service installer" over the
// system's error.
[[nodiscard]] std::expected<void, InstallerFailure> run_service_installer(const std::filesystem::path& installer,
                                                                          const std::vector<ApprovedCore>& cores,
                                                                          bool core_only, const std::string& prompt);

}  // namespace tolvane::service_client
