/*
 * Decides whether an observed DNS override outcome belongs in the settings, and if so commits and
 * saves it. The lookup and the decision work on a plain settings record; the task around them
 * supplies the lock, the reservation and the notices.
 */
#include "src/config/dns-sync.h"

namespace tolvane::config::dns {

ProfileDnsSettings profile_dns_setting(const IZelto& settings, std::string_view uid) {
  auto it = settings.profile_dns_settings.find(std::string(uid));
  if (it != settings.profile_dns_settings.end()) return it->second;
  return ProfileDnsSettings{settings.enable_dns_settings.value_or(false), std::nullopt};
}

bool reconcile_profile_dns(const DnsOverrideObservation& observation, IZelto& settings) {
  if (observation.profile_uid.empty()) return false;
  const ProfileDnsSettings resolved = profile_dns_setting(settings, observation.profile_uid);
  // Both the request and the confirmation must match what is stored now, otherwise the observation
  // was made from an older choice.
  if (observation.requested != resolved.enabled || observation.used_confirmation != resolved.confirmation)
    return false;
  ProfileDnsSettings entry;
  entry.enabled = observation.applied;
  // The confirmation survives only while it equals the current one: stored "A" against current "B"
  // leaves the new entry without any.
  if (resolved.confirmation && observation.current_confirmation == resolved.confirmation)
    entry.confirmation = resolved.confirmation;
  const bool has_entry = settings.profile_dns_settings.contains(observation.profile_uid);
  // Without an entry of its own, the profile gets one even if the values equal the fallback, and
  // that counts as a change.
  if (has_entry && entry == resolved) return false;
  settings.profile_dns_settings[observation.profile_uid] = std::move(entry);
  return true;
}

runtime::Task<Status> sync_profile_dns_settings() {
  ConfigLockGuard lock = co_await Config::acquire_update_lock();
  auto store = co_await Config::global();
  std::optional<DnsOverrideObservation> observation = store->runtime()->committed()->dns_observation;
  if (!observation) co_return Status{};

  auto handle = store->settings()->layer();
  // Reserved before the draft is edited, so a busy layer is left untouched.
  auto reservation = draft::reserve_layers({&handle});
  if (!reservation) co_return std::unexpected(reservation.error().to_error());
  const bool changed =
      store->settings()->edit_draft([&observation](IZelto& z) { return reconcile_profile_dns(*observation, z); });
  if (!changed) {
    draft::drop_reservation_guard(std::move(*reservation));
    co_return Status{};
  }
  draft::commit_reservation(std::move(*reservation));
  if (observation->requested && !observation->applied) {
    store->dns_override_notice().store(true);
    store->services().raise_notice(notify::NoticeStatus::DnsOverrideAutoDisabled, "");
  }
  auto committed = store->settings()->committed();
  Status saved = co_await committed->save_file();
  // Requested even after a failed save, because the committed settings have already changed in
  // memory.
  store->services().request_refresh(notify::RefreshKind::ZeltoConfig);
  co_return saved;
}

}  // namespace tolvane::config::dns
