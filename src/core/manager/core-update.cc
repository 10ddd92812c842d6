/*
 * Brings a new runtime configuration to the core: it generates one into the store's runtime layer,
 * validates it, writes it to a file and hands that file to the core by running mode. The update
 * entry points claim the manager's update flag first and answer busy instead of waiting, while the
 * steps below them rely on that claim. In Service mode the file is staged and reloaded or the core
 * is replaced, under the lifecycle lock; in other modes it is reloaded through the controller API,
 * with a restart as fallback. The runtime layer stays reserved from generation until the hand-over
 * has answered. Forced updates with new profiles also roll back to the previous ones.
 */
#include "src/core/manager/core-update.h"

#include <fmt/format.h>

#include "core-controller/client/mihomo.h"
#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/config/yaml-file.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/provider-cache-sync.h"
#include "src/core/manager/core-start.h"
#include "src/core/manager/lifecycle.h"
#include "src/core/manager/service-mode.h"
#include "src/core/manager/sidecar.h"
#include "src/notify/handle.h"
#include "src/notify/notification.h"
#include "src/utils/core-name.h"
#include "src/utils/dirs.h"
#include "trace-sink/span-scope.h"

namespace tolvane::core::manager {

namespace fs = std::filesystem;
using config::Config;
using notify::Handle;

namespace {

// The hand-over by mode, the lifecycle lock taken for Service mode (and the mode read again under
// it, since a stop or a hand-off may have changed it meanwhile).
runtime::Task<Status> hand_over(std::shared_ptr<CoreManager> manager, fs::path path) {
  // This first look at the mode is made without the lock. The branch leaves the lock alone because
  // the reload needs none and the fallback restart does its work under the lifecycle lock itself.
  if (manager->run_state().running_mode() != RunningMode::Service) {
    auto text = utils::dirs::path_to_string(path);
    if (!text) co_return std::unexpected(std::move(text).error());
    co_return co_await reload_or_restart(manager, std::move(*text));
  }
  // The guard lives until this coroutine ends, so staging, reload and a possible core replacement
  // all run under one hold of the lock.
  auto lifecycle = co_await manager->lock_lifecycle();
  if (manager->run_state().running_mode() != RunningMode::Service)
    co_return fail("core mode changed while applying service configuration");
  co_return co_await apply_config_by_service(manager, std::move(path));
}

// The core replaced by a fresh start through the service with the local runtime file.
runtime::Task<Status> replace_service_core(std::shared_ptr<CoreManager> manager, fs::path path) {
  // The proxy goes off before the stop, so the system is not left pointing at a core that is gone.
  // If clearing fails, the running core is left as it is.
  if (Status cleared = co_await manager->services().proxy_clear(); !cleared) co_return cleared;
  if (Status stopped = co_await stop_core_by_mode(manager); !stopped) co_return stopped;
  if (Status started = co_await start_core_by_service_with_config(manager, std::move(path)); !started) co_return started;
  // A start that reports success is not enough: the mode must still be Service and the ready bit
  // set. Otherwise the system proxy stays off.
  if (manager->run_state().running_mode() != RunningMode::Service || !ready_bit(manager->readiness()))
    co_return fail(std::string(kNotReadyAfterStart));
  // Needs the lifecycle lock held by the caller, which hand_over took.
  if (Status proxy = co_await apply_proxy_after_start(manager); !proxy) co_return proxy;
  LOG_DEBUG(LogType::Core, "service configuration applied: replaced");
  co_return Status{};
}

// A duration as spans show it: "5s", "1.5s", "300ms".
std::string duration_debug_form(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  if (ns >= 1'000'000'000) {
    // Nine fixed decimals guarantee a dot, and the trimming of zeros stops there, so zeros of the
    // whole part survive: 10 s goes from "10.000000000" to "10." and then "10s", and 1,500,000,000
    // ns gives "1.5s".
    std::string text = fmt::format("{:.9f}", static_cast<double>(ns) / 1e9);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text + "s";
  }
  // Below a second a unit is used only when it divides evenly: 300,000,000 ns gives "300ms",
  // 1,500,000 ns gives "1500µs", and 1,234,567 ns stays "1234567ns".
  if (ns >= 1'000'000 && ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  if (ns >= 1'000 && ns % 1'000 == 0) return fmt::format("{}µs", ns / 1'000);
  return fmt::format("{}ns", ns);
}

// A forced update's answer that holds no claim of the update flag.
ForcedProfilesUpdate answer(Result<ConfigUpdateOutcome> outcome) { return ForcedProfilesUpdate{std::move(outcome), std::nullopt}; }

// The pointer reaches into the given attempt and is valid only while that attempt lives unchanged;
// null means the attempt ended in some other way than Failed.
const std::string* failed_text(const StageAttempt& a) {
  if (const auto* f = std::get_if<StageAttempt::Failed>(&a.v)) return &f->text;
  return nullptr;
}

}  // namespace

namespace {

runtime::Task<Result<ConfigUpdateOutcome>> update_config_with_force_in(std::shared_ptr<CoreManager> manager, bool force) {
  if (Handle::is_exiting()) co_return ConfigUpdateOutcome::skipped(UpdateSkipReason::Exiting);
  // Held in this coroutine's frame until the update has answered, so a second update started
  // meanwhile gets busy.
  auto claim = FlagClaim::claim(manager->update_in_progress);
  if (!claim) {
    LOG_DEBUG(LogType::Core, "Configuration update is already running");
    co_return ConfigUpdateOutcome::busy();
  }
  // The debounce is consulted only with the claim in hand, so a call answered with busy or exiting
  // does not touch its record. A forced update skips the check and marks the record instead.
  if (!force) {
    if (!manager->last_update().debounce_elapsed()) {
      LOG_DEBUG(LogType::Core, "Skipping config update due to debounce");
      co_return ConfigUpdateOutcome::skipped(UpdateSkipReason::Debounced);
    }
  } else {
    manager->last_update().mark_forced();
  }
  co_return co_await update_core_config(manager);
}

}  // namespace

// Busy, skipped and invalid come back as outcomes, not as errors; an error means that a step
// itself failed.
runtime::Task<Result<ConfigUpdateOutcome>> update_config_with_force(std::shared_ptr<CoreManager> manager, bool force) {
  trace_sink::Span span("update_config_with_force", {{"force", force}});
  co_return co_await trace_sink::in_span(span, update_config_with_force_in(std::move(manager), force));
}

// Flattens the outcome for callers that only need success or failure: whatever is not valid, busy
// and exiting included, becomes an error with the outcome's text. Being forced, it is never held
// back by the debounce.
runtime::Task<Status> update_config(std::shared_ptr<CoreManager> manager) {
  auto outcome = co_await update_config_with_force(manager, true);
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  if (!outcome->is_valid()) co_return fail(outcome->to_string());
  co_return Status{};
}

// Does not claim the update flag; the callers here already hold it. Given profiles are used for
// this generation only, and saving them is left to the caller.
runtime::Task<Result<ConfigUpdateOutcome>> update_core_config(std::shared_ptr<CoreManager> manager,
                                                              std::optional<config::IProfiles> profiles) {
  auto store = co_await Config::global();
  auto layer = store->runtime()->layer();
  // Reserved before generation, so a refused reservation ends the update before any new runtime is
  // generated.
  auto reservation = draft::reserve_layers({&layer});
  if (!reservation) co_return std::unexpected(reservation.error().to_error());
  Status generated;
  if (profiles) generated = co_await Config::generate_runtime(std::move(*profiles));
  else generated = co_await Config::generate();
  // A failed generation is answered as invalid and not as an error. The forced profile update
  // depends on the difference: an error makes it roll back, an invalid outcome does not.
  if (!generated) {
    draft::drop_reservation_guard(std::move(*reservation));
    co_return ConfigUpdateOutcome::invalid(generated.error().message());
  }
  co_return co_await apply_config(manager, std::move(*reservation));
}

runtime::Task<Status> write_runtime_config(std::shared_ptr<CoreManager> manager, std::string message,
                                           notify::NoticeStatus status) {
  auto home = manager->services().home_dir();
  if (!home) co_return std::unexpected(std::move(home).error());
  fs::path path = *home / "clash-zelto.yaml";
  auto store = co_await Config::global();
  yaml::Mapping base = store->base()->latest()->mapping();
  // The lambda copies the mapping into the draft, so this must come before the save below, which
  // moves the mapping away.
  store->runtime()->edit_draft([&](config::IRuntime& runtime) { runtime = config::IRuntime{base, {}, {}, std::nullopt}; });
  if (Status saved = co_await config::yaml_file::save_yaml_value(path, yaml::Value(std::move(base)), "# Clash Zelto Runtime");
      !saved)
    co_return saved;
  notify::notice_message(status, std::string_view(message));
  co_return Status{};
}

// Takes over the reservation and settles it once the apply has answered: committed for a valid
// outcome, dropped for an invalid one or an error.
runtime::Task<Result<ConfigUpdateOutcome>> apply_config(std::shared_ptr<CoreManager> manager,
                                                        draft::DraftReservation reservation) {
  auto store = co_await Config::global();
  // Kept for comparison, because a failed apply can still have changed the committed runtime when
  // a core restarted with the new file. Only then is a refresh requested on the error path.
  const auto snapshot = store->runtime()->committed();
  auto applied = co_await apply_runtime_config(manager);
  if (!applied) {
    draft::drop_reservation_guard(std::move(reservation));
    if (store->runtime()->committed() != snapshot) Handle::request_refresh(notify::RefreshKind::ClashConfig);
    co_return applied;
  }
  if (applied->is_valid()) draft::commit_reservation(std::move(reservation));
  else draft::drop_reservation_guard(std::move(reservation));
  co_return applied;
}

// The order matters: the text is validated before it is written, and written before the hand-over.
// An invalid verdict returns early, so neither the runtime file nor the running core is touched.
runtime::Task<Result<ConfigUpdateOutcome>> apply_runtime_config(std::shared_ptr<CoreManager> manager) {
  CoreServices& services = manager->services();
  auto text = co_await services.runtime_yaml_text();
  if (!text) co_return std::unexpected(std::move(text).error());
  auto verdict = co_await services.validate_runtime_config(*text);
  if (!verdict) co_return std::unexpected(std::move(verdict).error());
  if (!verdict->is_valid()) co_return *verdict;
  auto path = co_await services.write_runtime_file(std::move(*text));
  if (!path) co_return std::unexpected(std::move(path).error());
  // Must be read before the hand-over, as the comparison below tells a new core from the old one
  // by this word.
  const std::uint64_t before = manager->readiness();
  Status handed = co_await hand_over(manager, std::move(*path));
  // A failed hand-over still commits when a core started during it runs the new file.
  const std::uint64_t now = manager->readiness();
  // With 5 before and 5 now, the same ready core still runs and the result is false. With 5 before
  // and 7 now, or 4 before and 5 now, a core became ready meanwhile and it is true. With 6 now,
  // bit 0 is clear, so it is false.
  const bool restarted = ready_bit(now) && !(ready_bit(before) && now == before);
  if (handed || restarted) (co_await Config::global())->runtime()->apply();
  // The error is reported even when the runtime was applied just above; apply_config notices that
  // case through its snapshot.
  if (!handed) co_return std::unexpected(std::move(handed).error());
  co_return ConfigUpdateOutcome::valid();
}

namespace {

runtime::Task<Status> apply_config_by_service_in(std::shared_ptr<CoreManager> manager, fs::path path, trace_sink::Span& span) {
  auto& slot = manager->service_session().slot;
  // Staging needs both an owner session and a service that supports it. Without them the attempt
  // stays NoOwnerSession and goes through the same decision as a real answer.
  const bool staging = slot.session().has_value() && slot.capabilities().runtime_staging_supported;
  StageAttempt attempt{StageAttempt::NoOwnerSession{}};
  // The path is copied, not moved, because the replacement further down may still need it.
  if (staging) attempt = co_await stage_with_confirmation(manager, path, kStageConfirmWithin);
  StagingDecision decision = staging_decision(std::move(attempt));
  // Returns before anything is stopped, so the core goes on with its earlier configuration.
  if (decision.kind == StagingDecision::Kind::FailKeepCore) {
    LOG_WARN(LogType::Core, "Service refused the runtime, leaving the core running: {}", decision.text);
    co_return fail(std::move(decision.text));
  }
  // For this kind the decision's text is the path to reload from, whereas for FailKeepCore it is
  // the error message.
  if (decision.kind == StagingDecision::Kind::KeepStaged) {
    Status reloaded = co_await reload_config_by_api(manager, decision.text);
    if (reloaded) {
      span.record("outcome", std::string("staged"));
      LOG_DEBUG(LogType::Core, "service configuration applied: staged");
      schedule_provider_cache_sync(manager, kProviderSyncAfterStart);
      co_return Status{};
    }
    LOG_WARN(LogType::Core, "Failed to reload the staged service runtime, replacing the core instead: {}",
             reloaded.error().full());
  }
  // Reached when the decision was neither of the two above or when the staged reload failed. The
  // new core starts from the local runtime file, not the staged one.
  Status replaced = co_await replace_service_core(manager, std::move(path));
  if (replaced) span.record("outcome", std::string("replaced"));
  co_return replaced;
}

}  // namespace

runtime::Task<Status> apply_config_by_service(std::shared_ptr<CoreManager> manager, fs::path path) {
  trace_sink::Span span("apply_config_by_service", {{"path", path.string()}, {"outcome", std::nullopt}});
  // The inner task records into this span by reference, so it must be awaited here, while the span
  // is alive in this frame.
  co_return co_await trace_sink::in_span(span, apply_config_by_service_in(std::move(manager), std::move(path), span));
}

namespace {

runtime::Task<StageAttempt> stage_with_confirmation_in(std::shared_ptr<CoreManager> manager, fs::path path,
                                                    std::chrono::nanoseconds confirm_within, trace_sink::Span& span) {
  // This first ask has no time limit here; confirm_within bounds only the second one.
  StageAttempt first = co_await stage_runtime_by_service(manager, path);
  const std::string* first_text = failed_text(first);
  // Only a Failed attempt is asked again. Any other result counts as the service's answer and is
  // returned at once.
  if (!first_text) co_return first;
  LOG_WARN(LogType::Core, "Staging did not answer ({}); asking once more before replacing the core", *first_text);
  span.record("asks", std::uint64_t{2});
  auto second = co_await runtime::timeout(confirm_within, stage_runtime_by_service(manager, std::move(path)));
  // Both ways of failing twice keep the first text in front, so the cause of the first failure is
  // not lost.
  if (!second) co_return StageAttempt{StageAttempt::Failed{*first_text + "; the second ask did not answer either"}};
  if (const std::string* again = failed_text(*second))
    co_return StageAttempt{StageAttempt::Failed{*first_text + "; asked again: " + *again}};
  // An answer to the second ask replaces the first failure entirely.
  co_return std::move(*second);
}

}  // namespace

runtime::Task<StageAttempt> stage_with_confirmation(std::shared_ptr<CoreManager> manager, fs::path path,
                                                    std::chrono::nanoseconds confirm_within) {
  // The count of asks starts at 1 and is raised to 2 only when the second ask is made.
  trace_sink::Span span("stage_with_confirmation",
                        {{"confirm_within", trace_sink::DisplayValue{duration_debug_form(confirm_within)}},
                         {"asks", std::uint64_t{1}}},
                        trace_sink::Level::Debug);
  co_return co_await trace_sink::in_span(span, stage_with_confirmation_in(std::move(manager), std::move(path), confirm_within, span));
}

namespace {

runtime::Task<Status> reload_or_restart_in(std::shared_ptr<CoreManager> manager, std::string path, trace_sink::Span& span) {
  Status reloaded = co_await reload_config_by_api(manager, path);
  if (reloaded) {
    span.record("outcome", std::string("reloaded"));
    LOG_DEBUG(LogType::Core, "configuration applied: reloaded");
    co_return reloaded;
  }
  LOG_WARN(LogType::Core, "Failed to apply configuration by mihomo api, restart core to apply it, error msg: {}",
           reloaded.error().full());
  // The inner restart is used because restart_core refuses while the update flag is held, and the
  // update that led here holds it. It gets no path.
  Status restarted = co_await restart_core_inner(manager);
  if (restarted) {
    span.record("outcome", std::string("restarted"));
    LOG_DEBUG(LogType::Core, "configuration applied: restarted");
    co_return restarted;
  }
  LOG_ERROR(LogType::Core, "Failed to restart core: {}", restarted.error().full());
  co_return std::unexpected(std::move(restarted).error().context("failed to apply the configuration"));
}

}  // namespace

runtime::Task<Status> reload_or_restart(std::shared_ptr<CoreManager> manager, std::string path) {
  trace_sink::Span span("reload_or_restart", {{"outcome", std::nullopt}});
  co_return co_await trace_sink::in_span(span, reload_or_restart_in(std::move(manager), std::move(path), span));
}

// A missing client is an ordinary failure, so callers fall back to a restart or a core replacement
// just as after a failed reload.
runtime::Task<Status> reload_config_by_api(std::shared_ptr<CoreManager> manager, std::string path) {
  auto mihomo = manager->services().mihomo();
  if (!mihomo) co_return fail("the core controller client is not available");
  co_return co_await mihomo->reload_config(true, std::move(path));
}

// Keeps only the outcome: a claim handed back by the held variant ends with this call, which
// clears the update flag. Callers with more to do under the flag need the held variant.
runtime::Task<Result<ConfigUpdateOutcome>> update_config_forced_with_profiles(std::shared_ptr<CoreManager> manager,
                                                                             config::IProfiles next,
                                                                             config::IProfiles previous) {
  auto update = co_await update_config_forced_with_profiles_held(std::move(manager), std::move(next), std::move(previous));
  co_return std::move(update.outcome);
}

// The profiles are saved only after the core has accepted them. Only a committed update passes the
// claim on to the caller; on the other ways out the flag is cleared when this coroutine ends.
runtime::Task<ForcedProfilesUpdate> update_config_forced_with_profiles_held(std::shared_ptr<CoreManager> manager,
                                                                           config::IProfiles next,
                                                                           config::IProfiles previous) {
  if (Handle::is_exiting()) co_return answer(ConfigUpdateOutcome::skipped(UpdateSkipReason::Exiting));
  auto claim = FlagClaim::claim(manager->update_in_progress);
  if (!claim) co_return answer(ConfigUpdateOutcome::busy());
  manager->last_update().mark_forced();
  manager->services().advance_selection_generation();
  // A copy of the new profiles goes in, as the original is saved afterwards. The deferral covers
  // this pass alone; a later restore runs outside it.
  auto pass = co_await kDeferSelectedNodes.scope(true, update_core_config(manager, next));
  // After a successful rollback the caller still gets the error of the failed pass. If the
  // rollback fails too, its error is returned instead.
  if (!pass) {
    LOG_INFO(LogType::Core, "forced update with profiles: rolled_back");
    if (Status restored = co_await restore_previous_config(manager, std::move(previous)); !restored)
      co_return answer(std::unexpected(std::move(restored).error()));
    co_return answer(std::move(pass));
  }
  // Invalid means the configuration was refused before any hand-over, so there is nothing to roll
  // back and only the deferred node selection is made up for.
  if (!pass->is_valid()) {
    LOG_INFO(LogType::Core, "forced update with profiles: invalid");
    co_await manager->services().activate_selected_nodes_and_wait();
    co_return answer(std::move(pass));
  }
  Status saved = co_await next.save_file();
  if (saved) {
    LOG_INFO(LogType::Core, "forced update with profiles: committed");
    // The claim moves out with the answer, so no other update can start until the caller lets it
    // go. The selected nodes have not been activated here on this path.
    co_return ForcedProfilesUpdate{std::move(pass), std::move(claim)};
  }
  LOG_INFO(LogType::Core, "forced update with profiles: save_rolled_back");
  // The core already runs the new profiles at this point, so a failed save has to bring the
  // previous ones back to keep core and disk in agreement.
  if (Status restored = co_await restore_previous_config(manager, std::move(previous)); !restored)
    co_return answer(std::unexpected(std::move(restored).error()));
  co_return answer(std::unexpected(std::move(saved).error()));
}

// Runs a full update pass under the caller's claim of the update flag. An outcome that is not
// valid counts as failure too, and nodes are activated only once the previous configuration is in
// place.
runtime::Task<Status> restore_previous_config(std::shared_ptr<CoreManager> manager, config::IProfiles previous) {
  auto pass = co_await update_core_config(manager, std::move(previous));
  if (!pass) co_return std::unexpected(std::move(pass).error());
  if (!pass->is_valid()) co_return fail("failed to restore previous Core configuration: " + pass->to_string());
  co_await manager->services().activate_selected_nodes_and_wait();
  Handle::request_refresh(notify::RefreshKind::ClashConfig);
  co_return Status{};
}

namespace {

runtime::Task<Status> change_core_in(std::shared_ptr<CoreManager> manager, std::string name) {
  // Checked before the settings are edited, so an unknown name changes nothing.
  if (name != utils::kDefaultCore && name != utils::kAlphaCore) co_return fail("invalid clash core: " + name);
  auto store = co_await Config::global();
  {
    // The settings layer is this change's alone from the edit to the commit: another writer's
    // unfinished draft is never committed and saved with it.
    auto layer = store->settings()->layer();
    auto reservation = draft::reserve_layers({&layer});
    if (!reservation) co_return std::unexpected(reservation.error().to_error());
    store->settings()->edit_draft([&](config::IZelto& settings) { settings.clash_core = name; });
    draft::commit_reservation(std::move(*reservation));
  }
  // Runs after the block above, when the reservation has been given up, so the settings layer is
  // not held during the file write.
  if (Status saved = co_await store->settings()->latest()->save_file(); !saved) co_return saved;
  // Claims the update flag itself, so the caller must not hold it. The name is already committed
  // and saved, and an error from here concerns only applying it.
  co_return co_await update_config(manager);
}

}  // namespace

runtime::Task<Status> change_core(std::shared_ptr<CoreManager> manager, std::string name) {
  trace_sink::Span span("change_core", {{"core", name}});
  co_return co_await trace_sink::in_span(span, change_core_in(std::move(manager), std::move(name)));
}

}  // namespace tolvane::core::manager
