/*
 * Repairs the stored profile list before a configuration is generated from it, and sets the locale
 * of the texts. The interval raise and the item additions both take the profile-list lock, change
 * the list through the shared draft layer and save it. The raise works on a copy inside a step
 * function, which reports through a shared optional how far it got, so the caller can tell a
 * refusal before the save from one after it. The language part reads the settings and the system,
 * not the profiles.
 */
#include "src/main/startup/profile-migration.h"

#include <filesystem>
#include <memory>
#include <utility>

#include "libs/i18n/system-locale.h"
#include "libs/i18n/translate.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/config/profiles-write-back.h"
#include "src/config/remote-import.h"
#include "src/utils/dirs.h"
#include "src/utils/help-atomic.h"

namespace tolvane::main::startup {

namespace fs = std::filesystem;
using config::Config;
using config::IProfiles;
using config::PrfItem;

namespace {

// The `error_code` overload reports trouble instead of throwing. A missing file leaves `ec` clear
// and gives false, while a path that cannot be examined is a failure, so an unreadable home is not
// taken for one without a marker.
Result<bool> marker_exists(const fs::path& marker) {
  std::error_code ec;
  bool present = fs::exists(marker, ec);
  if (ec) return fail(Error(ec.message()).context("failed to check " + marker.string()));
  return present;
}

runtime::Task<Status> save_with_file(IProfiles list) { co_return co_await list.save_file(); }

// The raise on a copy of the committed list: the number of raised entries, after the list with them
// was saved. `saved` holds that number once the save is done, so a failure after it is the commit's.
auto raise_step(SaveProfiles save, std::shared_ptr<std::optional<std::size_t>> saved) {
  // The captures live in the closure, not in the coroutine's frame, so the closure has to outlive
  // the task it returns: `saved` is still read after the save was awaited.
  return [save = std::move(save), saved](IProfiles list) -> runtime::Task<Result<std::pair<IProfiles, std::size_t>>> {
    // Failing here keeps the caller from writing the marker, so the next start tries again. A
    // loaded list with no entries passes and counts as done.
    if (!list.items) co_return fail(std::string(kProfilesNotLoaded));
    std::size_t raised = 0;
    for (auto& item : *list.items) {
      if (!item.option || !item.option->update_interval) continue;
      auto& minutes = *item.option->update_interval;
      // Of the intervals 0, 60, 1440 and 2880 only 60 changes, and only that entry is counted.
      if (minutes == 0 || minutes >= kMinUpdateIntervalMinutes) continue;
      minutes = kMinUpdateIntervalMinutes;
      ++raised;
    }
    if (raised > 0) {
      // The save gets a copy, because the list itself is still to be returned for the commit.
      Status written = co_await save(list);
      if (!written) co_return std::unexpected(std::move(written).error());
    }
    *saved = raised;
    co_return std::pair(std::move(list), raised);
  };
}

// The item with `uid` appended and the list saved, both under the profile-list lock.
runtime::Task<Status> append_and_save(std::shared_ptr<draft::Draft<IProfiles>> layer, PrfItem item) {
  // Held until the coroutine ends, so it covers the append as well as the commit and save.
  auto lock = co_await Config::acquire_profiles_lock();
  if (Status appended = co_await config::append_profile_item(layer, std::move(item)); !appended) co_return appended;
  co_return co_await config::commit_and_save_profiles(layer);
}

}  // namespace

runtime::Task<Status> migrate_update_intervals(SaveProfiles save) {
  if (!save) save = save_with_file;
  auto home = utils::dirs::app_home_dir();
  if (!home) co_return std::unexpected(std::move(home).error());
  const fs::path marker = *home / kIntervalMarker;
  auto check = runtime::spawn_blocking([marker] { return marker_exists(marker); });
  auto present = co_await std::move(check);
  if (!present) co_return std::unexpected(std::move(present).error());
  if (*present) co_return Status{};

  auto lock = co_await Config::acquire_profiles_lock();
  auto layer = co_await Config::profiles_layer();
  auto saved = std::make_shared<std::optional<std::size_t>>();
  auto edit = layer->edit_committed_async(raise_step(std::move(save), saved));
  Result<std::size_t> raised = co_await std::move(edit);
  if (!raised) {
    // Refused after the raised list was saved: the file gets the committed list back before the
    // refusal is answered, still under the lock.
    if (saved->value_or(0) > 0) {
      // An unset count (failed before or in the save) and a count of 0 (nothing written) both skip
      // this. The lock moves into the call, so this function no longer owns it afterwards.
      Status restored = co_await config::restore_committed_profiles_file(layer, std::move(lock));
      if (!restored) LOG_ERROR(LogType::Setup, "{}", restored.error().full());
    }
    co_return std::unexpected(std::move(raised).error());
  }
  if (*raised > 0)
    LOG_INFO(LogType::Setup, "已将 {} 个订阅的自动更新间隔提升到 {} 分钟", *raised, kMinUpdateIntervalMinutes);
  // Reached with nothing raised too, so later starts skip the list. If this write fails, the next
  // start repeats the raise and finds the entries already at 1440.
  co_return co_await utils::help::write_atomic(marker, std::string());
}

runtime::Task<Status> ensure_global_chain_items() {
  auto layer = co_await Config::profiles_layer();
  if (!layer->latest()->items) {
    LOG_WARN(LogType::Config, "Profile items 无法加载，跳过默认项初始化以保留现有配置文件");
    co_return Status{};
  }
  if (!layer->latest()->find_item("Merge")) {
    auto added = append_and_save(layer, config::prf_from_merge(std::string("Merge")));
    if (Status done = co_await std::move(added); !done) co_return done;
  }
  // The latest list is read anew here, after a possible "Merge" addition. A failed "Merge" has
  // already returned, so "Script" is not tried then.
  if (!layer->latest()->find_item("Script")) {
    auto added = append_and_save(layer, config::prf_from_script(std::string("Script")));
    if (Status done = co_await std::move(added); !done) co_return done;
  }
  co_return Status{};
}

std::string_view startup_locale(const std::optional<std::string>& language, const std::optional<std::string>& system) {
  // A language that is set but not supported is treated like an unset or empty one: the system's
  // is tried next, before the fallback.
  if (language && !language->empty())
    if (auto code = i18n::match_supported_language(*language)) return *code;
  if (system)
    if (auto code = i18n::match_supported_language(*system)) return *code;
  return i18n::kFallbackLocale;
}

runtime::Task<void> apply_startup_language() {
  auto settings = (co_await Config::global())->settings()->latest();
  i18n::set_locale(startup_locale(settings->language, i18n::system_locale()));
}

}  // namespace tolvane::main::startup
