/*
 * Turns a backup archive into the home's configuration and then into the state of the running
 * program. The local and WebDAV entry points differ in where the archive comes from and when the
 * staging folder is made; both then hand the checked files, the kept settings and that folder to
 * one shared install. The files stay in memory between check and install, and only the settings
 * entry is rewritten on the way. Errors up to and including the install end the restore;
 * afterwards only a partial write does, and other failures are logged.
 */
#include "src/feat/backup/restore.h"

#include <algorithm>

#include <fmt/format.h>

#include "libs/base/utf8.h"
#include "libs/files/read-file.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/config/clash-temp.h"
#include "src/config/config.h"
#include "src/config/dns-sync.h"
#include "src/config/encrypt.h"
#include "src/config/keep-aside.h"
#include "src/config/profiles.h"
#include "src/config/yaml-file.h"
#include "src/core/backup/backup-archive.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/service-actions.h"
#include "src/feat/backup/backup-files.h"
#include "src/feat/executor.h"
#include "src/feat/patch.h"
#include "src/utils/dirs.h"
#include "src/utils/sysproxy-error.h"
#include "libs/yaml/yaml.h"

namespace tolvane::feat::backup {

namespace fs = std::filesystem;

namespace {

// As `IZelto::save_file` writes it.
constexpr std::string_view kSettingsHeader = "# Clash Zelto Config";

// Replaces a layer's value whole and commits it, taking no edit reservation: a draft another
// operation left there is overwritten and committed with the rest.
template <class T>
void replace_layer(draft::Draft<T>& layer, T value) {
  layer.edit_draft([&value](T& v) { v = std::move(value); });
  layer.apply();
}

// Each file read as the program will read it once it is in the home: the settings, the profile
// list, the base configuration and the DNS override as their records or mappings, the item files
// as text within the file limit. A file the program would refuse stops the restore here, before
// the home changes.
Status check_archive_contents(const std::vector<core::backup::ArchiveFile>& files) {
  // Parsing alone is not enough: a list or a bare scalar is valid YAML but no configuration. The
  // parsed tree is dropped, for only the verdict is needed.
  auto mapping = [](std::string_view text) -> Status {
    auto value = yaml::parse(text);
    if (!value) return fail(value.error().text());
    if (!value->is_mapping()) return fail("the document is not a mapping");
    return {};
  };
  // The empty tag argument lets a call choose T by deduction, since a generic lambda's type
  // parameter cannot be named at a plain call.
  auto record = []<class T>(std::string_view text, std::type_identity<T>) -> Status {
    auto read = config::yaml_file::parse_yaml_record<T>(text);
    if (!read) return std::unexpected(std::move(read).error());
    return {};
  };
  for (const auto& f : files) {
    Status read;
    // Size and encoding are tested first, so the parsers see only bounded, valid text. A file of
    // exactly max_bytes passes. A name matched by no later branch, such as "profiles/rA.yaml",
    // needs to pass these two tests alone.
    if (f.bytes.size() > files::kConfigFileRule.max_bytes) read = fail("the file is too large");
    else if (!valid_utf8(f.bytes)) read = fail("stream did not contain valid UTF-8");
    else if (f.name == "zelto.yaml")
      read = config::encrypt::with_encryption_scope(
          [&] { return record(f.bytes, std::type_identity<config::IZelto>{}); });
    else if (f.name == "profiles.yaml")
      read = record(f.bytes, std::type_identity<config::IProfiles>{});
    else if (f.name == "config.yaml" || f.name == "dns_config.yaml")
      read = mapping(f.bytes);
    if (!read)
      return std::unexpected(std::move(read).error().context(fmt::format("the backup's {} cannot be read", f.name)));
  }
  return {};
}

// The values a restore never takes from a backup.
void keep_settings(config::IZelto& settings, KeptSettings kept) {
  // Each value is overwritten even when the kept one is absent: a backup with a start-up script,
  // restored over settings without one, ends with none.
  settings.webdav_url = std::move(kept.webdav_url);
  settings.webdav_username = std::move(kept.webdav_username);
  settings.webdav_password = std::move(kept.webdav_password);
  settings.startup_script = std::move(kept.startup_script);
}

// Blocking jobs own what they use; they are built outside the coroutines (g++ 12 destroys the
// init-captures of a lambda written inside a coroutine body twice).
auto read_archive_job(fs::path archive) {
  return [archive = std::move(archive)] { return read_restore_archive(archive); };
}
// The files, the settings and the staging folder travel with the job; the outcome comes back.
struct Installation {
  std::vector<core::backup::ArchiveFile> files;
  std::optional<std::string> home_settings;
  KeptSettings kept;
  fs::path settings_path;
  core::backup::StagingDir staging;
  // Both outcomes start as failures, so a step that never ran cannot be taken for a success.
  Result<config::IZelto> settings = fail("not read");
  Result<core::backup::InstalledFiles> installed = fail("not installed");
};
auto install_job(fs::path home, std::shared_ptr<Installation> job) {
  return [home = std::move(home), job = std::move(job)]() {
    // This must come before the install because it rewrites the settings entry inside `files`; in
    // the other order the backup's own start-up script would reach the home.
    job->settings = put_kept_settings(job->files, job->home_settings, job->kept, job->settings_path);
    if (job->settings) job->installed = core::backup::install_archive_files(home, job->staging, job->files);
    job->files.clear();
    // The old copies go here, before the restore goes on: the job's own reference to them may end
    // on the pool only after the restore has answered.
    { auto done = std::move(job->staging); }
  };
}

// Tests for the same exact name as the search in `put_kept_settings`, so the home's text is
// supplied whenever that search finds nothing.
bool holds_settings(const std::vector<core::backup::ArchiveFile>& files) {
  return std::any_of(files.begin(), files.end(), [](const auto& f) { return f.name == "zelto.yaml"; });
}

// Under the profile-list lock the settings get the kept values, then the archive is installed, the
// last step that changes the home; then the running program takes the restored settings up.
runtime::Task<Status> install_and_restore(std::vector<core::backup::ArchiveFile> files, KeptSettings kept,
                                          RestoreServices& services, core::backup::StagingDir staging) {
  auto lock = config::Config::acquire_profiles_lock();
  // The guard lives to the end of the coroutine, so the profile-list lock also covers
  // `take_up_restored_settings`. Locks are therefore nested as profile list, configuration update,
  // core maintenance, service operation; code that takes several of them in another order could
  // deadlock with a restore.
  config::ConfigLockGuard guard = co_await std::move(lock);
  auto home = utils::dirs::app_home_dir();
  if (!home) co_return std::unexpected(std::move(home).error());
  auto path = utils::dirs::zelto_path();
  if (!path) co_return std::unexpected(std::move(path).error());
  // An archive without settings restores the others over the settings in force.
  std::optional<std::string> home_settings;
  if (!holds_settings(files)) {
    auto read = config::yaml_file::read_yaml_text(*path);
    auto text = co_await std::move(read);
    if (!text) co_return std::unexpected(std::move(text).error());
    home_settings = std::move(*text);
  }
  // A settings file the store could not read at start is copied aside before the install replaces it.
  auto keep = config::keep_aside_before_save(*path);
  if (Status kept_aside = co_await std::move(keep); !kept_aside) co_return kept_aside;
  auto job = std::make_shared<Installation>(
      Installation{std::move(files), std::move(home_settings), std::move(kept), *path, std::move(staging)});
  auto install = runtime::spawn_blocking(install_job(*home, job));
  Status ran = co_await std::move(install);
  if (!ran) co_return ran;
  // The settings are looked at first: when they failed, the install was skipped and `installed`
  // still says "not installed", which would hide the real reason.
  if (!job->settings) co_return std::unexpected(job->settings.error());
  if (!job->installed) co_return std::unexpected(job->installed.error());
  auto restore = take_up_restored_settings(std::move(*job->settings), services);
  co_return co_await std::move(restore);
}

}  // namespace

Result<std::vector<core::backup::ArchiveFile>> read_restore_archive(const fs::path& archive) {
  auto files = core::backup::read_backup_archive(archive);
  if (!files) return files;
  TVN_TRY(check_archive_contents(*files));
  return files;
}

Result<config::IZelto> put_kept_settings(std::vector<core::backup::ArchiveFile>& files,
                                         const std::optional<std::string>& home_settings, const KeptSettings& kept,
                                         const fs::path& settings_path) {
  auto entry = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.name == "zelto.yaml"; });
  if (entry == files.end() && !home_settings) return fail(fmt::format("file not found \"{}\"", settings_path.string()));
  // The archive's entry wins over the home's text. The view points into one of the two strings, so
  // it must not be used once `entry->bytes` is replaced below.
  const std::string_view text = entry != files.end() ? std::string_view(entry->bytes) : std::string_view(*home_settings);
  auto read = config::encrypt::with_encryption_scope(
      [&] { return config::yaml_file::parse_yaml_record<config::IZelto>(text); });
  if (!read)
    return std::unexpected(std::move(read).error().context(fmt::format("failed to parse YAML file {}", settings_path.string())));
  config::IZelto settings = std::move(*read);
  keep_settings(settings, kept);
  // Parsing and serialising both run in the encryption scope because the WebDAV fields are
  // enciphered in the file.
  auto yaml = config::encrypt::with_encryption_scope([&] { return settings.serialize_yaml(); });
  if (!yaml) return std::unexpected(std::move(yaml).error());
  std::string bytes = config::yaml_file::with_header(*yaml, kSettingsHeader);
  if (entry != files.end()) entry->bytes = std::move(bytes);
  else files.push_back(core::backup::ArchiveFile{"zelto.yaml", std::move(bytes)});
  return settings;
}

runtime::Task<KeptSettings> kept_settings() {
  auto store = co_await config::Config::global();
  auto latest = store->settings()->latest();
  // The strings are copied out, so replacing the settings layer later in the restore does not
  // touch them.
  co_return KeptSettings{latest->webdav_url, latest->webdav_username, latest->webdav_password, latest->startup_script};
}

runtime::Task<Status> RestoreServices::sync_profile_dns() {
  co_return co_await config::dns::sync_profile_dns_settings();
}

runtime::Task<std::shared_ptr<void>> CoreRestoreServices::hold_core_operations() {
  // The maintenance lock first, as the service's install and repair take it.
  struct Held {
    // Members are destroyed in reverse order, so the service operation is given up before the
    // maintenance lock.
    core::manager::LockGuard maintenance;
    core::manager::ServiceOperation operation;
  };
  auto maintenance = co_await manager_.lock_maintenance();
  auto wait = core::manager::wait_for_service_operation(manager_.run_state());
  auto operation = co_await std::move(wait);
  // The pointer to void still remembers how to destroy a `Held`, so dropping its last copy
  // releases both.
  co_return std::make_shared<Held>(Held{std::move(maintenance), std::move(operation)});
}

runtime::Task<Status> CoreRestoreServices::apply_system_proxy() { co_return co_await effects_.proxy_control_apply(); }

runtime::Task<Status> CoreRestoreServices::refresh_proxy_guard() { co_return co_await effects_.refresh_proxy_guard(); }

runtime::Task<Status> CoreRestoreServices::patch_zelto(config::IZelto patch) {
  co_return co_await feat::patch_zelto(std::move(patch), true, manager_, effects_);
}

// Does on the file in the home what `put_kept_settings` does on the archive's bytes in memory. The
// settings come back only if the save succeeded.
runtime::Task<Result<config::IZelto>> save_restored_settings(KeptSettings kept) {
  auto path = utils::dirs::zelto_path();
  if (!path) co_return std::unexpected(std::move(path).error());
  auto read = config::yaml_file::read_yaml<config::IZelto>(*path);
  auto restored = co_await std::move(read);
  if (!restored) co_return std::unexpected(std::move(restored).error());
  config::IZelto settings = std::move(*restored);
  keep_settings(settings, std::move(kept));
  auto save = settings.save_file();
  if (Status saved = co_await std::move(save); !saved) co_return std::unexpected(std::move(saved).error());
  co_return settings;
}

runtime::Task<Status> take_up_restored_settings(config::IZelto settings, RestoreServices& services) {
  auto load_base = config::IClashTemp::load();
  config::IClashTemp base = co_await std::move(load_base);
  auto store = co_await config::Config::global();
  replace_layer(*store->base(), std::move(base));
  auto load_profiles = config::IProfiles::load();
  config::IProfiles profiles = co_await std::move(load_profiles);
  replace_layer(*store->profiles(), std::move(profiles));

  {
    // The lock must end with this block: the DNS reconciliation below waits for the same lock and
    // would never get it if it were still held here.
    auto lock = config::Config::acquire_update_lock();
    config::ConfigLockGuard update = co_await std::move(lock);
    // Committed before the proxy calls, which follow the committed settings. A copy goes in, as
    // the record is needed again for the patch.
    replace_layer(*store->settings(), settings);
    // An absent value counts as off, just like false.
    if (settings.enable_system_proxy != true) {
      Status off;
      {
        auto hold = services.hold_core_operations();
        // The hold must stay in a named variable through both proxy calls. It ends with the inner
        // block, before a failure is logged and before the patch runs.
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
        // The new files are already installed, so an ordinary failure is logged and the restore
        // goes on; a partial write is passed to the caller instead.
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
  // The name is checked before it is joined to the folder, because an absolute right-hand path
  // would replace the folder altogether.
  if (auto valid = validate_backup_file_name(file_name); !valid) co_return valid;
  auto dir = utils::dirs::local_backup_dir();
  if (!dir) co_return std::unexpected(std::move(dir).error());
  fs::path archive = *dir / file_name;
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling link is not reported as missing
  // here. Other lookup errors also go on to the archive reader.
  if (fs::symlink_status(archive, ec).type() == fs::file_type::not_found)
    co_return fail("Backup file not found: " + file_name);
  auto read_kept = kept_settings();
  KeptSettings kept = co_await std::move(read_kept);
  auto read = runtime::spawn_blocking(read_archive_job(archive));
  auto files = co_await std::move(read);
  if (!files) co_return std::unexpected(std::move(files).error());
  auto home = utils::dirs::app_home_dir();
  if (!home) co_return std::unexpected(std::move(home).error());
  // Created only once the archive has passed, so a refused local backup does not even add a
  // staging folder to the home.
  auto staging = core::backup::StagingDir::create(*home);
  if (!staging) co_return std::unexpected(std::move(staging).error());
  auto run = install_and_restore(std::move(*files), std::move(kept), services, std::move(*staging));
  co_return co_await std::move(run);
}

runtime::Task<Status> restore_webdav_backup(std::string file_name, core::backup::WebDavClient& client,
                                            RestoreServices& services) {
  if (auto valid = validate_backup_file_name(file_name); !valid) co_return valid;
  auto read_kept = kept_settings();
  KeptSettings kept = co_await std::move(read_kept);
  auto home = utils::dirs::app_home_dir();
  if (!home) co_return fail("Failed to get app home dir: " + home.error().message());
  // Needed before the archive is read, unlike in the local restore, because the download is
  // written into it. It must outlive the read job, and is then moved on to the install.
  auto staging = core::backup::StagingDir::create(*home);
  if (!staging) co_return std::unexpected(std::move(staging).error());
  auto local = staging->unique_file("download");
  if (!local) co_return std::unexpected(std::move(local).error());
  auto download = client.download(file_name, *local);
  if (Status fetched = co_await std::move(download); !fetched) {
    LOG_ERROR(LogType::Backup, "Failed to download WebDAV backup file {}: {}", file_name, fetched.error().full());
    co_return fetched;
  }
  auto read = runtime::spawn_blocking(read_archive_job(*local));
  auto files = co_await std::move(read);
  if (!files) co_return std::unexpected(std::move(files).error());
  auto run = install_and_restore(std::move(*files), std::move(kept), services, std::move(*staging));
  co_return co_await std::move(run);
}

}  // namespace tolvane::feat::backup
