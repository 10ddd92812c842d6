// Restores: a backup of the local folder or of the server brought back into the home, and the
// running program moved onto it.
//
// Both read the settings that a backup must never choose before anything else: the three WebDAV
// values (a backup carries none, and the ones in force keep working) and the start-up script (a
// backup must not pick a program run at start). The archive is read and checked whole before the
// profile-list lock is taken, every file read as what it is (settings, profile list, base
// configuration, DNS override, item files), so a file the program would refuse stops the restore
// before the home changes. Under the lock the kept values go into the incoming settings, and only
// then is the archive installed, by a journal that lets the next start bring back the whole home
// before or after the restore whenever the process dies: the install is the last step that changes
// the home. `take_up_restored_settings` then moves the program onto it: the base configuration and
// profile list reloaded, the settings installed under the configuration-update lock, the system
// proxy turned off unless the restored settings want it, the settings patch run and the
// per-profile DNS reconciled.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/config/zelto.h"
#include "src/core/backup/backup-archive.h"
#include "src/core/backup/webdav-client.h"

namespace tolvane::core::manager {
class CoreManager;
}
namespace tolvane::feat::executor {
class EffectServices;
}

namespace tolvane::feat::backup {

// The settings a restore keeps from before it began; an absent value stays absent.
struct KeptSettings {
  std::optional<std::string> webdav_url, webdav_username, webdav_password, startup_script;
};
// Read from the settings' latest view.
[[nodiscard]] runtime::Task<KeptSettings> kept_settings();

// What the restore calls in the running program after the files are in place.
class RestoreServices {
 public:
  virtual ~RestoreServices() = default;
  // Waits for the core manager's service operations to be free and holds them off until the
  // returned value ends.
  [[nodiscard]] virtual runtime::Task<std::shared_ptr<void>> hold_core_operations() = 0;
  // The system proxy as the committed settings ask for it, and its guard.
  [[nodiscard]] virtual runtime::Task<Status> apply_system_proxy() = 0;
  [[nodiscard]] virtual runtime::Task<Status> refresh_proxy_guard() = 0;
  // The settings patch of every field of `patch`, without writing "zelto.yaml" again.
  [[nodiscard]] virtual runtime::Task<Status> patch_zelto(config::IZelto patch) = 0;
  // The per-profile DNS reconciliation (it waits for the configuration-update lock itself).
  [[nodiscard]] virtual runtime::Task<Status> sync_profile_dns();
};

// The program's: the core manager's service-operation slot, the effects' system-proxy calls,
// `feat::patch_zelto` and the DNS reconciliation.
class CoreRestoreServices final : public RestoreServices {
 public:
  CoreRestoreServices(core::manager::CoreManager& manager, executor::EffectServices& effects)
      : manager_(manager), effects_(effects) {}
  runtime::Task<std::shared_ptr<void>> hold_core_operations() override;
  runtime::Task<Status> apply_system_proxy() override;
  runtime::Task<Status> refresh_proxy_guard() override;
  runtime::Task<Status> patch_zelto(config::IZelto patch) override;

 private:
  core::manager::CoreManager& manager_;
  executor::EffectServices& effects_;
};

// The archive at `archive` read and every file of it checked as what it is; nothing is written.
[[nodiscard]] Result<std::vector<core::backup::ArchiveFile>> read_restore_archive(const std::filesystem::path& archive);
// The settings a restore installs: the archive's "zelto.yaml" or, when it has none, the text of the
// settings in force (`home_settings`), with the kept values in place. Its file's bytes (header,
// WebDAV fields enciphered) replace or join the archive's entry in `files`. Errors: "file not found"
// with `settings_path` when there are no settings at all, or the reader's, "failed to parse YAML
// file PATH".
[[nodiscard]] Result<config::IZelto> put_kept_settings(std::vector<core::backup::ArchiveFile>& files,
                                                       const std::optional<std::string>& home_settings,
                                                       const KeptSettings& kept,
                                                       const std::filesystem::path& settings_path);

// Reads the restored settings and saves them with the kept values.
[[nodiscard]] runtime::Task<Result<config::IZelto>> save_restored_settings(KeptSettings kept);
// The running program moved onto the saved settings: the base configuration and profile list
// reloaded, the settings installed, the system proxy, the settings patch and the DNS.
[[nodiscard]] runtime::Task<Status> take_up_restored_settings(config::IZelto settings, RestoreServices& services);

[[nodiscard]] runtime::Task<Status> restore_local_backup(std::string file_name, RestoreServices& services);
// The backup is downloaded into a private file of a staging folder in the home, removed afterwards.
[[nodiscard]] runtime::Task<Status> restore_webdav_backup(std::string file_name, core::backup::WebDavClient& client,
                                                          RestoreServices& services);

}  // namespace tolvane::feat::backup
