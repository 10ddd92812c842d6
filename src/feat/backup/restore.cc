#include "src/feat/backup/restore.h"

#include <fmt/format.h>

#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/config/clash-temp.h"
#include "src/config/config.h"
#include "src/config/dns-sync.h"
#include "src/config/yaml-file.h"
#include "src/core/backup/backup-archive.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/service-actions.h"
#include "src/feat/backup/backup-files.h"
#include "src/feat/executor.h"
#include "src/feat/patch.h"
#include "src/utils/dirs.h"
#include "src/utils/sysproxy-error.h"

namespace tolvane::feat::backup {

namespace fs = std::filesystem;

namespace {

// Replaces a layer's value whole and commits it, taking no edit reservation: a draft another
// operation left there is overwritten and committed with the rest.
template <class T>
void replace_layer(draft::Draft<T>& layer, T value) {
  layer.edit_draft([&value](T& v) { v = std::move(value); });
  layer.apply();
}

// The archive checked and installed under the profile-list lock; then the settings taken up.
runtime::Task<Status> install_and_restore(std::vector<core::backup::ArchiveFile> files, KeptSettings kept,
                                          RestoreServices& services, const core::backup::StagingDir& staging) {
  auto lock = config::Config::acquire_profiles_lock();
  config::ConfigLockGuard guard = co_await std::move(lock);
  auto home = utils::dirs::app_home_dir();
  if (!home) co_return std::unexpected(std::move(home).error());
  auto install = runtime::spawn_blocking(
      [&] { return core::backup::install_archive_files(*home, staging, files); });
  Status installed = co_await std::move(install);
  if (!installed) co_return installed;
  auto restore = restore_backup_archive(std::move(kept), services);
  co_return co_await std::move(restore);
}

}  // namespace

runtime::Task<KeptSettings> kept_settings() {
  auto store = co_await config::Config::global();
  auto latest = store->settings()->latest();
  co_return KeptSettings{latest->webdav_url, latest->webdav_username, latest->webdav_password, latest->startup_script};
}

runtime::Task<Status> RestoreServices::sync_profile_dns() {
  co_return co_await config::dns::sync_profile_dns_settings();
}

runtime::Task<std::shared_ptr<void>> CoreRestoreServices::hold_core_operations() {
  // The maintenance lock first, as the service's install and repair take it.
  struct Held {
    core::manager::LockGuard maintenance;
    core::manager::ServiceOperation operation;
  };
  auto maintenance = co_await manager_.lock_maintenance();
  auto wait = core::manager::wait_for_service_operation(manager_.run_state());
  auto operation = co_await std::move(wait);
  co_return std::make_shared<Held>(Held{std::move(maintenance), std::move(operation)});
}

runtime::Task<Status> CoreRestoreServices::apply_system_proxy() { co_return co_await effects_.proxy_control_apply(); }

runtime::Task<Status> CoreRestoreServices::refresh_proxy_guard() { co_return co_await effects_.refresh_proxy_guard(); }

runtime::Task<Status> CoreRestoreServices::patch_zelto(config::IZelto patch) {
  co_return co_await feat::patch_zelto(std::move(patch), true, manager_, effects_);
}

runtime::Task<Status> restore_backup_archive(KeptSettings kept, RestoreServices& services) {
  auto path = utils::dirs::zelto_path();
  if (!path) co_return std::unexpected(std::move(path).error());
  auto read = config::yaml_file::read_yaml<config::IZelto>(*path);
  auto restored = co_await std::move(read);
  if (!restored) co_return std::unexpected(std::move(restored).error());
  config::IZelto settings = std::move(*restored);
  settings.webdav_url = std::move(kept.webdav_url);
  settings.webdav_username = std::move(kept.webdav_username);
  settings.webdav_password = std::move(kept.webdav_password);
  settings.startup_script = std::move(kept.startup_script);
  auto save = settings.save_file();
  if (Status saved = co_await std::move(save); !saved) co_return saved;

  auto load_base = config::IClashTemp::load();
  config::IClashTemp base = co_await std::move(load_base);
  auto store = co_await config::Config::global();
  replace_layer(*store->base(), std::move(base));
  auto load_profiles = config::IProfiles::load();
  config::IProfiles profiles = co_await std::move(load_profiles);
  replace_layer(*store->profiles(), std::move(profiles));

  {
    auto lock = config::Config::acquire_update_lock();
    config::ConfigLockGuard update = co_await std::move(lock);
    replace_layer(*store->settings(), settings);
    if (settings.enable_system_proxy != true) {
      Status off;
      {
        auto hold = services.hold_core_operations();
        std::shared_ptr<void> operations = co_await std::move(hold);
        auto apply = services.apply_system_proxy();
        off = co_await std::move(apply);
        if (off) {
          auto guard = services.refresh_proxy_guard();
          off = co_await std::move(guard);
        }
      }
      if (!off) {
        LOG_ERROR(LogType::Backup, "Failed to turn the system proxy off: {}", off.error().full());
        if (utils::has_partial_write(off.error())) co_return off;
      }
    }
  }

  auto patch = services.patch_zelto(settings);
  if (Status patched = co_await std::move(patch); !patched) {
    LOG_ERROR(LogType::Backup, "Failed to apply restored zelto config: {}", patched.error().full());
    if (utils::has_partial_write(patched.error())) co_return patched;
  }
  auto dns = services.sync_profile_dns();
  if (Status synced = co_await std::move(dns); !synced) LOG_FAILURE(LogType::Config, synced.error());
  co_return Status{};
}

runtime::Task<Status> restore_local_backup(std::string file_name, RestoreServices& services) {
  if (auto valid = validate_backup_file_name(file_name); !valid) co_return valid;
  auto dir = utils::dirs::local_backup_dir();
  if (!dir) co_return std::unexpected(std::move(dir).error());
  fs::path archive = *dir / file_name;
  std::error_code ec;
  if (fs::symlink_status(archive, ec).type() == fs::file_type::not_found)
    co_return fail("Backup file not found: " + file_name);
  auto read_kept = kept_settings();
  KeptSettings kept = co_await std::move(read_kept);
  auto read = runtime::spawn_blocking([archive] { return core::backup::read_backup_archive(archive); });
  auto files = co_await std::move(read);
  if (!files) co_return std::unexpected(std::move(files).error());
  auto home = utils::dirs::app_home_dir();
  if (!home) co_return std::unexpected(std::move(home).error());
  auto staging = core::backup::StagingDir::create(*home);
  if (!staging) co_return std::unexpected(std::move(staging).error());
  auto run = install_and_restore(std::move(*files), std::move(kept), services, *staging);
  co_return co_await std::move(run);
}

runtime::Task<Status> restore_webdav_backup(std::string file_name, core::backup::WebDavClient& client,
                                            RestoreServices& services) {
  if (auto valid = validate_backup_file_name(file_name); !valid) co_return valid;
  auto read_kept = kept_settings();
  KeptSettings kept = co_await std::move(read_kept);
  auto home = utils::dirs::app_home_dir();
  if (!home) co_return fail("Failed to get app home dir: " + home.error().message());
  auto staging = core::backup::StagingDir::create(*home);
  if (!staging) co_return std::unexpected(std::move(staging).error());
  auto local = staging->unique_file("download");
  if (!local) co_return std::unexpected(std::move(local).error());
  auto download = client.download(file_name, *local);
  if (Status fetched = co_await std::move(download); !fetched) {
    LOG_ERROR(LogType::Backup, "Failed to download WebDAV backup file {}: {}", file_name, fetched.error().full());
    co_return fetched;
  }
  auto read = runtime::spawn_blocking([path = *local] { return core::backup::read_backup_archive(path); });
  auto files = co_await std::move(read);
  if (!files) co_return std::unexpected(std::move(files).error());
  auto run = install_and_restore(std::move(*files), std::move(kept), services, *staging);
  co_return co_await std::move(run);
}

}  // namespace tolvane::feat::backup
