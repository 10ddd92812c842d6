// "profiles.yaml": loading with the start-up clean-up, saving, and keeping an unreadable file aside.
#include <fmt/format.h>

#include "libs/logging/log.h"
#include "src/config/keep-aside.h"
#include "src/config/profiles.h"
#include "src/utils/dirs.h"
#include "src/config/yaml-file.h"

namespace tolvane::config {

namespace fs = std::filesystem;

namespace {

// The step takes its list by value, so the copy lives in the coroutine's frame while the save is
// awaited, and the lambda captures nothing that could go away. The list is handed back only after
// a successful save; a failed one yields the error instead.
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
  auto read = co_await yaml_file::read_yaml<IProfiles>(path);
  if (!read) {
    LOG_ERROR(LogType::Config, "failed to read profiles.yaml: {}", read.error().full());
    // The list starts empty and its next save would replace the file: that save copies it aside
    // first, so a single bad value or a passing read error does not cost the user every profile.
    if (!hold_saves_until_kept_aside(path)) co_await keep_aside_at_load(path);
    // This list skips clean_loaded, so `items` stays absent rather than becoming an empty list.
    co_return IProfiles{};
  }
  IProfiles list = std::move(*read);
  // The clean-up can change the list and still answer false: new uids and auto-update flags then
  // stay in memory until some later save writes them.
  if (list.clean_loaded()) {
    Status saved = co_await list.save_file(path);
    // A failed save is only logged; the caller still gets the cleaned list.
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
  // This has to come before the write, which replaces the file. If it fails, nothing is written
  // and the file on disk stays.
  Status kept = co_await keep_aside_before_save(path);
  if (!kept) co_return kept;
  co_return co_await yaml_file::save_yaml(std::move(path), *this, std::string(kProfilesHeader));
}

runtime::Task<Result<yaml::Mapping>> IProfiles::current_mapping(fs::path profiles_dir) const {
  if (!current || !items) co_return yaml::Mapping{};
  const PrfItem* found = nullptr;
  // The first item with the uid wins, as in get_item, but a miss has its own error text here.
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
  co_return co_await yaml_file::read_mapping(std::move(*path));
}

runtime::Task<Result<yaml::Mapping>> IProfiles::current_mapping() const {
  // Checked before the folder lookup too, so a list without a current profile gives an empty
  // mapping even when that lookup would fail.
  if (!current || !items) co_return yaml::Mapping{};
  auto dir = utils::dirs::app_profiles_dir();
  if (!dir) co_return std::unexpected(std::move(dir).error());
  co_return co_await current_mapping(std::move(*dir));
}

// The step returns the list it was given, so the edit brings no change of its own. The shared
// pointer sits in this coroutine's frame and keeps the layer alive until the edit ends.
runtime::Task<Status> commit_and_save_profiles(std::shared_ptr<draft::Draft<IProfiles>> layer) {
  co_return co_await layer->edit_committed_async(save_step());
}

}  // namespace tolvane::config
