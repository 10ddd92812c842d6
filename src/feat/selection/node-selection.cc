// Recording and forgetting a choice, and one selection in the core.
#include <algorithm>
#include <optional>
#include <utility>

#include "core-controller/client/mihomo.h"
#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "src/config/config.h"
#include "src/config/profiles-write-back.h"
#include "src/notify/handle.h"
#include "src/feat/selection/selected-nodes.h"

namespace tolvane::feat::selection {

using config::IProfiles;
using config::PrfItem;
using config::PrfSelected;
using notify::RefreshKind;

namespace {

using StepResult = Result<std::pair<IProfiles, bool>>;

// The current profile: the first item whose uid equals the list's `current`.
PrfItem* current_item(IProfiles& list) {
  // The returned pointer points into `list`, so callers must be done with it before they move the
  // list on.
  if (!list.current || !list.items) return nullptr;
  for (auto& item : *list.items)
    if (item.uid == list.current) return &item;
  return nullptr;
}

// Sets the group's node in the current profile and saves. With {G, A} stored, choosing B gives {G,
// B}; choosing B again changes nothing and writes no file. An unknown group gets a new record at
// the end.
runtime::Task<StepResult> record_step(IProfiles list, std::string group, std::string node) {
  PrfItem* item = current_item(list);
  // Without a current profile there is nowhere to record the choice; that counts as no change, not
  // as a failure.
  if (!item) co_return std::pair(std::move(list), false);
  auto selected = item->selected.value_or(std::vector<PrfSelected>{});
  auto it = std::find_if(selected.begin(), selected.end(), [&](const PrfSelected& s) { return s.name == group; });
  if (it != selected.end() && it->now == node) co_return std::pair(std::move(list), false);
  if (it != selected.end()) it->now = node;
  else selected.push_back({group, node});
  item->selected = std::move(selected);
  Status saved = co_await list.save_file();
  if (!saved) co_return std::unexpected(std::move(saved).error());
  co_return std::pair(std::move(list), true);
}

// Removes the group's records from the current profile. A group without a record leaves the list
// unchanged and the file unwritten.
runtime::Task<StepResult> forget_step(IProfiles list, std::string group) {
  PrfItem* item = current_item(list);
  if (!item) co_return std::pair(std::move(list), false);
  auto selected = item->selected.value_or(std::vector<PrfSelected>{});
  if (!remove_selected_record(selected, group)) co_return std::pair(std::move(list), false);
  if (selected.empty()) item->selected.reset();
  else item->selected = std::move(selected);
  Status saved = co_await list.save_file();
  if (!saved) co_return std::unexpected(std::move(saved).error());
  co_return std::pair(std::move(list), true);
}

// Runs the caller's step and notes whether it changed (and so saved) the list.
runtime::Task<StepResult> noting_change(ProfileListStep step, IProfiles list, std::shared_ptr<bool> changed) {
  // `step` is a parameter of this coroutine, so the callable stays alive until the task it
  // returned has finished.
  auto op = step(std::move(list));
  StepResult result = co_await std::move(op);
  // Shared with edit_profile_list, which reads it after a failed commit. It stays false when the
  // step itself fails, so no restore is attempted then.
  if (result && result->second) *changed = true;
  co_return result;
}

}  // namespace

// ---- services ----

std::shared_ptr<core_controller::Mihomo> SelectionServices::mihomo() {
  // Gives null without a running app; the callers check for that and report an unregistered
  // client.
  auto app = notify::Handle::try_app_handle();
  return app ? app->try_state<core_controller::Mihomo>() : nullptr;
}

runtime::Task<void> SelectionServices::update_tray_tooltip() {
  if (auto store = config::Config::try_global()) co_await store->services().update_tray_tooltip();
}

// Without a store there is no menu to update, which counts as success.
runtime::Task<Status> SelectionServices::update_tray_menu() {
  if (auto store = config::Config::try_global()) co_return co_await store->services().update_tray_menu();
  co_return Status{};
}

void SelectionServices::request_refresh(RefreshKind kind) {
  if (auto store = config::Config::try_global()) store->services().request_refresh(kind);
  else notify::Handle::request_refresh(kind);
}

// The object has to be owned by a shared pointer, since runs, retries and the write-back take one
// through shared_from_this.
std::shared_ptr<SelectedNodes> SelectedNodes::create(std::shared_ptr<SelectionServices> services) {
  return std::make_shared<SelectedNodes>(Private{}, std::move(services));
}

bool remove_selected_record(std::vector<PrfSelected>& list, std::string_view group) {
  const auto before = list.size();
  // Takes out all duplicates and leaves unnamed records alone: G, H, G becomes H for group G, and
  // the result is true.
  std::erase_if(list, [&](const PrfSelected& s) { return s.name && *s.name == group; });
  return list.size() != before;
}

// ---- one selection, a list of them ----

namespace {

// The operation's own result inside the time limit's, so that a limit that passed is told apart
// from the client's own failure.
runtime::Task<Result<Status>> nested(runtime::Task<Status> op) { co_return Result<Status>(std::in_place, co_await std::move(op)); }

}  // namespace

runtime::Task<Status> SelectedNodes::select_node_in_group(std::string group, std::string node) {
  auto client = services_->mihomo();
  if (!client) co_return fail("failed to select node [" + node + "] for group [" + group +
                              "]: the core controller client is not registered");
  auto op = nested(client->select_node_for_group(group, node));
  auto bounded = co_await runtime::timeout(kSelectLimit, std::move(op));
  // An outer error means the limit passed; the client's own error sits inside and is passed on
  // with the group and node added.
  if (!bounded) co_return fail("timed out while selecting node [" + node + "] for group [" + group + "]");
  if (!*bounded) {
    Error error = std::move(*bounded).error();
    co_return fail(std::move(error).context("failed to select node [" + node + "] for group [" + group + "]"));
  }
  co_return Status{};
}

runtime::Task<SelectOutcome> SelectedNodes::select_node_with_timeout(std::vector<ActivationPair> pairs,
                                                                     std::uint64_t generation,
                                                                     AppliedSelections& applied) {
  // Skips only pairs already applied with the same node. With G on A applied, (G, A) is dropped,
  // while (G, B) and (H, A) stay.
  std::erase_if(pairs, [&](const ActivationPair& p) {
    auto it = applied.find(p.first);
    return it != applied.end() && it->second == p.second;
  });
  SelectOutcome outcome;
  for (auto& [group, node] : pairs) {
    // Checked before each selection, so a replaced run sends nothing more; the count made so far
    // goes back with the superseded mark.
    if (!is_current(generation)) co_return SelectOutcome{true, outcome.count};
    Status selected = co_await select_node_in_group(group, node);
    if (!selected) {
      LOG_ERROR(LogType::Config, "{}", selected.error().full());
      if (!is_current(generation)) co_return SelectOutcome{true, outcome.count};
      // One failing group does not hold up the others. It is not entered in `applied`, so a later
      // pass of the same run can try it again.
      continue;
    }
    // A newer run owns the core's selections now: this one is neither entered nor counted.
    if (!is_current(generation)) co_return SelectOutcome{true, outcome.count};
    LOG_INFO(LogType::Config, "Selected node for proxy: {}, node: {}", group, node);
    applied[group] = node;
    ++outcome.count;
    if (!is_current(generation)) co_return SelectOutcome{true, outcome.count};
  }
  co_return outcome;
}

// ---- the profile list ----

runtime::Task<Status> SelectedNodes::edit_profile_list(ProfileListStep step, bool bump_generation) {
  auto layer = co_await config::Config::profiles_layer();
  auto changed = std::make_shared<bool>(false);
  auto edit = layer->edit_committed_async(
      [step = std::move(step), changed](IProfiles list) { return noting_change(step, std::move(list), changed); });
  Result<bool> committed = co_await std::move(edit);
  if (!committed) {
    // The step succeeded, so the commit was refused, after "profiles.yaml" was saved.
    if (*changed) {
      // The file on disk now holds a change the committed list lacks, so it is put back to the
      // committed state. If that fails too, it is only logged and the caller still gets the
      // commit's error.
      Status restored = co_await config::restore_committed_profiles_file(layer);
      if (!restored) LOG_ERROR(LogType::Config, "{}", restored.error().full());
    }
    co_return std::unexpected(std::move(committed).error());
  }
  // False means the step changed nothing: no refresh is sent and a running activation continues.
  if (*committed) {
    // Makes a running activation outdated, so it stops instead of putting an older remembered node
    // back over the choice just stored.
    if (bump_generation) generation_.fetch_add(1);
    services_->request_refresh(RefreshKind::Profiles);
  }
  co_return Status{};
}

runtime::Task<Status> SelectedNodes::record_profile_selected_node(std::string group, std::string node) {
  // The step hands copies of its captured strings to record_step, whose task therefore does not
  // depend on the lambda's own members.
  auto step = [group = std::move(group), node = std::move(node)](IProfiles list) {
    return record_step(std::move(list), group, node);
  };
  auto op = edit_profile_list(std::move(step), true);
  co_return co_await std::move(op);
}

runtime::Task<Status> SelectedNodes::forget_profile_selected_node(std::string group) {
  auto step = [group = std::move(group)](IProfiles list) { return forget_step(std::move(list), group); };
  auto op = edit_profile_list(std::move(step), true);
  co_return co_await std::move(op);
}

runtime::Task<void> SelectedNodes::remember_selected_node(std::string group, std::string node) {
  // A failed record is only logged, so the caller is not told that the choice will be missing from
  // the profile.
  Status recorded = co_await record_profile_selected_node(group, node);
  if (!recorded)
    LOG_WARN(LogType::Config, "切换代理成功但未能记录到配置: {} -> {}, 错误: {}", group, node, recorded.error().full());
}

}  // namespace tolvane::feat::selection
