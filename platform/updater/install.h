// Installing a downloaded, verified update package: the package kind told by its first bytes (a zip
// archive holding the installer, an NSIS executable or an MSI package), the installer written into a
// private folder, and the installer started through the shell's open verb with the command line the
// release's installation settings give; once it has started, the process ends with code 0.
//
// On this machine the shell's open verb is a stand-in that records what it was asked to start (the
// file and the parameter text), in the log and, when TOLVANE_SHELL_EXECUTE_RECORD names a file, as
// one JSON line appended there, and answers success, or the error code that
// TOLVANE_SHELL_EXECUTE_ERROR names. The installer file is created exclusively, never through a
// link, in a folder that must be the user's own and closed to everyone else.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "platform/updater/available-update.h"

namespace tolvane::platform::updater {

enum class PackageKind { Zip, Nsis, Msi };

// "invalid updater binary format" for anything but the three kinds (and for fewer than two bytes).
[[nodiscard]] Result<PackageKind> package_kind(std::string_view bytes);

// One argument escaped by the Windows command-line convention: backslashes before a quote doubled
// and the quote escaped; an empty argument, or one holding a blank, a tab or "/", quoted.
[[nodiscard]] std::string escape_windows_arg(std::string_view arg);

struct InstallerCommand {
  std::string file;
  std::vector<std::string> args;
  [[nodiscard]] std::string parameters() const;  // the arguments joined by one blank
};

// The command line that starts the installer at `path` for the release's installation settings.
[[nodiscard]] InstallerCommand installer_command(PackageKind kind, const std::string& path, const AvailableUpdate& release);

// Installs the package: blocking; on success the process ends through the release's exit hook, so
// this returns only when the hook returns (a test's) or on an error.
[[nodiscard]] Status install(const AvailableUpdate& release, std::string package);

// A launcher that records each start and answers success, or the error code it is told to fail with.
class RecordingLauncher final : public InstallLauncher {
 public:
  struct Launch {
    std::string file, parameters;
  };
  Status shell_execute(const std::string& file, const std::string& parameters) override;
  void fail_with(std::optional<int> error_code);
  [[nodiscard]] std::vector<Launch> launches() const;

 private:
  mutable std::mutex mu_;
  std::optional<int> error_code_;
  std::vector<Launch> launches_;
};

// The shell's open verb on this machine (see above).
[[nodiscard]] std::shared_ptr<InstallLauncher> default_launcher();
// The program's command line as the kernel recorded it at start.
[[nodiscard]] std::vector<std::string> recorded_program_args();
// $XDG_RUNTIME_DIR/tolvane-updater when that is an absolute path, else the temporary folder's
// "tolvane-updater-UID".
[[nodiscard]] std::filesystem::path default_installer_dir();
// Flushes the log and ends the process with `code` at once.
void default_exit_process(int code);

}  // namespace tolvane::platform::updater
