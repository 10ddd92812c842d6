// `SelectedNodes`: the node each profile remembers per proxy group, recorded when the user picks one
// and put back into the running core after it starts or a profile is switched.
//
// Recording and forgetting edit the profile list through its optimistic edit and save
// "profiles.yaml"; an activation run reads the current profile's records, waits for the core's
// groups, selects the remembered nodes (each request bounded by 10 s) and repairs records that no
// longer fit the core. Only the newest run counts: every start of a run and every recorded change
// advances one generation counter, and a run whose generation is no longer the counter's stops at its
// next check without further effect. Each run first waits for the one before it, so at most one works
// at a time. Every wait is on the process clock.
//
// What a run reaches beyond the profile list (the core's controller client, the tray, the front end's
// refreshes) comes through `SelectionServices`, whose defaults are the application's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-controller/records/proxy.h"
#include "libs/base/error.h"
#include "libs/runtime/task.h"
#include "service-client/stop-signal.h"
#include "src/config/profiles.h"
#include "src/notify/announce.h"
#include "src/feat/selection/selected-nodes-plan.h"

namespace tolvane::core_controller {
class Mihomo;
}  // namespace tolvane::core_controller

namespace tolvane::feat::selection {

inline constexpr std::chrono::seconds kSelectLimit{10};
inline constexpr std::chrono::seconds kProxiesWaitLimit{10};
inline constexpr int kProxiesReadAttempts = 22;
inline constexpr std::chrono::milliseconds kProxiesReadPause{500};
inline constexpr std::chrono::seconds kStarterWait{3};
inline constexpr std::chrono::seconds kConfirmationPause{1};
inline constexpr std::chrono::seconds kFollowUpDeadline{30};
inline constexpr std::chrono::seconds kFollowUpPace{1};
inline constexpr int kFollowUpSteps = 31;

class SelectionServices {
 public:
  virtual ~SelectionServices() = default;
  // The shared controller client the application registered; null before it did.
  [[nodiscard]] virtual std::shared_ptr<core_controller::Mihomo> mihomo();
  // The tray, through the configuration store's services; nothing without a store.
  [[nodiscard]] virtual runtime::Task<void> update_tray_tooltip();
  [[nodiscard]] virtual runtime::Task<Status> update_tray_menu();
  // A front-end refresh, through the store's services (`Handle::request_refresh` without a store).
  virtual void request_refresh(notify::RefreshKind kind);
};

// What one `select_node_with_timeout` achieved.
struct SelectOutcome {
  bool superseded = false;  // a newer generation began; the rest was left undone
  std::uint64_t count = 0;  // selections the core accepted and that were entered as applied
  friend bool operator==(const SelectOutcome&, const SelectOutcome&) = default;
};

// An edit of a copy of the committed profile list: the new list and whether it changed (a step that
// changes the list has saved "profiles.yaml"), or the step's error.
using ProfileListStep = std::function<runtime::Task<Result<std::pair<config::IProfiles, bool>>>(config::IProfiles)>;

// Removes, in one pass, every record of `group`; the others keep their order. True when any went.
bool remove_selected_record(std::vector<config::PrfSelected>& list, std::string_view group);

class SelectedNodes : public std::enable_shared_from_this<SelectedNodes> {
  struct Private {};

 public:
  [[nodiscard]] static std::shared_ptr<SelectedNodes> create(
      std::shared_ptr<SelectionServices> services = std::make_shared<SelectionServices>());
  SelectedNodes(Private, std::shared_ptr<SelectionServices> services) : services_(std::move(services)) {}
  SelectedNodes(const SelectedNodes&) = delete;
  SelectedNodes& operator=(const SelectedNodes&) = delete;

  // The activation generation (SELECTED_NODES_GENERATION): 0 at first, one more for every start of
  // a run and every committed change of a recorded choice.
  [[nodiscard]] std::uint64_t generation() const { return generation_.load(); }
  [[nodiscard]] bool is_current(std::uint64_t generation) const { return generation_.load() == generation; }
  // A new generation without a run: a run still under way stops applying its plan.
  void advance_generation() { generation_.fetch_add(1); }

  // ---- recording and selecting ----

  // One selection in the core, bounded by 10 s: "failed to select node [N] for group [G]" with the
  // client's error as cause, or "timed out while selecting node [N] for group [G]".
  [[nodiscard]] runtime::Task<Status> select_node_in_group(std::string group, std::string node);
  // The pairs one after another, skipping those `applied` already holds with the same node; a failed
  // pair is logged and passed over. Stops as soon as the generation is no longer `generation`.
  [[nodiscard]] runtime::Task<SelectOutcome> select_node_with_timeout(std::vector<ActivationPair> pairs,
                                                                      std::uint64_t generation,
                                                                      AppliedSelections& applied);
  // The optimistic edit of the store's profile list. After a commit of a changed list: the
  // generation advances when `bump_generation` says so, and the front end refreshes its profiles.
  // A commit refused after the step saved "profiles.yaml" writes the committed list back to the file
  // before the optimistic-lock error is answered.
  [[nodiscard]] runtime::Task<Status> edit_profile_list(ProfileListStep step, bool bump_generation);
  // The current profile remembers `node` for `group` (the first record of the group, else a new one
  // at the end). No current profile, or the choice already recorded: nothing saved.
  [[nodiscard]] runtime::Task<Status> record_profile_selected_node(std::string group, std::string node);
  // The current profile forgets every record of `group`; `selected` goes when it empties.
  [[nodiscard]] runtime::Task<Status> forget_profile_selected_node(std::string group);
  // The tray's form of recording: a failure is logged as a warning and never reaches the caller.
  [[nodiscard]] runtime::Task<void> remember_selected_node(std::string group, std::string node);

  // ---- putting the selections back ----

  // Starts a run (on the calling thread's runtime) and answers the receiving end of its completion
  // signal: reported once the selections are back when `wait` is set, else dropped when the run ends.
  [[nodiscard]] service_client::StopReceiver spawn_selected_nodes_activation(bool wait);
  void spawn_selected_nodes_activation_detached();
  // Starts a waiting run and waits for its report for at most 3 s; the run goes on after that.
  [[nodiscard]] runtime::Task<void> activate_selected_nodes_and_wait();

  // The core's proxies: at most 22 reads 500 ms apart, within 10 s in all.
  [[nodiscard]] runtime::Task<Result<core_controller::Proxies>> wait_for_core_proxies();
  // One read of the core's proxies; a failure is logged at debug level.
  [[nodiscard]] runtime::Task<Result<core_controller::Proxies>> fetch_core_proxies_once();

  [[nodiscard]] SelectionServices& services() const { return *services_; }

 private:
  struct StepContext;
  enum class StepAnswer : std::uint8_t { GoOn, Finished };

  static runtime::Task<void> run_selected_nodes_activation(std::shared_ptr<SelectedNodes> self,
                                                           runtime::JoinHandle<void> previous,
                                                           service_client::StopSender done, std::uint64_t generation,
                                                           bool wait);
  runtime::Task<Status> selected_nodes_activation_task(service_client::StopSender done, std::uint64_t generation,
                                                       bool wait);
  runtime::Task<void> follow_up(std::vector<config::PrfSelected> remembered, AppliedSelections& applied,
                                std::uint64_t generation);
  runtime::Task<StepAnswer> apply_selected_nodes_step(StepContext& context);
  runtime::Task<Status> write_back(std::string profile_uid, std::vector<config::PrfSelected> remembered,
                                   std::vector<config::PrfSelected> repaired, std::uint64_t generation);
  void refresh_if_current(std::uint64_t generation, notify::RefreshKind kind);

  std::shared_ptr<SelectionServices> services_;
  std::atomic<std::uint64_t> generation_{0};
  // The handle of the latest run (SELECTED_NODES_TASK); the counter advances under the same lock.
  std::mutex task_mu_;
  runtime::JoinHandle<void> task_;
};

}  // namespace tolvane::feat::selection
