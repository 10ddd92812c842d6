/*
 * Changes the proxy ports as one transaction under the configuration-update lock. The new ports go
 * into drafts, from which a candidate runtime configuration is generated, probed for port
 * conflicts and validated before any file is written. Then the runtime file is written, a running
 * core is restarted, the settings are saved and the drafts are committed. Up to the file write, an
 * early return relies on `CommonExit` to undo what was done; a failed restart or save goes through
 * `roll_back` and `restore_previous`, which also bring the core back.
 */
#include "src/feat/listener.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "libs/draft/draft.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/config/port-override.h"
#include "src/utils/sysproxy-error.h"

namespace tolvane::feat::listener {
namespace {

using config::Config;
using core::manager::RunningMode;

// Accepts 0 to 65535; zero is left for `port_range` to refuse with a clearer message.
Result<std::uint16_t> read_port(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
  // The type is tested first because `get` throws on a value that is no number. A parsed -1 is not
  // unsigned and fails here, as 65536 fails the bound.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 65535)
    return fail(fmt::format("invalid value for `{}`: expected u16", key));
  return static_cast<std::uint16_t>(it->get<std::uint64_t>());
}

// The port is required even when `enabled` is false. Errors from inside the object name the inner
// key alone.
Result<ToggleableProxyPort> read_toggle(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_object()) return fail(fmt::format("invalid type for `{}`: expected struct ToggleableProxyPort", key));
  auto enabled = it->find("enabled");
  if (enabled == it->end()) return fail("missing field `enabled`");
  if (!enabled->is_boolean()) return fail("invalid type for `enabled`: expected a boolean");
  ToggleableProxyPort out;
  out.enabled = enabled->get<bool>();
  out.port = TVN_TRY(read_port(*it, "port"));
  return out;
}

// What the common exit puts back however the change ends; the configuration-update lock, declared
// before it, is released after it.
struct CommonExit {
  // Both references have to outlive the coroutine, as the destructor still uses them.
  core::manager::CoreManager& manager;
  PortChangeServices& services;
  // Each flag or optional below records a step that was reached, so the destructor undoes no more
  // than that.
  bool flag_claimed = false;
  bool pac_cleared = false;
  // The moved mixed port taken away for the candidate, with the store that holds it.
  std::optional<std::uint16_t> kept_override{};
  std::shared_ptr<Config> override_store{};
  bool committed = false;
  std::optional<draft::DraftReservation> reservation{};
  // Set once the runtime file was written and until a roll-back or the commit took care of it: a
  // change abandoned then writes the snapshot back, so the runtime file is never left ahead of the
  // committed configuration.
  std::optional<config::ConfigSnapshot> unsettled_files{};

  void put_override_back() {
    // The reset that follows makes a second call do nothing, which matters because the destructor
    // calls this again after a roll-back.
    if (kept_override) override_store->mixed_port().set_moved_port(*kept_override);
    kept_override.reset();
  }
  // Runs on every way out, after success too. A destructor cannot await, so writing the files back
  // is handed to a spawned task.
  ~CommonExit() {
    // Asks for the state as it is now, not as it was at the start: if the core could not be
    // brought back, the endpoint stays off.
    if (pac_cleared) services.set_pac_endpoint_active(manager.run_state().running_mode() != RunningMode::NotRunning);
    // After a commit the override stays cleared, as the newly saved port takes over from it.
    if (!committed) put_override_back();
    reservation.reset();
    if (unsettled_files) {
      // The snapshot is a parameter and not a capture: a parameter is moved into the coroutine's
      // frame, while captures live in the lambda object, which is gone once the destructor
      // returns.
      auto restore = [](config::ConfigSnapshot snapshot) -> runtime::Task<void> {
        discard(co_await config::restore_config_snapshot(std::move(snapshot)), "the change was abandoned; nobody waits");
      };
      runtime::spawn(restore(std::move(*unsettled_files)));
    }
    if (flag_claimed) manager.update_in_progress.store(false);
  }
};

// The upper bound comes from the 16-bit type, so only zero needs a test. A disabled listener's
// port is checked as well.
Status port_range(const ProxyPortSettings& s) {
  if (s.mixed_port == 0) return fail("mixed proxy port must be between 1 and 65535");
  const std::pair<const char*, std::uint16_t> others[] = {
      {"SOCKS", s.socks.port}, {"HTTP", s.http.port}, {"redir", s.redir.port}, {"TProxy", s.tproxy.port}};
  for (const auto& [name, port] : others)
    if (port == 0) return fail(fmt::format("{} proxy port must be between 1 and 65535", name));
  return Status{};
}

// The outcome of a probe as the change answers it: a conflict, a failure with the probe's own
// message, or nothing to say.
std::optional<Result<ProxyPortChangeOutcome>> probe_answer(const Result<ListenerProbeOutcome>& probed) {
  if (!probed) return Result<ProxyPortChangeOutcome>(std::unexpected(probed.error()));
  switch (probed->kind) {
    case ListenerProbeOutcome::Kind::Available: return std::nullopt;
    // A conflict is a successful Result, not an error, so the caller gets the port and transport
    // as data.
    case ListenerProbeOutcome::Kind::Conflict: return ProxyPortChangeOutcome::conflict(probed->transport, probed->port);
    case ListenerProbeOutcome::Kind::Invalid:
    case ListenerProbeOutcome::Kind::Indeterminate: return Result<ProxyPortChangeOutcome>(fail(probed->message));
  }
  return std::nullopt;
}

}  // namespace

// Stops at the first bad field in this order: with `mixedPort` at 70000 the answer is about that
// field, even if `socks` is missing too.
Result<ProxyPortSettings> ProxyPortSettings::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return fail("invalid type: expected struct ProxyPortSettings");
  ProxyPortSettings out;
  out.mixed_port = TVN_TRY(read_port(value, "mixedPort"));
  out.socks = TVN_TRY(read_toggle(value, "socks"));
  out.http = TVN_TRY(read_toggle(value, "http"));
  out.redir = TVN_TRY(read_toggle(value, "redir"));
  out.tproxy = TVN_TRY(read_toggle(value, "tproxy"));
  return out;
}

nlohmann::ordered_json ProxyPortChangeOutcome::to_json() const {
  nlohmann::ordered_json out;
  if (saved) {
    out["status"] = "saved";
    return out;
  }
  out["status"] = "conflict";
  out["port"] = port;
  out["transport"] = utils::listener::transport_json(transport);
  return out;
}

// The outer error means that the test could not run; a text inside means that the core refused the
// configuration, and no text that it accepted it. This body always fails, so a change that uses it
// ends before any file is written.
runtime::Task<Result<std::optional<std::string>>> PortChangeServices::validate_runtime_text(std::string) {
  co_return fail("the core's configuration test is not available");
}

// Takes the mappings by value and moves them into the job, so the other thread shares nothing with
// the caller. A failure of the job itself is an error with context; what the probe found is in the
// outcome's kind.
runtime::Task<Result<ListenerProbeOutcome>> probe_ports(yaml::Mapping current, yaml::Mapping candidate,
                                                        bool check_current) {
  auto job = runtime::spawn_blocking([current = std::move(current), candidate = std::move(candidate), check_current] {
    return utils::listener::probe_listeners(current, candidate, check_current);
  });
  auto probed = co_await std::move(job);
  if (!probed) co_return fail(std::move(probed.error()).context("proxy port probe task failed"));
  co_return std::move(*probed);
}

// Puts back the layers, the files and the core, in that order. A failure with the files does not
// stop the attempt to bring the core back.
runtime::Task<Status> restore_previous(config::ConfigSnapshot snapshot, bool core_was_running,
                                       core::manager::CoreManager& manager, executor::EffectServices& services) {
  auto store = co_await Config::global();
  store->base()->discard();
  store->settings()->discard();
  store->runtime()->discard();
  auto restored = co_await config::restore_config_snapshot(std::move(snapshot));
  // Without the old files, a runtime file is generated from the layers, whose drafts are gone by
  // now, before the core is started again.
  if (!restored)
    discard(co_await Config::generate_file(), "the restore's own failure is what the caller hears of");
  Status core_back;
  // A failed restart may have left the core stopped or running, so the present mode decides
  // between start and restart. A core that was not running before is left alone.
  if (core_was_running) {
    if (manager.run_state().running_mode() == RunningMode::NotRunning) core_back = co_await services.start_core();
    else core_back = co_await services.restart_core_inner();
  }
  if (restored && core_back) co_return Status{};
  // With the core back, the files' error is the whole answer; otherwise the core's error leads and
  // carries the files' error as context.
  if (core_back) co_return restored;
  Error core_error = std::move(core_back.error());
  if (!restored) core_error.context("failed to restore configuration files: " + restored.error().full());
  co_return fail(std::move(core_error).context("failed to restore the previous core"));
}

// Answers saved, a conflict with its port, or an error. A conflict found by the first probe costs
// only the drafts, as neither a file nor the core has been touched by then.
runtime::Task<Result<ProxyPortChangeOutcome>> apply_proxy_ports(ProxyPortSettings settings,
                                                                core::manager::CoreManager& manager,
                                                                PortChangeServices& services) {
  if (auto range = port_range(settings); !range) co_return std::unexpected(std::move(range.error()));

  auto update_lock = co_await Config::acquire_update_lock();
  auto store = co_await Config::global();
  // The layers come before the exit: its reservation points at them, and an early return drops that
  // reservation, so they have to outlive it.
  auto base_layer = store->base()->layer();
  auto settings_layer = store->settings()->layer();
  auto runtime_layer = store->runtime()->layer();
  // Tests and claims the flag in one atomic step. The refusal returns before `exit` exists, so it
  // cannot clear the flag that another update holds.
  if (manager.update_in_progress.exchange(true)) co_return fail(std::string(config::kUpdateAlreadyRunning));
  CommonExit exit{manager, services};
  exit.flag_claimed = true;

  const auto current_runtime = store->runtime()->committed();
  if (!current_runtime->config) co_return fail("current Runtime Configuration is unavailable");
  // A copy of the committed configuration, kept so that both probes compare against the state
  // before the change.
  yaml::Mapping current = *current_runtime->config;

  auto reserved = draft::reserve_layers({&base_layer, &settings_layer, &runtime_layer});
  if (!reserved) co_return fail(reserved.error().to_error());
  exit.reservation.emplace(std::move(*reserved));

  // Both edits go to drafts and leave the committed values alone. The ports are written twice:
  // here under the core's own keys, where plain `port` is the HTTP one, and below in the settings
  // together with the enabled flags.
  store->base()->edit_draft([&](config::IClashTemp& base) {
    base.mapping().insert("mixed-port", unsigned(settings.mixed_port));
    base.mapping().insert("socks-port", unsigned(settings.socks.port));
    base.mapping().insert("port", unsigned(settings.http.port));
  });
  store->settings()->edit_draft([&](config::IZelto& z) {
    z.zelto_mixed_port = settings.mixed_port;
    z.zelto_socks_port = settings.socks.port;
    z.zelto_socks_enabled = settings.socks.enabled;
    z.zelto_port = settings.http.port;
    z.zelto_http_enabled = settings.http.enabled;
  });

  services.set_pac_endpoint_active(false);
  exit.pac_cleared = true;
  // Set before `kept_override`, because `put_override_back` goes through this store whenever a
  // port is kept.
  exit.override_store = store;
  exit.kept_override = store->mixed_port().exchange_moved_port(0);

  if (auto generated = co_await Config::generate(); !generated)
    co_return fail(std::move(generated.error()).context("failed to generate candidate proxy port configuration"));
  const auto candidate_runtime = store->runtime()->latest();
  if (!candidate_runtime->config) co_return fail("candidate Runtime Configuration is unavailable");
  const yaml::Mapping candidate = *candidate_runtime->config;

  // Remembered now because a failed restart can change the mode, and the roll-back has to know how
  // things were.
  const bool core_was_running = manager.run_state().running_mode() != RunningMode::NotRunning;
  auto first_probe = co_await probe_ports(current, candidate, core_was_running);
  if (auto answer = probe_answer(first_probe)) co_return std::move(*answer);

  // Serialized once: the text that passes validation is the same text that is written below.
  auto text = co_await Config::runtime_yaml_text();
  if (!text) co_return fail(std::move(text.error()).context("failed to serialize candidate proxy port configuration"));
  auto verdict = co_await services.validate_runtime_text(*text);
  if (!verdict) co_return fail(std::move(verdict.error()).context("failed to validate candidate proxy port configuration"));
  if (*verdict) co_return fail("candidate proxy port configuration is invalid: " + **verdict);

  // Has to come before the first write, since every later way back restores this snapshot.
  auto snapshot = co_await config::take_config_snapshot();
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));

  if (auto written = co_await Config::write_runtime_file(std::move(*text)); !written) {
    // A failed write may still have changed something, so the files are restored here; the drafts
    // and the override are left to `exit`.
    auto restored = co_await config::restore_config_snapshot(*snapshot);
    if (!restored) co_return fail(utils::format_rollback_error(std::move(written.error()), std::move(restored.error())));
    co_return fail(std::move(written.error()).context("failed to persist candidate Runtime Configuration"));
  }
  exit.unsettled_files = *snapshot;

  // A failed step from here on puts the drafts, the override, the files and the core back.
  auto roll_back = [&]() -> runtime::Task<Status> {
    // `restore_previous` writes the snapshot back itself; left set, this would make the destructor
    // start a second restore.
    exit.unsettled_files.reset();
    draft::drop_reservation_guard(std::move(*exit.reservation));
    exit.reservation.reset();
    exit.put_override_back();
    co_return co_await restore_previous(*snapshot, core_was_running, manager, services);
  };

  // If no core was running there is nothing to restart, and the new ports are simply saved.
  if (core_was_running) {
    if (auto restarted = co_await services.restart_core_inner(); !restarted) {
      Error restart_error = std::move(restarted.error());
      auto rolled = roll_back();
      auto restored = co_await std::move(rolled);
      if (!restored)
        co_return fail(utils::format_rollback_error(std::move(restart_error), std::move(restored.error()))
                           .context("failed to activate the proxy port configuration"));
      // Another program may have taken a port between the first probe and the restart. Probing
      // again tells that case, answered as a conflict, from a restart that failed for its own
      // reasons.
      auto second_probe = co_await probe_ports(current, candidate, true);
      if (!second_probe) co_return std::unexpected(std::move(second_probe.error()));
      if (second_probe->kind == ListenerProbeOutcome::Kind::Conflict) {
        LOG_WARN(LogType::Config, "Proxy port became unavailable while Mihomo was restarting: {}", restart_error.full());
        co_return ProxyPortChangeOutcome::conflict(second_probe->transport, second_probe->port);
      }
      if (second_probe->kind != ListenerProbeOutcome::Kind::Available) co_return fail(second_probe->message);
      // The ports are free, so the restart's own error is the answer.
      co_return fail(std::move(restart_error).context("failed to activate the proxy port configuration"));
    }
  }

  // The second file is saved only if the first was. When either fails, a core already running on
  // the candidate is restarted with the previous configuration.
  Status saved = with_context(co_await store->base()->latest()->save_config(),
                              "failed to persist Application Merge Configuration");
  if (saved) saved = with_context(co_await store->settings()->latest()->save_file(), "failed to persist selected proxy ports");
  if (!saved) {
    auto rolled = roll_back();
    auto restored = co_await std::move(rolled);
    if (!restored) co_return fail(utils::format_rollback_error(std::move(saved.error()), std::move(restored.error())));
    co_return std::unexpected(std::move(saved.error()));
  }

  // Nothing awaits or returns early from here to the end, so the files, the drafts and the
  // override are settled together.
  exit.unsettled_files.reset();
  draft::commit_reservation(std::move(*exit.reservation));
  exit.reservation.reset();
  exit.committed = true;
  // Asked for after the commit, so whoever refreshes finds the new values committed.
  store->services().request_refresh(notify::RefreshKind::ClashConfig);
  store->services().request_refresh(notify::RefreshKind::ZeltoConfig);
  LOG_INFO(LogType::Config, "Proxy port configuration applied and persisted");
  co_return ProxyPortChangeOutcome{};
}

}  // namespace tolvane::feat::listener
