/*
 * Checks how an observation of a profile's DNS override changes the settings stored for that
 * profile. The table test calls reconcile_profile_dns on a bare IZelto. The fixture tests write
 * zelto.yaml, plant an observation in the runtime layer, run sync_profile_dns_settings, and then
 * look at the committed settings, the file, the notices and the refresh requests. The file is
 * written before observe(), because that is where a test first uses the store.
 */
#include "src/config/dns-sync.h"

#include <gtest/gtest.h>

#include "src/config/tests/store-fixture.h"
#include "src/config/yaml-file.h"

namespace tolvane::config::dns {
namespace {

namespace fs = std::filesystem;

using config::testing::StoreTest;

// The parameters are not in member order: the aggregate starts with the current confirmation and
// ends with the requested flag. The initialiser is positional, so swapping the two optional
// strings or the two flags would still compile.
DnsOverrideObservation obs(bool requested, std::optional<std::string> used, std::optional<std::string> current,
                           bool applied, std::string uid = "p1") {
  return DnsOverrideObservation{std::move(current), std::move(used), std::move(uid), applied, requested};
}

// An observation counts only if its requested flag and used confirmation match what is stored.
// With {true, "X"} stored, one that used "Z" is stale and changes nothing. One that matches but
// was not applied gives {false, none}, even though a current confirmation "Y" exists.
TEST(ReconcileProfileDns, Cases) {
  using Entry = std::optional<ProfileDnsSettings>;
  struct Case {
    const char* name;
    Entry stored;
    // Goes into enable_dns_settings and stands in for the stored flag when the profile has no
    // entry of its own.
    std::optional<bool> global;
    DnsOverrideObservation observation;
    bool changed;
    // Empty means that no entry for p1 may exist afterwards, which differs from an entry that is
    // switched off.
    Entry after;
  } cases[] = {
      {"withheld: the entry is switched off and loses its confirmation", ProfileDnsSettings{true, "X"}, std::nullopt,
       obs(true, "X", "Y", false), true, ProfileDnsSettings{false, std::nullopt}},
      {"confirmed and applied: unchanged", ProfileDnsSettings{true, "X"}, std::nullopt, obs(true, "X", "X", true),
       false, ProfileDnsSettings{true, "X"}},
      {"no entry, global off: an entry is written", std::nullopt, false, obs(false, std::nullopt, std::nullopt, false),
       true, ProfileDnsSettings{false, std::nullopt}},
      {"no entry, global absent counts as off", std::nullopt, std::nullopt,
       obs(false, std::nullopt, std::nullopt, false), true, ProfileDnsSettings{false, std::nullopt}},
      {"stale: requested differs", ProfileDnsSettings{true, "X"}, std::nullopt, obs(false, "X", "X", false), false,
       ProfileDnsSettings{true, "X"}},
      {"stale: used confirmation differs", ProfileDnsSettings{true, "X"}, std::nullopt, obs(true, "Z", "X", true),
       false, ProfileDnsSettings{true, "X"}},
      {"stale: used confirmation absent", ProfileDnsSettings{true, "X"}, std::nullopt,
       obs(true, std::nullopt, "X", true), false, ProfileDnsSettings{true, "X"}},
      {"no confirmation kept without a current one", ProfileDnsSettings{true, "X"}, std::nullopt,
       obs(true, "X", std::nullopt, true), true, ProfileDnsSettings{true, std::nullopt}},
      {"empty uid: unchanged", std::nullopt, true, obs(true, std::nullopt, std::nullopt, false, ""), false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    IZelto z;
    z.enable_dns_settings = c.global;
    if (c.stored) z.profile_dns_settings["p1"] = *c.stored;
    // A second profile is present in every row, so a change that reaches beyond the observed uid
    // is caught.
    z.profile_dns_settings["other"] = ProfileDnsSettings{true, "O"};
    EXPECT_EQ(reconcile_profile_dns(c.observation, z), c.changed) << c.name;
    // Looked up with find, because operator[] would insert a default entry and hide a missing one.
    auto it = z.profile_dns_settings.find("p1");
    Entry after = it == z.profile_dns_settings.end() ? Entry() : Entry(it->second);
    EXPECT_EQ(after, c.after) << c.name;
    EXPECT_EQ(z.profile_dns_settings.at("other"), (ProfileDnsSettings{true, "O"})) << c.name;
  }
}

class DnsSyncTest : public StoreTest {
 protected:
  // Sets the observation in the runtime layer's draft and applies it. An empty optional stands for
  // nothing observed.
  void observe(std::optional<DnsOverrideObservation> o) {
    auto s = store();
    s->runtime()->edit_draft([&](IRuntime& r) { r.dns_observation = o; });
    s->runtime()->apply();
  }
  std::vector<std::pair<notify::NoticeStatus, std::string>> notices() { return services_->notices(); }
};

TEST_F(DnsSyncTest, WithheldOverrideIsSavedNoticedAndRefreshed) {
  put(home_ / "zelto.yaml", "profile_dns_settings:\n  p1:\n    enabled: true\n    confirmation: X\n");
  observe(obs(true, "X", "Y", false));
  ASSERT_TRUE(run(sync_profile_dns_settings()));
  auto s = store();
  EXPECT_EQ(s->settings()->committed()->profile_dns_settings.at("p1"), (ProfileDnsSettings{false, std::nullopt}));
  // A draft or reservation left behind would get in the way of the next change to this layer.
  EXPECT_FALSE(s->settings()->has_draft());
  EXPECT_FALSE(s->settings()->reservation_held());
  // Read from disk and not through the store, so the check proves the save and not just the change
  // in memory.
  auto saved = run(yaml_file::read_yaml<IZelto>(home_ / "zelto.yaml"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->profile_dns_settings.at("p1"), (ProfileDnsSettings{false, std::nullopt}));
  EXPECT_TRUE(store()->dns_override_notice().load());
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].first, notify::NoticeStatus::DnsOverrideAutoDisabled);
  EXPECT_EQ(notices()[0].second, "");
  EXPECT_EQ(refreshes(), std::vector<notify::RefreshKind>{notify::RefreshKind::ZeltoConfig});
  EXPECT_TRUE(Config::try_update_lock());  // released
}

TEST_F(DnsSyncTest, NothingToDoSavesNothingAndRequestsNoRefresh) {
  // Three ways to have nothing to do: no observation, an empty uid, and an override applied with
  // the confirmation already stored.
  for (const auto& o : {std::optional<DnsOverrideObservation>(), std::optional(obs(true, std::nullopt, std::nullopt, false, "")),
                        std::optional(obs(true, "X", "X", true))}) {
    fs::remove(home_ / "zelto.yaml");
    renew_store();
    put(home_ / "zelto.yaml", "profile_dns_settings:\n  p1:\n    enabled: true\n    confirmation: X\n");
    const std::string before = slurp(home_ / "zelto.yaml");
    observe(o);
    ASSERT_TRUE(run(sync_profile_dns_settings()));
    EXPECT_EQ(slurp(home_ / "zelto.yaml"), before);
    EXPECT_FALSE(store()->settings()->has_draft());
    EXPECT_FALSE(store()->settings()->reservation_held());
  }
  EXPECT_TRUE(refreshes().empty());
  EXPECT_TRUE(notices().empty());
}

// The missing entry is written even though it only says off, and that alone asks for a refresh. No
// notice follows, since the override was not requested in the first place.
TEST_F(DnsSyncTest, NewEntryWithoutNoticeWhenNothingWasAskedFor) {
  put(home_ / "zelto.yaml", "enable_dns_settings: false\n");
  observe(obs(false, std::nullopt, std::nullopt, false));
  ASSERT_TRUE(run(sync_profile_dns_settings()));
  EXPECT_EQ(store()->settings()->committed()->profile_dns_settings.at("p1"), (ProfileDnsSettings{false, std::nullopt}));
  EXPECT_NE(slurp(home_ / "zelto.yaml").find("p1:"), std::string::npos);
  EXPECT_FALSE(store()->dns_override_notice().load());
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(refreshes().size(), 1u);
}

TEST_F(DnsSyncTest, BusySettingsLayerIsAnErrorAndChangesNothing) {
  // The same observation makes the test above write an entry, so the empty map checked below shows
  // that the busy layer stopped it.
  observe(obs(false, std::nullopt, std::nullopt, false));
  auto s = store();
  auto handle = s->settings()->layer();
  auto elsewhere = draft::reserve_layers({&handle});
  ASSERT_TRUE(elsewhere);
  auto r = run(sync_profile_dns_settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configuration layer app_lib::config::zelto::IZelto is being changed elsewhere");
  EXPECT_TRUE(s->settings()->committed()->profile_dns_settings.empty());
  EXPECT_TRUE(Config::try_update_lock());
  // Held until after the checks, so the layer stays reserved for the whole sync.
  draft::drop_reservation_guard(std::move(*elsewhere));
}

TEST_F(DnsSyncTest, SaveFailureKeepsTheCommittedEntryAndStillRefreshes) {
  put(home_ / "zelto.yaml", "profile_dns_settings:\n  p1:\n    enabled: true\n    confirmation: X\n");
  observe(obs(true, "X", "Y", false));
  // A folder takes the file's place, so the save fails whatever rights the user has. This has to
  // follow observe(), which needs the readable file to load the settings.
  fs::remove(home_ / "zelto.yaml");
  fs::create_directories(home_ / "zelto.yaml");
  auto r = run(sync_profile_dns_settings());
  ASSERT_FALSE(r);
  // The error is returned, but the override stays switched off in memory, and the notice and the
  // refresh still go out.
  EXPECT_EQ(store()->settings()->committed()->profile_dns_settings.at("p1").enabled, false);
  EXPECT_EQ(refreshes().size(), 1u);
  EXPECT_EQ(notices().size(), 1u);
}

}  // namespace
}  // namespace tolvane::config::dns
