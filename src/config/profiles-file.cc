// "profiles.yaml": loading with the start-up clean-up, saving, and keeping an unreadable file aside.
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "libs/base/clock.h"
#include "libs/logging/log.h"
#include "src/config/profiles.h"
#include "src/utils/dirs.h"
#include "src/utils/help-yaml.h"

namespace tolvane::config {

namespace fs = std::filesystem;

namespace {

// Files that held something at load but could not be read. The list then starts empty and its next
// save would replace the file; the file is copied aside first so that a single bad value or a
// passing read error does not cost the user every profile.
std::mutex g_unreadable_mu;
std::set<fs::path> g_unreadable;

void note_unreadable(const fs::path& path) {
  std::error_code ec;
  // A missing file (the first start) holds nothing to keep; one whose state cannot be told may.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return;
  std::lock_guard lock(g_unreadable_mu);
  g_unreadable.insert(path);
}

bool is_unreadable(const fs::path& path) {
  std::lock_guard lock(g_unreadable_mu);
  return g_unreadable.contains(path);
}

void forget_unreadable(const fs::path& path) {
  std::lock_guard lock(g_unreadable_mu);
  g_unreadable.erase(path);
}

// Copies the file to PATH.bad-STAMP (UTC); answers the copy's path, or nullopt when the file is gone.
Result<std::optional<fs::path>> copy_aside(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::optional<fs::path>();
  const auto now = std::chrono::system_clock::to_time_t(clock().system_now());
  const std::string stamp = fmt::format("{:%Y%m%d-%H%M%S}", fmt::gmtime(now));
  for (int n = 0; n < 1000; ++n) {
    fs::path aside = path;
    aside += ".bad-" + stamp + (n == 0 ? "" : fmt::format("-{}", n));
    ec.clear();
    if (fs::copy_file(path, aside, fs::copy_options::none, ec)) return std::optional<fs::path>(aside);
    if (ec != std::errc::file_exists) break;
  }
  return std::unexpected(Error(ec.message()).context(
      fmt::format("failed to keep the unreadable file \"{}\" aside", path.string())));
}

auto copy_aside_job(fs::path path) {
  return [path = std::move(path)]() { return copy_aside(path); };
}

auto save_step() {
  return [](IProfiles copy) -> runtime::Task<Result<IProfiles>> {
    Status saved = co_await copy.save_file();
    if (!saved) co_return std::unexpected(std::move(saved).error());
    co_return copy;
  };
}

}  // namespace

runtime::Task<IProfiles> IProfiles::load() {
  auto path = utils::dirs::profiles_path();
  if (!path) {
    LOG_ERROR(LogType::Config, "failed to get profiles path: {}", path.error().full());
    co_return IProfiles{};
  }
  co_return co_await load(std::move(*path));
}

runtime::Task<IProfiles> IProfiles::load(fs::path path) {
  auto read = co_await utils::help::read_yaml<IProfiles>(path);
  if (!read) {
    LOG_ERROR(LogType::Config, "failed to read profiles.yaml: {}", read.error().full());
    note_unreadable(path);
    co_return IProfiles{};
  }
  IProfiles list = std::move(*read);
  if (list.clean_loaded()) {
    Status saved = co_await list.save_file(path);
    if (!saved) LOG_ERROR(LogType::Config, "无法保存已清理的 profiles.yaml: {}", saved.error().full());
  }
  co_return list;
}

runtime::Task<Status> IProfiles::save_file() const {
  auto path = utils::dirs::profiles_path();
  if (!path) co_return std::unexpected(std::move(path).error());
  co_return co_await save_file(std::move(*path));
}

runtime::Task<Status> IProfiles::save_file(fs::path path) const {
  if (is_unreadable(path)) {
    auto kept = co_await runtime::spawn_blocking(copy_aside_job(path));
    // Without the copy the save would destroy the only remaining version: refuse it.
    if (!kept) co_return std::unexpected(std::move(kept).error());
    if (*kept)
      LOG_WARN(LogType::Config, "profiles.yaml could not be read at start; its content is kept in {}",
               (*kept)->string());
    forget_unreadable(path);
  }
  co_return co_await utils::help::save_yaml(std::move(path), *this, std::string(kProfilesHeader));
}

runtime::Task<Result<yaml::Mapping>> IProfiles::current_mapping(fs::path profiles_dir) const {
  if (!current || !items) co_return yaml::Mapping{};
  const PrfItem* found = nullptr;
  for (const PrfItem& item : *items) {
    if (item.uid && *item.uid == *current) {
      found = &item;
      break;
    }
  }
  if (!found) co_return fail(fmt::format("failed to find the current profile \"uid:{}\"", *current));
  if (!found->file) co_return fail("failed to get the file field");
  auto path = profile_file_path(profiles_dir, *found->file);
  if (!path) co_return std::unexpected(std::move(path).error());
  co_return co_await utils::help::read_mapping(std::move(*path));
}

runtime::Task<Result<yaml::Mapping>> IProfiles::current_mapping() const {
  if (!current || !items) co_return yaml::Mapping{};
  auto dir = utils::dirs::app_profiles_dir();
  if (!dir) co_return std::unexpected(std::move(dir).error());
  co_return co_await current_mapping(std::move(*dir));
}

runtime::Task<Status> commit_and_save_profiles(std::shared_ptr<draft::Draft<IProfiles>> layer) {
  co_return co_await layer->edit_committed_async(save_step());
}

}  // namespace tolvane::config
