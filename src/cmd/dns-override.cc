// `set_dns_override`: the active profile's DNS override switched on or off, and the running core
// made to follow at once.
//
// A profile with DNS policy entries of its own is switched on only with the user's confirmation of
// exactly those entries: the first call answers their fingerprint, and a repeat that sends it back
// goes through. The profile-list lock, then the configuration-update lock, then the settings
// layer's reservation keep this change apart from profile switches and every other configuration
// update; the guards end in reverse, whichever way the command ends. Until the reservation is
// committed every failure leaves the settings as they were.
#include <string>

#include "libs/draft/draft.h"
#include "libs/runtime/task.h"
#include "src/cmd/command-services.h"
#include "src/cmd/handlers.h"
#include "src/config/config.h"
#include "src/config/profile-services.h"
#include "src/config/yaml-file.h"
#include "src/utils/dirs.h"

namespace tolvane::cmd {
namespace {

constexpr std::string_view kActiveProfileChanged = "The active profile changed; retry the DNS setting";

Json applied() { return Json{{"status", "applied"}}; }
Json confirmation_required(const std::string& source) {
  return Json{{"status", "confirmation_required"}, {"source", source}};
}

// The override file must read as a mapping before it is switched on; what it holds is not kept.
runtime::Task<Status> check_dns_config_file() {
  auto home = utils::dirs::app_home_dir();
  if (!home) co_return std::unexpected(std::move(home).error());
  auto read = config::yaml_file::read_mapping(*home / "dns_config.yaml");
  auto mapping = co_await std::move(read);
  if (!mapping) co_return std::unexpected(std::move(mapping).error());
  co_return Status{};
}

runtime::Task<Result<Json>> set_dns_override(CommandServices& services, std::string profile_uid, bool enabled,
                                             std::optional<std::string> confirmation) {
  auto profiles_lock = co_await config::Config::acquire_profiles_lock();
  auto update_lock = co_await config::Config::acquire_update_lock();
  auto store = co_await config::Config::global();

  const auto profiles = store->profiles()->committed();
  if (!profiles->current || *profiles->current != profile_uid) co_return fail(std::string(kActiveProfileChanged));
  auto mapping_op = profiles->current_mapping();
  auto mapping = co_await std::move(mapping_op);
  if (!mapping) co_return std::unexpected(std::move(mapping).error());
  auto source = config::profile_dns_policy_fingerprint(profile_uid, *mapping);
  if (!source) co_return std::unexpected(std::move(source).error());

  if (enabled) {
    if (*source && confirmation != *source) co_return confirmation_required(**source);
    auto check = check_dns_config_file();
    if (Status readable = co_await std::move(check); !readable) co_return std::unexpected(std::move(readable).error());
  }

  auto settings = store->settings();
  auto handle = settings->layer();
  auto reservation = draft::reserve_layers({&handle});
  if (!reservation) co_return std::unexpected(reservation.error().to_error());
  auto set_entry = [&](config::ProfileDnsSettings entry) {
    settings->edit_draft([&](config::IZelto& z) { z.profile_dns_settings[profile_uid] = entry; });
  };
  set_entry({enabled, enabled ? *source : std::nullopt});

  auto update = services.update_config();
  if (Status updated = co_await std::move(update); !updated) {
    draft::drop_reservation_guard(std::move(*reservation));
    co_return std::unexpected(std::move(updated).error());
  }

  Json answer = applied();
  if (enabled) {
    // The build may still have withheld the override (the entries changed since the check above).
    const auto observation = store->runtime()->committed()->dns_observation;
    if (observation && !observation->applied) {
      set_entry({false, std::nullopt});
      if (observation->current_confirmation) answer = confirmation_required(*observation->current_confirmation);
    }
  }
  draft::commit_reservation(std::move(*reservation));
  auto committed = settings->committed();
  Status saved = co_await committed->save_file();
  store->services().request_refresh(notify::RefreshKind::ZeltoConfig);
  store->services().request_refresh(notify::RefreshKind::ClashConfig);
  if (!saved) co_return std::unexpected(std::move(saved).error());
  co_return answer;
}

}  // namespace

namespace body {

runtime::Task<CommandResult> set_dns_override(CommandServices& services, Args args) {
  auto op = cmd::set_dns_override(services, args.text("profileUid"), args.flag("enabled"),
                                  args.optional_text("confirmation"));
  auto outcome = co_await std::move(op);
  if (!outcome) co_return reject(error_code_of(outcome.error(), codes::kDnsOverrideUpdateFailed));
  co_return std::move(*outcome);
}

}  // namespace body
}  // namespace tolvane::cmd
