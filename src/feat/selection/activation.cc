// Putting the current profile's remembered selections back into the running core.
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core-controller/client/mihomo.h"
#include "libs/base/clock.h"
#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "src/config/config.h"
#include "src/feat/selection/selected-nodes.h"

namespace tolvane::feat::selection {

using config::IProfiles;
using config::PrfSelected;
using notify::RefreshKind;

// What the follow-up steps of one run share. `applied` refers to the map in
// selected_nodes_activation_task, which awaits the follow-up and so outlives this context.
struct SelectedNodes::StepContext {
  std::vector<PrfSelected> remembered;  // as read at the start of the run, duplicates included
  AppliedSelections& applied;
  std::uint64_t generation;
  std::chrono::steady_clock::time_point deadline;
};

namespace {

// Wraps the read's own result as a value, so in wait_for_core_proxies an outer error means that
// the time limit passed and an inner one that the reads failed.
runtime::Task<Result<Result<core_controller::Proxies>>> nested(runtime::Task<Result<core_controller::Proxies>> op) {
  co_return Result<Result<core_controller::Proxies>>(std::in_place, co_await std::move(op));
}

// Holds a shared pointer, so the object lives as long as the reads do. The pause comes only
// between attempts: three attempts would mean two pauses. Of several failures only the last is
// returned.
runtime::Task<Result<core_controller::Proxies>> read_with_retries(std::shared_ptr<SelectedNodes> self) {
  Error last;
  for (int attempt = 1; attempt <= kProxiesReadAttempts; ++attempt) {
    auto read = co_await self->fetch_core_proxies_once();
    if (read) co_return read;
    last = std::move(read).error();
    if (attempt < kProxiesReadAttempts) co_await runtime::sleep(kProxiesReadPause);
  }
  co_return std::unexpected(std::move(last));
}

// The groups of records (duplicates included) that the core has not loaded or does not show on the
// remembered node.
std::vector<std::string> pending_groups(const std::vector<PrfSelected>& remembered,
                                        const core_controller::Proxies& snapshot) {
  std::vector<std::string> pending;
  for (const auto& record : remembered) {
    // A record without a group or a node asks for nothing, so it cannot keep the follow-up going.
    if (!record.name || !record.now) continue;
    auto it = snapshot.proxies.find(*record.name);
    if (it == snapshot.proxies.end() || it->second.now != record.now) pending.push_back(*record.name);
  }
  return pending;
}

// The write-back's step: the repaired records replace the profile's, but only while the run is
// current, the profile still current and its records still those the run started from.
runtime::Task<Result<std::pair<IProfiles, bool>>> repair_step(IProfiles list, std::shared_ptr<SelectedNodes> self,
                                                              std::uint64_t generation, std::string profile_uid,
                                                              std::vector<PrfSelected> remembered,
                                                              std::vector<PrfSelected> repaired) {
  // A false in the pair means the list is unchanged and unsaved, so edit_profile_list sends no
  // refresh for it.
  if (!self->is_current(generation) || list.current != profile_uid) co_return std::pair(std::move(list), false);
  config::PrfItem* item = nullptr;
  if (list.items)
    for (auto& candidate : *list.items)
      if (candidate.uid == profile_uid) {
        item = &candidate;
        break;
      }
  if (!item) co_return fail("failed to find the profile item \"uid:" + profile_uid + "\"");
  // An absent list compares equal to an empty one. Any other difference means the records changed
  // during the run, for instance through a new choice, and the repair would overwrite it.
  if (item->selected.value_or(std::vector<PrfSelected>{}) != remembered) co_return std::pair(std::move(list), false);
  // When no record survives the repair, the field is cleared instead of holding an empty list, as
  // forget_step does too.
  if (repaired.empty()) item->selected.reset();
  else item->selected = std::move(repaired);
  // The save must come before the true is returned: edit_profile_list takes true as a sign that
  // the file was written and may need restoring.
  Status saved = co_await list.save_file();
  if (!saved) co_return std::unexpected(std::move(saved).error());
  co_return std::pair(std::move(list), true);
}

}  // namespace

void SelectedNodes::refresh_if_current(std::uint64_t generation, RefreshKind kind) {
  if (is_current(generation)) services_->request_refresh(kind);
}

runtime::Task<Result<core_controller::Proxies>> SelectedNodes::fetch_core_proxies_once() {
  // The client is looked up on each attempt, so one registered between two retries is still found.
  auto client = services_->mihomo();
  if (!client) co_return fail("the core controller client is not registered");
  auto read = co_await client->get_proxies();
  if (!read) LOG_DEBUG(LogType::Config, "mihomo proxies are not ready yet: {}", read.error().full());
  co_return read;
}

// The limit covers all attempts and the pauses between them together, not each read. A passed
// limit gives a Timeout error; otherwise the caller gets the snapshot or the last read's own
// error.
runtime::Task<Result<core_controller::Proxies>> SelectedNodes::wait_for_core_proxies() {
  auto op = nested(read_with_retries(shared_from_this()));
  auto bounded = co_await runtime::timeout(kProxiesWaitLimit, std::move(op));
  if (!bounded) co_return fail(ErrorKind::Timeout, "timed out while waiting for mihomo proxies");
  co_return std::move(*bounded);
}

// ---- starting and running ----

service_client::StopReceiver SelectedNodes::spawn_selected_nodes_activation(bool wait) {
  LOG_DEBUG(LogType::Config, "starting activating selected nodes");
  auto [done, receiver] = service_client::make_stop_signal();
  // The lock covers both the new number and the exchange of the handle, so each run receives the
  // handle of the run started just before it.
  std::lock_guard lock(task_mu_);
  // fetch_add returns the old value: with the counter at 4, this run is number 5, and from then on
  // is_current fails for run 4.
  const std::uint64_t generation = generation_.fetch_add(1) + 1;
  // The earlier run is not cancelled. The new one takes over its handle and waits for its end,
  // while the earlier one stops at its next generation check.
  auto previous = std::exchange(task_, runtime::JoinHandle<void>());
  task_ = runtime::spawn(
      run_selected_nodes_activation(shared_from_this(), std::move(previous), std::move(done), generation, wait));
  return std::move(receiver);
}

void SelectedNodes::spawn_selected_nodes_activation_detached() {
  auto receiver = spawn_selected_nodes_activation(false);
  (void)receiver;  // the run goes on; nobody waits for it
}

runtime::Task<void> SelectedNodes::activate_selected_nodes_and_wait() {
  auto receiver = spawn_selected_nodes_activation(true);
  auto settled = receiver.settled();
  // The limit ends only the waiting. The run is held by `task_` and continues.
  Status in_time = co_await runtime::timeout(kStarterWait, std::move(settled));
  if (!in_time) LOG_WARN(LogType::Config, "starting without having put the selected nodes back yet; still trying");
}

runtime::Task<void> SelectedNodes::run_selected_nodes_activation(std::shared_ptr<SelectedNodes> self,
                                                                 runtime::JoinHandle<void> previous,
                                                                 service_client::StopSender done,
                                                                 std::uint64_t generation, bool wait) {
  // The join comes before the generation check, so even an outdated run waits for the one before
  // it. Otherwise run 3 could finish early while run 1 is still selecting nodes, and run 4, which
  // waits for run 3 alone, would overlap with run 1.
  if (previous.valid()) discard(co_await previous.join(), "a previous run's end, abnormal or not, changes nothing here");
  if (!self->is_current(generation)) co_return;
  Status ran = co_await self->selected_nodes_activation_task(std::move(done), generation, wait);
  // An error from a run that has been replaced is dropped here, neither logged nor shown.
  if (!self->is_current(generation)) co_return;
  if (!ran) {
    LOG_ERROR(LogType::Config, "failed to activate selected nodes: {}", ran.error().full());
    // The front end is refreshed after a failure as well, since some nodes may have been selected
    // before it. The tray updates below also run in that case.
    self->services_->request_refresh(RefreshKind::ClashConfig);
  }
  if (self->is_current(generation)) {
    co_await self->services_->update_tray_tooltip();
    // Checked again because a newer run may have started while the tooltip was being updated.
    if (self->is_current(generation)) {
      Status menu = co_await self->services_->update_tray_menu();
      if (!menu) LOG_WARN(LogType::Config, "failed to update tray menu after profile switch: {}", menu.error().full());
    }
  }
  LOG_DEBUG(LogType::Config, "activating selected nodes done!");
}

runtime::Task<Status> SelectedNodes::selected_nodes_activation_task(service_client::StopSender done,
                                                                    std::uint64_t generation, bool wait) {
  auto store = co_await config::Config::global();
  // Works from the committed list, not from a pending edit.
  auto list = store->profiles()->committed();
  // No profile yet (a first start): nothing was chosen, so nothing is to be put back, as for a
  // profile without records.
  if (!list->current) {
    LOG_DEBUG(LogType::Config, "no current profile: no selected nodes to put back");
    refresh_if_current(generation, RefreshKind::ClashConfig);
    co_return Status{};
  }
  const std::string profile_uid = *list->current;
  auto item = list->get_item(profile_uid);
  if (!item) co_return fail(std::move(item).error().context("failed to get current profile"));
  const std::vector<PrfSelected> remembered = (*item)->selected.value_or(std::vector<PrfSelected>{});
  // Lets go of the snapshot before the long waits; from here on only the copies in `profile_uid`
  // and `remembered` are used.
  list.reset();

  if (remembered.empty()) {
    refresh_if_current(generation, RefreshKind::ClashConfig);
    co_return Status{};
  }

  auto first = co_await wait_for_core_proxies();
  if (!first) co_return std::unexpected(std::move(first).error());
  if (!is_current(generation)) co_return Status{};

  const bool needs_confirmation = selections_need_confirmation(remembered, *first);
  // There is no earlier snapshot yet, so this plan rests on the first one alone.
  SelectedNodesPlan plan = build_selected_nodes_plan(remembered, nullptr, *first);
  LOG_DEBUG(LogType::Config, "immediate selected nodes activation plan: {}", describe_plan(plan));
  // Shared by all passes of the run, so a pair that was applied once is not sent to the core
  // again.
  AppliedSelections applied;
  SelectOutcome immediate = co_await select_node_with_timeout(plan.activations, generation, applied);
  if (immediate.superseded) co_return Status{};
  // Sent even when nothing was selected, unlike the refresh after the confirming pass, which needs
  // at least one selection.
  refresh_if_current(generation, RefreshKind::ClashConfig);

  if (needs_confirmation) {
    co_await runtime::sleep(kConfirmationPause);
    if (!is_current(generation)) co_return Status{};
    auto second = co_await wait_for_core_proxies();
    if (!second) co_return std::unexpected(std::move(second).error());
    if (!is_current(generation)) co_return Status{};
    // Replaces the first plan, so the repair further down uses the records judged against both
    // snapshots.
    plan = build_selected_nodes_plan(remembered, &*first, *second);
    LOG_DEBUG(LogType::Config, "confirmed selected nodes activation plan: {}", describe_plan(plan));
    SelectOutcome confirmed = co_await select_node_with_timeout(plan.activations, generation, applied);
    if (confirmed.superseded) co_return Status{};
    if (confirmed.count > 0) refresh_if_current(generation, RefreshKind::ClashConfig);
  }

  if (!is_current(generation)) co_return Status{};
  // A waiting run ends in this branch, so it never writes repaired records back to the profile.
  if (wait) {
    // The starter goes on now; the follow-up keeps putting back what the core had not loaded yet.
    done.send();
    co_await follow_up(remembered, applied, generation);
    co_return Status{};
  }
  if (plan.repaired_count == 0 || !is_current(generation)) co_return Status{};
  LOG_INFO(LogType::Config, "repairing {} invalid selected node record(s) for profile {}", plan.repaired_count,
           profile_uid);
  // The original records go along so that repair_step can tell whether the profile still holds
  // them.
  co_return co_await write_back(profile_uid, remembered, std::move(plan.selected), generation);
}

runtime::Task<Status> SelectedNodes::write_back(std::string profile_uid, std::vector<PrfSelected> remembered,
                                                std::vector<PrfSelected> repaired, std::uint64_t generation) {
  auto self = shared_from_this();
  auto step = [self, generation, profile_uid = std::move(profile_uid), remembered = std::move(remembered),
               repaired = std::move(repaired)](IProfiles list) {
    return repair_step(std::move(list), self, generation, profile_uid, remembered, repaired);
  };
  // The generation is left alone: raising it would make this very run outdated, and
  // run_selected_nodes_activation would then skip the tray updates.
  auto op = edit_profile_list(std::move(step), false);
  co_return co_await std::move(op);
}

// ---- the follow-up of a waiting run ----

runtime::Task<void> SelectedNodes::follow_up(std::vector<PrfSelected> remembered, AppliedSelections& applied,
                                             std::uint64_t generation) {
  // The deadline is fixed once for the whole follow-up, and the loop below also ends after
  // kFollowUpSteps steps, whichever comes first.
  StepContext context{std::move(remembered), applied, generation, clock().steady_now() + kFollowUpDeadline};
  co_await runtime::sleep(kFollowUpPace);
  for (int step = 1; step <= kFollowUpSteps; ++step) {
    const StepAnswer answer = co_await apply_selected_nodes_step(context);
    if (answer == StepAnswer::Finished) co_return;
    if (step < kFollowUpSteps) co_await runtime::sleep(kFollowUpPace);
  }
}

runtime::Task<SelectedNodes::StepAnswer> SelectedNodes::apply_selected_nodes_step(StepContext& context) {
  if (!is_current(context.generation)) co_return StepAnswer::Finished;
  auto snapshot = co_await wait_for_core_proxies();
  // A failed read does not end the follow-up while there is time left; the next step tries again.
  if (!snapshot) co_return clock().steady_now() < context.deadline ? StepAnswer::GoOn : StepAnswer::Finished;
  if (!is_current(context.generation)) co_return StepAnswer::Finished;
  auto pending = pending_groups(context.remembered, *snapshot);
  if (pending.empty()) co_return StepAnswer::Finished;
  // Checked after the pending groups, so a core that shows all remembered nodes just past the
  // deadline still counts as finished, without a warning.
  if (clock().steady_now() >= context.deadline) {
    LOG_WARN(LogType::Config, "gave up putting back {} selected node(s) the core never loaded: {}", pending.size(),
             fmt::join(pending, ", "));
    co_return StepAnswer::Finished;
  }
  SelectedNodesPlan plan = build_selected_nodes_plan(context.remembered, nullptr, *snapshot);
  SelectOutcome outcome = co_await select_node_with_timeout(plan.activations, context.generation, context.applied);
  if (outcome.superseded) co_return StepAnswer::Finished;
  refresh_if_current(context.generation, RefreshKind::ClashConfig);
  // Going on does not mean something failed: the next step reads a new snapshot and finishes once
  // it shows the remembered nodes.
  co_return StepAnswer::GoOn;
}

}  // namespace tolvane::feat::selection
