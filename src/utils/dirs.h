// Where the program keeps its files: the per-user application home and the paths under it.
//
// The home is the user's data folder ($XDG_DATA_HOME, else ~/.local/share) joined with the home's
// own fixed name, so every stored file of one user lives under one folder that never moves between
// runs. That name is not the manifest's application identifier, which names only the shell's own
// folders (docs/shell-folders.md). Paths are computed anew on every call and nothing here creates the home itself
// (start-up does); only the log and backup folders are created on the way, as their callers expect.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::utils::dirs {

// The name of the home folder; never the manifest's identifier, so the shell's data stays outside.
inline constexpr std::string_view kAppHomeName = "net.tolvane.vpn.desktop";

// The application home: kAppHomeName in the user's data folder (libs/files/user-folders.h). Fails
// with "Failed to get the app home directory" when neither $XDG_DATA_HOME (an absolute path) nor
// $HOME is set.
[[nodiscard]] Result<std::filesystem::path> app_home_dir();
[[nodiscard]] Result<std::filesystem::path> zelto_path();          // home/"zelto.yaml"
[[nodiscard]] Result<std::filesystem::path> profiles_path();       // home/"profiles.yaml"
[[nodiscard]] Result<std::filesystem::path> app_profiles_dir();    // home/"profiles", not created
[[nodiscard]] Result<std::filesystem::path> app_latest_log_path(); // home/"logs"/"latest.log"
// home/"logs"/"service" and home/"logs"/"sidecar", created with their parents; a failed creation
// is ignored (the later write fails there).
[[nodiscard]] Result<std::filesystem::path> service_log_dir();
[[nodiscard]] Result<std::filesystem::path> sidecar_log_dir();

// How the core runs, as the core manager reports it (one byte; the numbers are the stored form).
enum class RunningMode : std::uint8_t {
  Service = 0,     // the privileged service runs the core
  Sidecar = 1,     // the program runs the core as its child
  NotRunning = 2,  // no core runs
};
// The current core log: "service"/"service_latest.log" under Service, else
// "sidecar"/"sidecar_latest.log"; the folder is created on the way.
[[nodiscard]] Result<std::filesystem::path> core_latest_log_path(RunningMode mode);

// home/"clash-zelto-tam-backup", created with its parents; a creation failure is returned.
[[nodiscard]] Result<std::filesystem::path> local_backup_dir();

// "\\.\pipe\zelto-mihomo-sidecar-release-" and the lower-case hex SHA-256 of the user's SID text:
// the same for every process of one user, different between users (102 characters).
[[nodiscard]] Result<std::string> sidecar_controller_pipe();

// The resource directory `resolver` answers (the program's own folder without one) joined with
// "resources". A failing resolver is logged ("[File] Failed to get the resource directory: …") and
// gives "Failed to get the resource directory".
using ResourceResolver = std::function<Result<std::filesystem::path>()>;
[[nodiscard]] Result<std::filesystem::path> app_resources_dir(const ResourceResolver& resolver);
// The program's own folder joined with "resources".
[[nodiscard]] Result<std::filesystem::path> app_resources_dir();

// The first file in home/"icons" (in listing order) whose name starts with `prefix` (exact bytes)
// and whose extension is png or ico in any case. A missing folder is a listing error.
[[nodiscard]] Result<std::optional<std::string>> find_icon_file(std::string_view prefix);

// The path as UTF-8 text; "failed to get path from \"…\"" when it is not valid UTF-8.
[[nodiscard]] Result<std::string> path_to_string(const std::filesystem::path& path);

// The extension of a file name as the home's rules count it: the text after the last dot; a name
// without a dot, whose only dot is its first character, or that is "..", has none.
[[nodiscard]] std::optional<std::string_view> file_extension(std::string_view file_name);

// Removes a file when it is present, on the blocking pool, with a "[File] Removed file: PATH" debug
// line. A path that cannot be examined (missing, unreadable metadata) is success at once; a failed
// deletion is the system's error, "Is a directory (os error 21)".
[[nodiscard]] runtime::Task<Status> remove_file_if_exists(std::filesystem::path path);

}  // namespace tolvane::utils::dirs
