// The cached update at the next start: which versions are still offered, the dialog on the recording
// shell, and what happens to the cache on each way out, with the 30 s limit on the manual clock.
#include <gtest/gtest.h>

#include "libs/i18n/translate.h"
#include "libs/runtime/manual-clock.h"
#include "src/core/manager/version-compare.h"
#include "src/main/startup/pending-update.h"
#include "src/main/startup/tests/startup-fixture.h"

namespace tolvane::main::startup::testing {
namespace {

using core::manager::is_build_variant_of;

// A cached version is offered only when it ranks above the running one, so an equal pair such as
// 2.0.0 over 2.0.0 is refused.
TEST(StartupSequenceUpdateVersions, WhichCachedVersionsAreStillOffered) {
  struct Case {
    const char* cached;
    const char* current;
    bool offered;
  };
  // A leading v and a missing last number are accepted: v2.1 beats 2.0.9. A prerelease ranks below
  // its release, so 2.0.0-beta is not offered over 2.0.0. The plain 2.0.0 is offered to a running
  // 2.0.0+7, yet 2.0.0-rc is not offered to 2.0.0-rc+7. The x in 2.x.5 cannot be counting as 0,
  // since 2.0.5 would rank below 2.4.
  for (const Case& c : {Case{"2.0.1", "2.0.0", true}, Case{"2.0.0", "2.0.0", false}, Case{"v2.1", "2.0.9", true},
                        Case{"2.0.0-beta", "2.0.0", false}, Case{"2.0.0", "2.0.0+7", true},
                        Case{"2.0.0-rc", "2.0.0-rc+7", false}, Case{"2.x.5", "2.4", true}, Case{"1.9", "2.0.0", false}}) {
    // The running version goes in first and the cached one second, the reverse of the row's order.
    EXPECT_EQ(cached_version_offered(c.current, c.cached), c.offered) << c.cached << " over " << c.current;
  }
}

// The relation has a direction: the first version must be the second one plus a build text, so two
// equal texts are not variants, even when both carry the same +a.
TEST(StartupSequenceUpdateVersions, ABuildVariantIsTheBaseWithABuildTextAndNoPrerelease) {
  struct Case {
    const char* running;
    const char* other;
    bool variant;
  };
  // Everything after the first plus sign is the build text, so 2.0.2+a+b still has the base 2.0.2,
  // while a bare trailing plus is no build text. Leading lowercase v's are dropped, even two of
  // them, but a capital V is not.
  for (const Case& c : {Case{"2.0.2+autobuild", "2.0.2", true}, Case{"vv2.0.2+autobuild", "v2.0.2", true},
                        Case{"2.0.2+a+b", "2.0.2", true}, Case{"2.0.2", "2.0.2", false}, Case{"2.0.2+", "2.0.2", false},
                        Case{"2.0.2-beta+a", "2.0.2-beta", false}, Case{"2.0.2+a", "2.0.2+a", false},
                        Case{"2.0.2+a", "2.0.3", false}, Case{"V2.0.2+a", "2.0.2", false}}) {
    EXPECT_EQ(is_build_variant_of(c.running, c.other), c.variant) << c.running << " / " << c.other;
  }
}

class StartupSequencePendingUpdate : public StartupTest {
 protected:
  // The defaults lead to an installation: the record and the offer both name 2.0.1 while the
  // program runs 2.0.0. The locale is pinned because the dialog's texts are compared word for
  // word.
  StartupSequencePendingUpdate() {
    i18n::set_locale("en");
    updates->meta = UpdateCacheMeta{"2.0.1", "2023-11-14T22:13:20+00:00"};
    updates->offer = std::optional(OfferedUpdate{"2.0.1", {}});
  }
  // Reads `updates` at each call, so a test may put a fresh double there between two checks.
  bool check() { return run(check_pending_update_at_startup(updates)).value(); }
  std::shared_ptr<UpdatesDouble> updates = std::make_shared<UpdatesDouble>();
};

TEST_F(StartupSequencePendingUpdate, AnInstallThatStartsDeletesTheCacheAndAnswersTrue) {
  EXPECT_TRUE(check());
  auto asked = app_->dialogs->shown();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Clash Zelto Update");
  EXPECT_EQ(asked[0].message, "A new version (v2.0.1) has been downloaded and is ready to install.");
  EXPECT_EQ(asked[0].yes_label, "Install Now");
  EXPECT_EQ(asked[0].no_label, "Later");
  // The whole list is compared, so order counts: the package is loaded before the splash shows,
  // and the cache is deleted only after the installer was started. A started installation does not
  // close the splash.
  EXPECT_EQ(updates->calls(), (std::vector<std::string>{"read", "check", "load 2.0.1", "splash 2.0.1",
                                                         "install 2.0.1 package", "clean"}));
  EXPECT_TRUE(logs_->contains("[System] Update cache version (2.0.1) > current (2.0.0), asking user to install"));
  EXPECT_TRUE(logs_->contains("[System] Installing cached update v2.0.1 at startup..."));
  EXPECT_TRUE(logs_->contains("[System] Update v2.0.1 install triggered at startup"));

  i18n::set_locale("zh");
  // The fresh double gets a record but no offer; declining the dialog ends the check before the
  // endpoint would be asked.
  updates = std::make_shared<UpdatesDouble>();
  updates->meta = UpdateCacheMeta{"2.0.1", "2023-11-14T22:13:20+00:00"};
  app_->dialogs->answer_with(false);
  EXPECT_FALSE(check());
  // The recording dialogs keep the first question too, so the Chinese one is at index 1.
  EXPECT_EQ(app_->dialogs->shown()[1].title, "版本升级");
  EXPECT_EQ(app_->dialogs->shown()[1].message, "新版本 (v2.0.1) 已下载完成，是否立即安装？");
}

// Every other end answers false; the cache stays exactly where the offer should come again.
TEST_F(StartupSequencePendingUpdate, TheCacheIsKeptOrDeletedByHowTheOfferEnded) {
  struct Case {
    const char* name;
    // Changes one thing in an otherwise installable set-up, so the row's outcome comes from that
    // change alone.
    std::function<void(UpdatesDouble&, platform::shell::RecordingDialogs&)> arrange;
    bool cleaned;
    // Null means that the check must log no "[System]" line at all.
    const char* logged;
  };
  // An unusable package expects no "clean" from the check, because `load_cached_update` deletes
  // the cache itself by its contract. A failed check or installation keeps the cache for the next
  // launch.
  const std::vector<Case> cases = {
      {"later", [](UpdatesDouble&, auto& d) { d.answer_with(false); }, false,
       "[System] User skipped update install, starting normally"},
      {"check fails", [](UpdatesDouble& u, auto&) { u.offer = fail(Error("offline").context("endpoint")); }, false,
       "[System] Failed to check for update at startup: endpoint: offline, will retry next launch"},
      {"no update", [](UpdatesDouble& u, auto&) { u.offer = std::nullopt; }, true,
       "[System] No update available from server, cache may be stale, cleaning up"},
      {"package unusable", [](UpdatesDouble& u, auto&) { u.package = std::nullopt; }, false, "[System] Update cache"},
      {"install fails", [](UpdatesDouble& u, auto&) { u.install_result = fail("installer refused"); }, false,
       "[System] Startup install failed: installer refused, will retry next launch"},
      {"not newer", [](UpdatesDouble& u, auto&) { u.meta->version = "2.0.0"; }, true,
       "[System] Update cache version (2.0.0) <= current (2.0.0), cleaning up"},
      {"no cache", [](UpdatesDouble& u, auto&) { u.meta.reset(); }, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updates = std::make_shared<UpdatesDouble>();
    updates->meta = UpdateCacheMeta{"2.0.1", "2023-11-14T22:13:20+00:00"};
    updates->offer = std::optional(OfferedUpdate{"2.0.1", {}});
    // The dialogs outlive a row, so the refusal set by "later" must be undone here, before the row
    // makes its own changes.
    app_->dialogs->answer_with(true);
    logs_->clear();
    c.arrange(*updates, *app_->dialogs);
    EXPECT_FALSE(check());
    EXPECT_EQ(updates->called("clean"), c.cleaned);
    if (c.logged) EXPECT_TRUE(logs_->contains(c.logged));
    else EXPECT_FALSE(logs_->contains("[System]"));
    // Reads as an implication: if the installer was called, the splash must have been closed. Only
    // the "install fails" row gets that far.
    EXPECT_FALSE(updates->called("install 2.0.1 package") && !updates->called("splash closed"));
  }
}

TEST_F(StartupSequencePendingUpdate, AClosedDialogAndAMissingDialogCountAsLater) {
  // Holding the question lets the test close it without an answer; the check runs as a spawned
  // task meanwhile.
  app_->dialogs->hold_questions(true);
  auto checking = runtime::spawn(*rt_, check_pending_update_at_startup(updates));
  ASSERT_TRUE(test_support::eventually([&] { return app_->dialogs->held() == 1; }));
  ASSERT_TRUE(app_->dialogs->close_held());
  EXPECT_FALSE(runtime::block_on(*rt_, checking.join()).value());
  EXPECT_TRUE(logs_->contains("[System] User skipped update install, starting normally"));
  EXPECT_FALSE(updates->called("check"));

  forget_handle();
  notify::Handle::init(platform::shell::RecordingApp::create({"dialog"})->handle());
  EXPECT_FALSE(check());
  // The double is the same in both halves, so this covers the closed dialog as well.
  EXPECT_FALSE(updates->called("clean"));
}

TEST_F(StartupSequencePendingUpdate, AnInstallPastThirtySecondsFailsAndClosesTheSplash) {
  // The manual clock has to be in place before the check is spawned, so that its timers are armed
  // on it.
  runtime::ScopedManualClock clock;
  updates->install_hangs = true;
  auto checking = runtime::spawn(*rt_, check_pending_update_at_startup(updates));
  // The installation's own wait and the limit.
  ASSERT_TRUE(test_support::timers_settle_at(*clock, 2));
  // Stopping at 29 s and then adding one second pins the limit to exactly 30 s.
  clock->advance(std::chrono::seconds(29));
  EXPECT_FALSE(updates->called("splash closed"));
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(runtime::block_on(*rt_, checking.join()).value());
  EXPECT_TRUE(logs_->contains("[System] Startup install failed: install timed out (30s), will retry next launch"));
  EXPECT_TRUE(updates->called("splash closed"));
  // A timeout is treated like a refused installer: the cache stays for the next launch.
  EXPECT_FALSE(updates->called("clean"));
}

TEST_F(StartupSequencePendingUpdate, AutomaticChecksOffDeleteTheCacheWithoutAsking) {
  settings("auto_check_update: false\n");
  EXPECT_FALSE(check());
  // Not even "read" appears: the setting is looked at before the pending record.
  EXPECT_EQ(updates->calls(), std::vector<std::string>{"clean"});
  EXPECT_TRUE(app_->dialogs->shown().empty());
}

}  // namespace
}  // namespace tolvane::main::startup::testing
