/*
 * Collects the inputs of one pipeline run from the shared configuration, runs it and converts the
 * outcome. `enhance_for_store` awaits the two-argument `enhance_config`, which snapshots the store
 * and awaits the one-argument overload; the outcome then moves field by field into the store's
 * record.
 */
#include "src/enhance/store-pipeline.h"

namespace tolvane::enhance {

namespace {

runtime::Task<Result<EnhanceOutcome>> start_run(EnhanceInputs inputs) { return enhance_config(std::move(inputs)); }

}  // namespace

runtime::Task<Result<EnhanceOutcome>> enhance_config(config::IProfiles profiles,
                                                     std::shared_ptr<DiscardedKeys> discarded) {
  auto global = config::Config::global();
  std::shared_ptr<config::Config> store = co_await std::move(global);
  EnhanceInputs in;
  // Copies of the latest values: each layer's lock is held only while the snapshot is taken.
  in.base = store->base()->latest()->mapping();
  // Reads `profiles.current`, so it has to stand before `profiles` is moved into the inputs.
  in.settings = read_enhance_settings(*store->settings()->latest(), profiles.current.value_or(std::string()));
  in.profiles = std::move(profiles);
  // The callback shares ownership of `discarded` and so keeps it alive as long as the callback
  // lives; without one, no callback is assigned.
  if (discarded)
    in.publish_discarded = [discarded = std::move(discarded)](std::vector<std::string> names) {
      discarded->publish(std::move(names));
    };
  auto run = start_run(std::move(in));
  co_return co_await std::move(run);
}

config::EnhanceResult to_enhance_result(EnhanceOutcome outcome) {
  config::EnhanceResult r;
  r.config = std::move(outcome.config);
  r.exists_keys = std::move(outcome.exists_keys);
  for (auto& [uid, lines] : outcome.chain_logs) {
    // Creates the entry even for a uid with no lines.
    auto& out = r.chain_logs[uid];
    out.reserve(lines.size());
    for (auto& line : lines) out.emplace_back(std::move(line.level), std::move(line.text));
  }
  auto& d = outcome.dns_decision;
  // Filled by position, so the order must match the members of `DnsOverrideObservation`.
  r.dns_observation = config::DnsOverrideObservation{std::move(d.policy_fingerprint), std::move(d.confirmation),
                                                     std::move(d.profile_uid), d.apply_override, d.enabled};
  return r;
}

runtime::Task<Result<config::EnhanceResult>> enhance_for_store(config::IProfiles profiles,
                                                               std::shared_ptr<DiscardedKeys> discarded) {
  auto op = enhance_config(std::move(profiles), std::move(discarded));
  auto outcome = co_await std::move(op);
  // A failed run passes its error on unconverted.
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  co_return to_enhance_result(std::move(*outcome));
}

}  // namespace tolvane::enhance
