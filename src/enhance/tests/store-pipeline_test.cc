/*
 * Tests the enhancement pipeline as the config store drives it: files are written below a test
 * home directory, settings are edited as drafts, and generate_runtime calls the pipeline through
 * the services' enhance hook. The checks read the latest runtime afterwards. One test follows the
 * layers and the discarded keys, the other the DNS confirmation, which has to match the profile's
 * fingerprint before the override is applied.
 */
#include "src/enhance/store-pipeline.h"

#include <gtest/gtest.h>

#include "src/config/profile-services.h"
#include "src/config/tests/store-fixture.h"

namespace tolvane::enhance {
namespace {

class StorePipeline : public config::testing::StoreTest {};

TEST_F(StorePipeline, GenerationRunsThePipelineOnTheStoresLayers) {
  // mode and mixed-port are each set in more than one layer, so the final values show which layer
  // wins.
  put(home_ / "profiles" / "p.yaml", "mode: global\nproxies: []\ndns: {nameserver-policy: {'+.lan': system}}\n");
  put(home_ / "profiles" / "m.yaml", "mixed-port: 1\n");
  auto s = store();
  s->settings()->edit_draft([](config::IZelto& z) {
    z.enable_dns_settings = true;
    // DNS override is switched on for the profile, but with a confirmation that cannot equal a
    // real fingerprint.
    z.profile_dns_settings["p"] = {true, "stale"};
  });
  s->base()->edit_draft([](config::IClashTemp& b) { b.mapping().insert("mixed-port", 4321); });
  auto discarded = std::make_shared<DiscardedKeys>(nullptr);
  // The hook hands the same DiscardedKeys to the pipeline that the test keeps, so the notice can
  // be read after the run.
  services_->enhance = [discarded](config::IProfiles l) { return enhance_for_store(std::move(l), discarded); };
  config::IProfiles list;
  list.current = "p";
  config::PrfItem p, m;
  p.uid = "p", p.type = "local", p.file = "p.yaml", p.name = "Mine";
  m.uid = "Merge", m.type = "merge", m.file = "m.yaml";
  list.items = std::vector<config::PrfItem>{p, m};
  auto generated = run(config::Config::generate_runtime(list));
  ASSERT_TRUE(generated) << generated.error().full();
  auto rt = s->runtime()->latest();
  ASSERT_TRUE(rt->config);
  // The base layer's draft is the latest value: its port wins over the global Merge's.
  EXPECT_EQ(rt->config->get("mixed-port")->as_u64(), 4321u);
  EXPECT_EQ(*rt->config->get("mode")->as_string(), "rule");
  // The profile's own mode value is replaced, yet the key still counts as one that existed.
  EXPECT_TRUE(rt->exists_keys.contains("mode"));
  ASSERT_TRUE(rt->chain_logs.contains("Merge"));
  // The port set by Merge loses to the base layer. That shows twice: as a warning in the chain log
  // under the item's uid, and as the notice naming the key.
  EXPECT_EQ(rt->chain_logs.at("Merge").at(0).first, "warn");
  EXPECT_EQ(discarded->take_notice(), "mixed-port");
  ASSERT_TRUE(rt->dns_observation);
  EXPECT_EQ(rt->dns_observation->profile_uid, "p");
  EXPECT_EQ(rt->dns_observation->used_confirmation, "stale");
  ASSERT_TRUE(rt->dns_observation->current_confirmation);
  EXPECT_EQ(rt->dns_observation->current_confirmation->size(), 64u);
  // The override was asked for but not applied, because the stored text "stale" differs from the
  // current fingerprint.
  EXPECT_TRUE(rt->dns_observation->requested);
  EXPECT_FALSE(rt->dns_observation->applied);
}

// The fingerprint a confirmation is made of (from the profile's mapping, as the command that
// confirms the override reads it) and the one the store's generation compares it with are one
// value, whatever the order of the keys in the profile.
class ReviewDnsFingerprint : public config::testing::StoreTest {};

TEST_F(ReviewDnsFingerprint, OneValueForTheStoreAndThePipelineInAnyKeyOrder) {
  const char* orders[] = {
      "mode: rule\ndns:\n  proxy-server-nameserver: [1.1.1.1]\n"
      "  nameserver-policy:\n    'geosite:cn': [223.5.5.5]\n    '+.lan': system\n",
      "dns:\n  nameserver-policy:\n    '+.lan': system\n    'geosite:cn': [223.5.5.5]\n"
      "  proxy-server-nameserver: [1.1.1.1]\nmode: rule\n",
  };
  // Only this file supplies hosts, so finding that key in the final config proves that the DNS
  // override was really merged.
  put(home_ / "dns_config.yaml", "hosts: {o.example: 127.0.0.1}\n");
  auto s = store();
  services_->enhance = [](config::IProfiles l) { return enhance_for_store(std::move(l)); };
  config::IProfiles list;
  list.current = "p";
  config::PrfItem p;
  p.uid = "p", p.type = "local", p.file = "p.yaml";
  list.items = std::vector<config::PrfItem>{p};

  std::optional<std::string> confirmed;  // given while the profile had the first order
  for (const char* text : orders) {
    SCOPED_TRACE(text);
    put(home_ / "profiles" / "p.yaml", text);
    auto mapping = run(list.current_mapping());
    ASSERT_TRUE(mapping) << mapping.error().full();
    auto direct = config::profile_dns_policy_fingerprint("p", *mapping);
    ASSERT_TRUE(direct && *direct);
    // The confirmation is fixed on the first pass. On the second the same value is compared with a
    // profile whose keys are in another order, both at the top level and inside the policy.
    if (!confirmed) confirmed = *direct;
    EXPECT_EQ(**direct, *confirmed);
    s->settings()->edit_draft([&](config::IZelto& z) {
      z.enable_dns_settings = true;
      z.profile_dns_settings["p"] = {true, confirmed};
    });
    auto generated = run(config::Config::generate_runtime(list));
    ASSERT_TRUE(generated) << generated.error().full();
    auto rt = s->runtime()->latest();
    ASSERT_TRUE(rt->dns_observation);
    // The pipeline's own fingerprint must equal the one computed directly above; only then does it
    // set applied.
    EXPECT_EQ(rt->dns_observation->current_confirmation, confirmed);
    EXPECT_TRUE(rt->dns_observation->applied);
    EXPECT_TRUE(rt->config->contains("hosts"));
  }
}

}  // namespace
}  // namespace tolvane::enhance
