/*
 * Follows a settings or base configuration patch from its changed fields to the effects they call
 * for, and on to the commit or the rollback. patch and clash run a whole transaction against a
 * test home, while effect runs a single effect without one, so drafts it leaves behind stay for
 * the test to inspect or discard. The services are a recording double, which fails a call when its
 * exact recorded name, arguments included, is in `failing`. The constructor brings a committed
 * runtime and its generated file into place and snapshots the files that rollbacks are measured
 * against.
 */
#include "src/feat/patch.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "libs/logging/capture.h"
#include "src/config/tests/store-fixture.h"
#include "src/config/tests/yaml-fixture.h"
#include "src/notify/handle.h"
#include "src/feat/effects.h"
#include "src/feat/tests/effects-double.h"

namespace tolvane::feat {
namespace {

using config::IZelto;
using config::testing::parse_mapping;
using notify::RefreshKind;
using effects::Effect;
using effects::EffectSet;
using enum Effect;

using testing::EffectsDouble;

class SettingsPatchTest : public config::testing::StoreTest {
 protected:
  SettingsPatchTest() {
    // The runtime configuration carries the latest base configuration and settings ports.
    services_->enhance = [](config::IProfiles) -> runtime::Task<Result<config::EnhanceResult>> {
      auto store = co_await config::Config::global();
      config::EnhanceResult r;
      r.config = store->base()->latest()->mapping();
      // Inserted after the base mapping so that the settings win: with 7897 in the base and 7900
      // in the settings, the runtime gets 7900.
      if (auto port = store->settings()->latest()->zelto_mixed_port) r.config.insert("mixed-port", *port);
      co_return r;
    };
    put(home_ / "config.yaml", "mixed-port: 7897\nmode: rule\n");
    put(home_ / "zelto.yaml", "language: en\ntheme_mode: light\n");
    renew_store();
    auto s = store();
    EXPECT_TRUE(run(config::Config::generate()));
    // The generated runtime is committed before its file is written, so each test begins with no
    // runtime draft of its own.
    s->runtime()->apply();
    EXPECT_TRUE(run(config::Config::generate_file()));
    before_ = files();
  }

  // The order matters: tests use before_[0] for the base configuration and before_[1] for the
  // settings, and the generated runtime file comes last.
  std::vector<std::string> files() {
    return {slurp(home_ / "config.yaml"), slurp(home_ / "zelto.yaml"), slurp(home_ / "clash-zelto.yaml")};
  }
  Status patch(IZelto p, bool skip_save = false) { return run(patch_zelto(std::move(p), skip_save, *manager_, effects_)); }
  // Calls the transaction directly, so it takes the update lock itself and holds it until the run
  // ends. patch must not do this: patch_zelto refuses to run while the lock is held.
  Status clash(const std::string& yaml) {
    auto mapping = parse_mapping(yaml);
    auto lock = config::Config::try_update_lock();
    return run(executor::run_patch_transaction(executor::ClashTarget{mapping}, effects::effects_of_clash_patch(mapping),
                                               *manager_, effects_));
  }
  Status effect(Effect e, IZelto p = {}) {
    // The patch is a by-value parameter and so lives in the coroutine's frame, where the context
    // can refer to it for as long as the effect runs.
    return run([](Effect e, IZelto p, core::manager::CoreManager* m, EffectsDouble* d) -> runtime::Task<Status> {
      co_return co_await executor::apply_effect(e, executor::EffectContext{p, *m, *d});
    }(e, std::move(p), manager_.get(), &effects_));
  }

  std::shared_ptr<core::manager::CoreManager> manager_ =
      std::make_shared<core::manager::CoreManager>(std::make_shared<core::manager::CoreServices>());
  EffectsDouble effects_;
  std::vector<std::string> before_;
};

TEST(SettingsPatchEffects, FieldAndKeyTables) {
  IZelto none;
  EXPECT_TRUE(effects::effects_of_patch(none).empty());
  IZelto quiet;
  quiet.theme_mode = "dark";
  quiet.clash_core = "verge-mihomo";
  EXPECT_TRUE(effects::effects_of_patch(quiet).empty());
  IZelto language;
  language.language = "en";
  EXPECT_EQ(effects::effects_of_patch(language).in_order(), (std::vector{Language, TrayMenu, TrayTooltip}));
  // A field counts because it is set, not because of its value: switching the system proxy off
  // asks for its effect too. TUN mode adds the reload, and the shared tray effects appear once.
  IZelto toggles;
  toggles.enable_system_proxy = false;
  toggles.enable_tun_mode = true;
  EXPECT_EQ(effects::effects_of_patch(toggles).in_order(),
            (std::vector{ReloadCoreConfig, SystemProxy, TrayMenu, TrayIcon, TrayTooltip}));
  // The log count is set before the hotkeys, yet LogFiles comes out last: the order belongs to the
  // effects, not to the fields. An empty hotkey list is still a set field.
  IZelto ports;
  ports.zelto_http_enabled = false;
  ports.app_log_max_count = 3;
  ports.hotkeys = std::vector<std::string>{};
  EXPECT_EQ(effects::effects_of_patch(ports).in_order(), (std::vector{RestartCore, Hotkeys, TrayMenu, LogFiles}));

  logging::ScopedCapture capture;
  // Mode alone reloads and refreshes the tray menu and icon. Next to allow-lan only the reload is
  // left, and next to secret only the restart, so the result for several keys is not the union of
  // their separate results. An empty patch still reloads.
  const std::pair<std::string, std::vector<Effect>> clash_cases[] = {
      {"mode: rule\nsecret: x", {RestartCore}},
      {"mode: rule\nallow-lan: true", {ReloadCoreConfig}},
      {"mode: rule", {ReloadCoreConfig, TrayMenu, TrayIcon}},
      {"{}", {ReloadCoreConfig}},
      {"external-controller: ':9090'\nlog-level: info", {RestartCore}},
  };
  for (const auto& [yaml, want] : clash_cases) {
    EXPECT_EQ(effects::effects_of_clash_patch(parse_mapping(yaml)).in_order(), want) << yaml;
  }
  // One table row also contains log-level, so its output is dropped here to let the count below
  // cover a single call.
  capture->clear();
  EXPECT_EQ(effects::effects_of_clash_patch(parse_mapping("log-level: debug")).in_order(), std::vector{ReloadCoreConfig});
  auto lines = capture->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::Warn);
  EXPECT_EQ(lines[0].message, "[Config] Unregistered Clash configuration key String(\"log-level\"); reloading configuration");
}

TEST_F(SettingsPatchTest, EmptyPatchSavesAndCommitsWithoutEffects) {
  // The patch has a field but no effect, so auto_backup is the only service call expected, and
  // saving and committing happen all the same.
  IZelto theme;
  theme.theme_mode = "dark";
  ASSERT_TRUE(patch(theme));
  EXPECT_TRUE(effects_.calls() == std::vector<std::string>{"auto_backup"});
  EXPECT_EQ(store()->settings()->committed()->theme_mode, "dark");
  EXPECT_NE(slurp(home_ / "zelto.yaml"), before_[1]);
  EXPECT_EQ(refreshes(), std::vector{RefreshKind::ZeltoConfig});
  EXPECT_FALSE(manager_->update_in_progress.load());

  // Without saving: the layer is committed, the file stays.
  const auto saved = slurp(home_ / "zelto.yaml");
  theme.theme_mode = "light";
  ASSERT_TRUE(patch(theme, true));
  EXPECT_EQ(store()->settings()->committed()->theme_mode, "light");
  EXPECT_EQ(slurp(home_ / "zelto.yaml"), saved);

  // A patch while another change holds the lock, or the update flag, changes nothing.
  {
    // Held only to the end of this block; the next refusal therefore comes from the update flag
    // alone.
    auto held = config::Config::try_update_lock();
    auto busy = patch(theme);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().full(), "configuration update is already running");
  }
  manager_->update_in_progress = true;
  auto flagged = patch(theme);
  ASSERT_FALSE(flagged);
  EXPECT_EQ(flagged.error().full(), "configuration update is already running");
  EXPECT_TRUE(manager_->update_in_progress.load());  // still its holder's
}

TEST_F(SettingsPatchTest, FailingTrayInASettingsPatchPutsEverythingBack) {
  effects_.failing["tray_menu"] = "tray is gone";
  IZelto language;
  // Language asks for the locale, tray menu and tray tooltip in that order. The menu fails, so the
  // tooltip is not reached, and no auto_backup is recorded for a patch that did not go through.
  language.language = "fr";
  auto r = patch(language);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "tray is gone");
  EXPECT_EQ(effects_.calls(), (std::vector<std::string>{"locale fr", "tray_menu"}));
  EXPECT_EQ(files(), before_);
  EXPECT_EQ(store()->settings()->committed()->language, "en");
  EXPECT_FALSE(store()->settings()->has_draft());
  EXPECT_FALSE(store()->settings()->reservation_held());
  EXPECT_FALSE(manager_->update_in_progress.load());
}

TEST_F(SettingsPatchTest, FailingTrayInABaseConfigurationPatchIsOnlyLogged) {
  effects_.failing["tray_menu"] = "tray is gone";
  logging::ScopedCapture capture;
  // Unlike in a settings patch, the tray failure does not stop the run: the icon is still updated
  // after the menu fails, and the new mode is committed and saved.
  ASSERT_TRUE(clash("mode: global"));
  EXPECT_EQ(effects_.calls(), (std::vector<std::string>{"reload", "tray_menu", "tray_icon"}));
  int errors = 0;
  // The comparison adds 1 for an error entry and 0 for another level.
  for (const auto& line : capture->lines()) errors += line.level == logging::Level::Error;
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(capture->contains("[Tray] tray is gone"));
  EXPECT_EQ(*store()->base()->committed()->mapping().get("mode"), yaml::Value("global"));
  EXPECT_NE(slurp(home_ / "config.yaml").find("mode: global"), std::string::npos);
  EXPECT_EQ(refreshes(), std::vector{RefreshKind::ClashConfig});
}

TEST_F(SettingsPatchTest, SystemProxyFailingAfterARestartKeepsTheRuntimeTheCoreRuns) {
  effects_.failing["proxy_apply"] = "proxy refused";
  // The restart writes the runtime file and runs the core on it.
  effects_.restart = [this]() -> runtime::Task<Status> {
    // A restart set by the test replaces the double's own recording, so the call is recorded by
    // hand.
    discard(effects_.call("restart"), "recorded only");
    auto written = co_await config::Config::generate_file();
    co_return written ? Status{} : Status(std::unexpected(written.error()));
  };
  // The port restarts the core and the proxy switch then fails. By that time the core runs on port
  // 7900, so base and settings go back while the runtime and its file keep 7900; otherwise they
  // would no longer describe the running core.
  IZelto change;
  change.zelto_mixed_port = 7900;
  change.enable_system_proxy = false;
  auto r = patch(change);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "proxy refused");
  EXPECT_EQ(slurp(home_ / "config.yaml"), before_[0]);
  EXPECT_EQ(slurp(home_ / "zelto.yaml"), before_[1]);
  EXPECT_NE(slurp(home_ / "clash-zelto.yaml").find("mixed-port: 7900"), std::string::npos);
  EXPECT_EQ(store()->runtime()->committed()->config->get("mixed-port")->as_u64(), 7900u);
  EXPECT_FALSE(store()->settings()->committed()->zelto_mixed_port);
  EXPECT_EQ(refreshes(), std::vector{RefreshKind::ClashConfig});
}

TEST_F(SettingsPatchTest, RestartCoreCommitsTheRuntimeOnlyWhenTheCoreCameUpAnew) {
  auto committed = store()->runtime()->committed();
  effects_.failing["restart"] = "core did not become ready after restart";
  auto not_ready = effect(RestartCore);
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(store()->runtime()->committed(), committed);
  // The failed effect leaves its draft in place, as rolling back is the caller's part; the test
  // discards it before the next case.
  EXPECT_TRUE(store()->runtime()->has_draft());
  store()->runtime()->discard();

  // Ready before on the same word: the failure leaves the runtime as it was.
  manager_->set_readiness_bit();
  ASSERT_FALSE(effect(RestartCore));
  EXPECT_EQ(store()->runtime()->committed(), committed);
  store()->runtime()->discard();

  // Ready again on a new word although the restart failed: the new runtime is what runs.
  effects_.restart = [this]() -> runtime::Task<Status> {
    manager_->set_readiness_bit();
    co_return fail("restart reported a failure");
  };
  auto anew = effect(RestartCore);
  ASSERT_FALSE(anew);
  EXPECT_EQ(anew.error().full(), "restart reported a failure");
  EXPECT_NE(store()->runtime()->committed(), committed);
}

TEST_F(SettingsPatchTest, ReloadAutoLaunchAndLogFiles) {
  // The flag is static and outlives the fixture, so it is cleared again below; left set, it would
  // make later reloads fail.
  notify::Handle::set_exiting(true);
  auto exiting = effect(ReloadCoreConfig);
  ASSERT_FALSE(exiting);
  EXPECT_EQ(exiting.error().full(), "application is exiting");
  EXPECT_TRUE(effects_.calls().empty());
  notify::Handle::set_exiting(false);
  // The reload call itself succeeds here; it is the busy outcome that the effect turns into an
  // error.
  effects_.reload_outcome = core::manager::ConfigUpdateOutcome::busy();
  auto busy = effect(ReloadCoreConfig);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().full(), "Configuration validation is already running");

  logging::ScopedCapture capture;
  // The effect is run with an empty patch, so the value it applies has to come from the settings
  // draft.
  store()->settings()->edit_draft([](IZelto& z) { z.enable_auto_launch = true; });
  effects_.admin = true;
  ASSERT_TRUE(effect(AutoLaunch));
  EXPECT_TRUE(capture->contains("[System] Setting auto-launch enabled state to: true"));
  EXPECT_EQ(effects_.calls().back(), "auto_launch(true,true)");
  // The key includes the formatted arguments, so only this combination of enabled and
  // administrator fails.
  effects_.failing["auto_launch(true,true)"] = "admin auto-launch task exists; run the app as administrator to remove it";
  EXPECT_EQ(effect(AutoLaunch).error().full(), "admin auto-launch task exists; run the app as administrator to remove it");

  store()->settings()->edit_draft([](IZelto& z) { z.app_log_max_size = 512; z.app_log_max_count = 20; });
  // Only the size is in the patch; the count of 20 is taken from the settings draft.
  IZelto size_only;
  size_only.app_log_max_size = 512;
  ASSERT_TRUE(effect(LogFiles, size_only));
  EXPECT_EQ(effects_.calls().back(), "logging(512,20)");
  // In service mode the writer receives the size times 1024, 512 becoming 524288, whereas local
  // logging above was given 512 as it is.
  manager_->run_state().set_running_mode(core::manager::RunningMode::Service);
  ASSERT_TRUE(effect(LogFiles, size_only));
  EXPECT_EQ(effects_.calls().back(), "writer(524288,20)");
  effects_.failing["writer(524288,20)"] = "无法连接到Clash Zelto Service";
  capture->clear();
  // A failing service writer is only logged, so the effect still succeeds.
  ASSERT_TRUE(effect(LogFiles, size_only));
  EXPECT_TRUE(capture->contains("[Service] failed to update service writer config: 无法连接到Clash Zelto Service"));
}

TEST_F(SettingsPatchTest, HotkeysRegisterOnlyWhatChanged) {
  // Entries are compared as whole strings: the dashboard entry is in both lists and causes no
  // call, while the new key for clash_mode_rule is a removal of the old entry followed by a
  // registration.
  effects_.hotkey_list = {"open_or_close_dashboard,Ctrl+D", "clash_mode_rule,Ctrl+R"};
  IZelto keys;
  keys.hotkeys = std::vector<std::string>{"open_or_close_dashboard,Ctrl+D", "clash_mode_rule,Ctrl+G"};
  ASSERT_TRUE(effect(Hotkeys, keys));
  EXPECT_EQ(effects_.calls(), (std::vector<std::string>{"unregister clash_mode_rule,Ctrl+R",
                                                        "register clash_mode_rule,Ctrl+G", "store_hotkeys"}));
  effects_.failing["register clash_mode_rule,Ctrl+X"] = "taken";
  keys.hotkeys = std::vector<std::string>{"clash_mode_rule,Ctrl+X"};
  EXPECT_FALSE(effect(Hotkeys, keys));
  // The registration fails before store_hotkeys, so the list keeps what the first run stored.
  EXPECT_EQ(effects_.hotkey_list, (std::vector<std::string>{"open_or_close_dashboard,Ctrl+D", "clash_mode_rule,Ctrl+G"}));
}

}  // namespace
}  // namespace tolvane::feat
