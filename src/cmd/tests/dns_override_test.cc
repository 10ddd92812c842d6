// `set_dns_override` through the dispatcher over a home with one active profile. The configuration
// update stands in for the core manager's: the real enhancement pipeline builds the runtime
// configuration (its DNS decision included) from the latest layers and commits it, as a pass the
// core accepted does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/draft/draft.h"
#include "src/cmd/tests/command-fixture.h"
#include "src/config/config.h"
#include "src/enhance/store-pipeline.h"
#include "src/utils/sysproxy-error.h"

namespace tolvane::cmd {
namespace {

using notify::RefreshKind;

// Each test sends `set_dns_override` through the dispatcher and then examines four places: the
// answer, the settings entry, the saved file and the page refreshes. The fixture's update double
// sits between the command and the store: it counts its runs, can fail on demand, and otherwise
// lets the real pipeline build the runtime layer before committing it. The tests steer the outcome
// by the profile text, by the DNS file and by the two optional members the double reads on each
// run. A refused call has to leave all the state untouched, so those tests take the file's text
// first and compare it afterwards.
constexpr const char* kPlainProfile = "proxies: []\n";
// The last line sits four spaces deep, inside `nameserver-policy`, so a test can append another
// line at that depth and so add a policy entry.
constexpr const char* kPolicyProfile = "proxies: []\ndns:\n  nameserver-policy:\n    example.test: 10.0.0.1\n";

class FeatureCommandsDns : public testing::CommandTest {
 protected:
  FeatureCommandsDns() {
    services_->enhance = [](config::IProfiles p) { return enhance::enhance_for_store(std::move(p)); };
    // Runs are counted before a failure is returned, so failed updates show in `updates_` too. A
    // failure or an unsuccessful build returns ahead of the commit.
    services_double_.update = [this]() -> runtime::Task<Status> {
      ++updates_;
      if (update_failure_) co_return std::unexpected(*update_failure_);
      auto store = co_await config::Config::global();
      auto layer = store->runtime()->layer();
      auto reservation = draft::reserve_layers({&layer});
      if (!reservation) co_return std::unexpected(reservation.error().to_error());
      auto generate = config::Config::generate();
      if (Status built = co_await std::move(generate); !built) co_return built;
      // The replacement has to come after the build, which records its own observation, and before
      // the commit, which makes the draft the runtime configuration that the command reads back.
      if (withheld_)
        store->runtime()->edit_draft([this](config::IRuntime& r) { r.dns_observation = withheld_; });
      draft::commit_reservation(std::move(*reservation));
      co_return Status{};
    };
    // Two profiles exist but only p1 is current, so p2 serves as a real profile that is not the
    // active one. The store is renewed last so that it loads these files.
    put(home_ / "profiles.yaml",
        "current: p1\nitems:\n- uid: p1\n  type: local\n  name: one\n  file: p1.yaml\n"
        "- uid: p2\n  type: local\n  name: two\n  file: p2.yaml\n");
    put(home_ / "profiles" / "p1.yaml", kPlainProfile);
    put(home_ / "profiles" / "p2.yaml", kPlainProfile);
    put(home_ / "dns_config.yaml", "dns:\n  enable: true\n");
    renew_store();
  }

  // The answer is "ok " or "err " followed by JSON. Cutting at the first space returns the JSON in
  // both cases, so callers tell success from refusal by the fields: `status` against `code`.
  Json set(bool enabled, std::optional<std::string> confirmation = std::nullopt, std::string uid = "p1") {
    Json args{{"profileUid", std::move(uid)}, {"enabled", enabled}};
    if (confirmation) args["confirmation"] = *confirmation;
    auto shown = call("set_dns_override", std::move(args));
    return Json::parse(shown.substr(shown.find(' ') + 1));
  }
  // The stored entry of `uid` as {"enabled", "confirmation"}, or null without one.
  Json entry(std::string uid = "p1") {
    const auto settings = store()->settings()->latest();
    auto it = settings->profile_dns_settings.find(uid);
    if (it == settings->profile_dns_settings.end()) return Json();
    return Json{{"enabled", it->second.enabled},
                {"confirmation", it->second.confirmation ? Json(*it->second.confirmation) : Json()}};
  }
  // The settings stayed as they were: no entry, no draft, the file untouched, no update, no refresh.
  void expect_nothing_changed(const std::string& file) {
    EXPECT_EQ(entry(), Json());
    EXPECT_FALSE(store()->settings()->has_draft());
    EXPECT_EQ(slurp(home_ / "zelto.yaml"), file);
    EXPECT_EQ(updates_, 0);
    EXPECT_TRUE(refreshes().empty());
    EXPECT_TRUE(config::Config::try_update_lock()) << "the locks are free again";
  }
  // Saves the settings first if no file exists yet, so that a later comparison has a real text to
  // compare with.
  std::string settings_file() {
    if (!fs::exists(home_ / "zelto.yaml")) { EXPECT_TRUE(run(store()->settings()->committed()->save_file())); }
    return slurp(home_ / "zelto.yaml");
  }

  int updates_ = 0;
  std::optional<Error> update_failure_;
  std::optional<config::DnsOverrideObservation> withheld_;
};

TEST_F(FeatureCommandsDns, AProfileWithoutPolicyNeedsNoConfirmation) {
  // A confirmation sent without need is accepted but not stored: the entry's confirmation stays
  // null.
  EXPECT_EQ(set(true, "ignored"), (Json{{"status", "applied"}}));
  EXPECT_EQ(entry(), (Json{{"enabled", true}, {"confirmation", nullptr}}));
  EXPECT_EQ(updates_, 1);
  // Saved, then the settings view refreshed before the base configuration's.
  renew_store();
  EXPECT_EQ(entry(), (Json{{"enabled", true}, {"confirmation", nullptr}}));
  EXPECT_EQ(refreshes(), (std::vector<RefreshKind>{RefreshKind::ZeltoConfig, RefreshKind::ClashConfig}));
}

TEST_F(FeatureCommandsDns, AProfilesOwnPolicyIsSwitchedOnOnlyWithItsFingerprint) {
  put(home_ / "profiles" / "p1.yaml", kPolicyProfile);
  const std::string file = settings_file();
  const Json asked = set(true);
  // Being asked is an answer with a `status`, not an error, and it comes before any update runs.
  ASSERT_EQ(asked["status"], "confirmation_required") << asked.dump();
  const std::string source = asked["source"];
  EXPECT_EQ(source.size(), 64u);
  EXPECT_EQ(source.find_first_not_of("0123456789abcdef"), std::string::npos) << source;
  expect_nothing_changed(file);

  // One character off asks again, with the same fingerprint.
  std::string off = source;
  // A final '0' becomes '1' and any other digit becomes '0', so the text always differs while
  // staying 64 hexadecimal digits. It is refused for its value, not for its form.
  off.back() = off.back() == '0' ? '1' : '0';
  EXPECT_EQ(set(true, off), asked);
  expect_nothing_changed(file);

  // The fingerprint sent back is the one the pipeline's decision accepts.
  EXPECT_EQ(set(true, source), (Json{{"status", "applied"}}));
  EXPECT_EQ(entry(), (Json{{"enabled", true}, {"confirmation", source}}));
  // The pipeline makes its own decision from the stored confirmation, so this shows that the
  // command and the build agree on the fingerprint.
  EXPECT_TRUE(store()->runtime()->committed()->dns_observation->applied);
  EXPECT_NE(slurp(home_ / "zelto.yaml").find(source), std::string::npos);

  // Once the profile's entries change, the earlier confirmation is no longer enough.
  put(home_ / "profiles" / "p1.yaml", std::string(kPolicyProfile) + "    other.test: 10.0.0.2\n");
  const Json again = set(true, source);
  EXPECT_EQ(again["status"], "confirmation_required");
  EXPECT_NE(again["source"], source);
}

TEST_F(FeatureCommandsDns, ABuildThatWithholdsTheOverrideTurnsTheEntryOffAndAsksAgain) {
  put(home_ / "profiles" / "p1.yaml", kPolicyProfile);
  const std::string source = set(true)["source"];
  // The command's own check passes, since the right fingerprint is sent, but the build then
  // reports the override as withheld. The answer's "f00d" can only come from that observation,
  // because the fingerprint of the profile is `source`.
  withheld_ = config::DnsOverrideObservation{"f00d", source, "p1", false, true};
  EXPECT_EQ(set(true, source), (Json{{"status", "confirmation_required"}, {"source", "f00d"}}));
  EXPECT_EQ(entry(), (Json{{"enabled", false}, {"confirmation", nullptr}}));
  // Read again from disk, so the switched-off entry was saved and not just kept in memory.
  renew_store();
  EXPECT_EQ(entry(), (Json{{"enabled", false}, {"confirmation", nullptr}}));
}

TEST_F(FeatureCommandsDns, DisablingNeedsNoFileAndEnablingWithoutItKeepsTheEntry) {
  fs::remove(home_ / "dns_config.yaml");
  put(home_ / "profiles" / "p1.yaml", kPolicyProfile);
  EXPECT_EQ(set(false), (Json{{"status", "applied"}}));
  EXPECT_EQ(entry(), (Json{{"enabled", false}, {"confirmation", nullptr}}));
  // The disabling above ran the update, so the count starts afresh for the enabling that must not
  // reach it.
  updates_ = 0;
  // The inner call still answers with a fingerprint although the DNS file is gone, so the
  // confirmation is asked for before the file is needed. Only the outer call, with its
  // confirmation, fails for want of the file.
  const Json refused = set(true, set(true)["source"].get<std::string>());
  EXPECT_EQ(refused["code"], "DNS_OVERRIDE_UPDATE_FAILED") << refused.dump();
  EXPECT_NE(refused["detail"].get<std::string>().find("dns_config.yaml"), std::string::npos) << refused.dump();
  EXPECT_EQ(entry(), (Json{{"enabled", false}, {"confirmation", nullptr}}));
  EXPECT_EQ(updates_, 0);
}

TEST_F(FeatureCommandsDns, RefusalsBeforeTheUpdateChangeNothing) {
  const std::string file = settings_file();
  // The page's view of the active profile is out of date.
  EXPECT_EQ(set(true, std::nullopt, "p2"),
            (Json{{"code", "DNS_OVERRIDE_UPDATE_FAILED"}, {"detail", "The active profile changed; retry the DNS setting"}}));
  expect_nothing_changed(file);

  {
    // The settings layer is being changed by another operation.
    auto layer = store()->settings()->layer();
    // The reservation lasts to the end of this block, so the command finds the layer taken. It is
    // gone before the settings are checked again.
    auto reservation = draft::reserve_layers({&layer});
    ASSERT_TRUE(reservation);
    EXPECT_EQ(set(false), (Json{{"code", "DNS_OVERRIDE_UPDATE_FAILED"},
                                {"detail", "configuration layer app_lib::config::zelto::IZelto is being changed elsewhere"}}));
  }
  expect_nothing_changed(file);
}

TEST_F(FeatureCommandsDns, AFailedCoreUpdateDropsTheDraftAndAnswersItsCode) {
  const std::string file = settings_file();
  update_failure_ = Error("the core refused the configuration").context("failed to apply the configuration");
  EXPECT_EQ(set(true), (Json{{"code", "DNS_OVERRIDE_UPDATE_FAILED"},
                             {"detail", "failed to apply the configuration: the core refused the configuration"}}));
  // An error that carries a system proxy code keeps it through the added context, and the answer
  // shows that code in place of the command's general one.
  update_failure_ = utils::sysproxy_error(utils::SysproxyError::CoreNotReady).context("system proxy not applied");
  const Json sysproxy = set(false);
  EXPECT_EQ(sysproxy["code"], "SYSPROXY_CORE_NOT_READY") << sysproxy.dump();
  // Both failed calls reached the double and were counted; the reset lets the shared check look at
  // everything else.
  updates_ = 0;
  expect_nothing_changed(file);
}

TEST_F(FeatureCommandsDns, AFailedSaveAfterTheCommitStillRefreshesThePage) {
  (void)settings_file();
  fs::remove(home_ / "zelto.yaml");
  // A directory in the file's place makes the save fail, while the update and the commit before it
  // succeed. The new entry therefore stays in force in memory, and the page must be told although
  // the answer is an error.
  fs::create_directories(home_ / "zelto.yaml");
  const Json refused = set(true);
  EXPECT_EQ(refused["code"], "DNS_OVERRIDE_UPDATE_FAILED") << refused.dump();
  EXPECT_EQ(Json(store()->settings()->committed()->profile_dns_settings.at("p1").enabled), true);
  EXPECT_EQ(refreshes(), (std::vector<RefreshKind>{RefreshKind::ZeltoConfig, RefreshKind::ClashConfig}));
}

}  // namespace
}  // namespace tolvane::cmd
