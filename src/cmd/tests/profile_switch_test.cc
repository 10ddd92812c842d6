// The profile commands that reach the core, against a real store and the stand-in core running as
// the Sidecar: the switch and the re-apply, deleting the current profile, and saves of files the
// running configuration is built from. The runtime configuration is the current profile's file
// with a free mixed port, so the core's "/proxies" shows which profile it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "libs/logging/capture.h"
#include "libs/runtime/sleep.h"
#include "src/cmd/profile-switch.h"
#include "src/cmd/tests/core-bench.h"
#include "src/config/tests/yaml-fixture.h"
#include "src/core/manager/core-config-test.h"
#include "src/core/manager/core-start.h"
#include "src/core/manager/core-update.h"
#include "src/core/manager/sidecar.h"
#include "src/core/manager/tests/sidecar-fixture.h"
#include "src/feat/profile-update.h"

namespace tolvane::cmd {
namespace {

namespace fs = std::filesystem;
using config::IProfiles;
using config::PrfItem;
using config::PrfOption;
using core::manager::ConfigUpdateOutcome;
using namespace std::chrono_literals;

class ProfileCommandsCore : public testing::CoreCommandBench {
 protected:
  static std::string proxies_text(const std::string& node) {
    return "proxies:\n  - {name: " + node + ", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, "
           "password: x}\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [" + node +
           ", DIRECT]}\nrules:\n  - MATCH,Proxy\n";
  }
  // R1 (node a1, current, with five companions), L1 (node l1) and R2 (node b1); the core runs R1.
  void start_with_three() {
    IProfiles list = with_companions();
    list.items->push_back(item("R2", "remote", "R2.yaml"));
    list.current = "R1";
    commit_list(list, "");
    put(profile_file("R1.yaml"), proxies_text("a1"));
    put(profile_file("L1.yaml"), proxies_text("l1"));
    put(profile_file("R2.yaml"), proxies_text("b1"));
    put(profile_file("s1.js"), "function main(config) { return config; }\n");
    services->core->run_state().set_unavailable(core::manager::ServiceHealth::of(core::manager::ServiceHealth::Kind::NotInstalled));
    ASSERT_TRUE(run(config::Config::generate()));
    store()->runtime()->apply();
    auto started = run(core::manager::start_core(services->core));
    ASSERT_TRUE(started) << started.error().full();
    ASSERT_EQ(services->core->run_state().running_mode(), core::manager::RunningMode::Sidecar);
    ASSERT_EQ(core_nodes(), (std::set<std::string>{"a1"}));
  }
  std::string switch_to(Json current) {
    return call("patch_profiles_config", {{"profiles", {{"current", std::move(current)}, {"items", Json::array()}}}});
  }
};

TEST_F(ProfileCommandsCore, AValidSwitchIsCommittedSavedAndRunByTheCore) {
  start_with_three();
  EXPECT_EQ(switch_to("R2"), R"(ok {"status":"valid"})");
  EXPECT_EQ(committed()->current, "R2");
  EXPECT_EQ(committed()->items->size(), 8u) << "the argument's items are ignored";
  EXPECT_FALSE(store()->profiles()->has_draft());
  EXPECT_NE(slurp(home_ / "profiles.yaml").find("current: R2"), std::string::npos);
  EXPECT_EQ(core_nodes(), (std::set<std::string>{"b1"}));
  EXPECT_EQ(events("profile-changed"), (std::vector<Json>{"R2"}));
  EXPECT_EQ(services->activations, 1);
  EXPECT_FALSE(services->profile_state().switch_in_progress);

  // Without a main window: switched, no event. With no uid: applied again, the list as it was.
  app_->remove_window("main");
  EXPECT_EQ(switch_to("L1"), R"(ok {"status":"valid"})");
  EXPECT_EQ(core_nodes(), (std::set<std::string>{"l1"}));
  app_->add_window("main");
  EXPECT_EQ(switch_to(nullptr), R"(ok {"status":"valid"})");
  EXPECT_EQ(committed()->current, "L1");
  EXPECT_EQ(events("profile-changed"), (std::vector<Json>{"R2"}));
  // A uid no item has: the list keeps its current, the event still names the uid asked for.
  EXPECT_EQ(switch_to("Rnone"), R"(ok {"status":"valid"})");
  EXPECT_EQ(committed()->current, "L1");
  EXPECT_EQ(events("profile-changed"), (std::vector<Json>{"R2", "Rnone"}));
  EXPECT_EQ(services->activations, 4);
}

TEST_F(ProfileCommandsCore, ASecondSwitchWhileOneRunsIsBusy) {
  start_with_three();
  ::setenv("TOLVANE_CORE_START_DELAY_MS", "1500", 1);  // the core's test of the first runs long
  auto first = invoke_handler(*services, CommandCall{"patch_profiles_config", {{"profiles", {{"current", "R2"}}}}, "main", nullptr});
  ASSERT_TRUE(first);
  auto running = runtime::spawn(*rt_, std::move(*first));
  ASSERT_TRUE(wait_until([&] { return services->profile_state().switch_in_progress.load(); }));
  logging::ScopedCapture logs;
  EXPECT_EQ(switch_to("L1"), R"(ok {"status":"busy"})");
  EXPECT_TRUE(logs->contains("当前正在切换配置，放弃请求"));
  auto done = run(running.join());
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(platform::shell::answer_text(**done), R"({"status":"valid"})");
  EXPECT_EQ(committed()->current, "R2");
}

TEST_F(ProfileCommandsCore, ACoreThatRefusesPutsThePreviousProfileBack) {
  start_with_three();
  ::setenv("TOLVANE_CORE_TEST_VERDICT", "invalid", 1);
  const Json refused = value_of(switch_to("R2"));
  EXPECT_EQ(refused["status"], "invalid") << refused.dump();
  EXPECT_EQ(refused["kind"], "coreRejected");
  EXPECT_EQ(committed()->current, "R1");
  EXPECT_FALSE(store()->profiles()->has_draft());
  EXPECT_EQ(core_nodes(), (std::set<std::string>{"a1"}));
  EXPECT_EQ(notices(), (std::vector<std::string>{"config_validate::error"}));
  EXPECT_TRUE(events("profile-changed").empty());
  ASSERT_TRUE(wait_until([&] { return slurp(home_ / "profiles.yaml").find("current: R1") != std::string::npos; }));
}

// A file the update could not write (here a folder stands where the core's check file goes; a
// full disk takes the same way) is answered as the write error it is, not as the core's refusal,
// and the previous profile stays.
TEST_F(ProfileCommandsCore, AuditAWriteFailureIsNoRefusalOfTheCore) {
  start_with_three();
  put(home_ / std::string(core::manager::kCheckFileName) / "in-the-way", "x");
  const Json failed = value_of(switch_to("R2"));
  EXPECT_EQ(failed.value("code", ""), "PROFILE_SWITCH_FAILED") << failed.dump();
  const std::string detail = failed.value("detail", "");
  EXPECT_TRUE(detail.starts_with("failed to replace file ")) << detail;
  EXPECT_TRUE(detail.ends_with(": Is a directory")) << detail;
  EXPECT_EQ(committed()->current, "R1");
  EXPECT_EQ(core_nodes(), (std::set<std::string>{"a1"}));
  EXPECT_TRUE(notices().empty());
}

TEST_F(ProfileCommandsCore, AnUpdateErrorIsAnsweredAsItsKind) {
  start_with_three();
  core_->fail_check = "yaml syntax error at line 3";
  EXPECT_EQ(value_of(switch_to("R2")),
            (Json{{"status", "invalid"}, {"kind", "yamlSyntax"}, {"message", "yaml syntax error at line 3"}}));
  EXPECT_EQ(committed()->current, "R1");
  EXPECT_EQ(notices(), (std::vector<std::string>{"config_validate::boot_error"}));
  core_->fail_check.reset();

  // While the application exits: skipped, the previous profile back.
  notify::Handle::set_exiting(true);
  EXPECT_EQ(value_of(switch_to("R2")), (Json{{"status", "skipped"}, {"reason", "exiting"}}));
  EXPECT_EQ(committed()->current, "R1");
  notify::Handle::set_exiting(false);
  EXPECT_EQ(core_nodes(), (std::set<std::string>{"a1"}));
}

// A switch dropped while the core tests its configuration frees its flag and the profile-list lock.
// (Test names stay short here: the home's path holds the socket files.)
TEST_F(ProfileCommandsCore, DroppedSwitchFreesFlagAndLock) {
  start_with_three();
  ::setenv("TOLVANE_CORE_START_DELAY_MS", "3000", 1);
  IProfiles asked;
  asked.current = "R2";
  auto task = runtime::spawn(*rt_, apply_profile_switch(*services, asked));
  ASSERT_TRUE(wait_until([&] { return core_->checks.load() > 0; }));
  task.abort();
  auto joined = run(task.join());
  EXPECT_FALSE(joined && *joined) << "the switch did not end by its abort";
  EXPECT_FALSE(services->profile_state().switch_in_progress);
  auto lock = run(runtime::timeout(5s, config::Config::acquire_profiles_lock()));
  EXPECT_TRUE(lock.has_value()) << "the profile-list lock is free";
}

TEST_F(ProfileCommandsCore, EnhanceProfilesAppliesAgainAndRollsNothingBack) {
  start_with_three();
  EXPECT_EQ(call("enhance_profiles"), R"(ok {"status":"valid"})");
  EXPECT_EQ(refreshes(), (std::vector<notify::RefreshKind>{notify::RefreshKind::ClashConfig}));
  core_->refuse_check = true;
  const Json refused = value_of(call("enhance_profiles"));
  EXPECT_EQ(refused["status"], "invalid") << refused.dump();
  EXPECT_EQ(committed()->current, "R1");
  EXPECT_EQ(notices(), (std::vector<std::string>{"config_validate::error"}));
  EXPECT_EQ(refreshes().size(), 1u);
}

TEST_F(ProfileCommandsCore, DeletingTheCurrentProfileSwitchesTheCoreFirst) {
  start_with_three();
  EXPECT_EQ(call("delete_profile", {{"index", "R1"}}), "ok null");
  EXPECT_EQ(committed()->current, "L1") << "the first remote or local item left";
  EXPECT_EQ(core_nodes(), (std::set<std::string>{"l1"}));
  for (const char* f : {"R1.yaml", "m1.yaml", "s1.js", "r1.yaml", "p1.yaml", "g1.yaml"})
    EXPECT_FALSE(fs::exists(profile_file(f))) << f;
  EXPECT_NE(slurp(home_ / "profiles.yaml").find("current: L1"), std::string::npos);
  EXPECT_EQ(refreshes(), (std::vector<notify::RefreshKind>{notify::RefreshKind::ClashConfig}));
  EXPECT_EQ(events("profile-changed"), (std::vector<Json>{"L1"}));
  EXPECT_EQ(services->activations, 1);
  EXPECT_FALSE(services->core->update_in_progress) << "the handed-over update flag is clear again";
  EXPECT_TRUE(run(core::manager::update_config_with_force(services->core, true))->is_valid());
}

TEST_F(ProfileCommandsCore, ARefusedDeletionKeepsEveryFile) {
  start_with_three();
  const std::vector<std::string> files = {"R1.yaml", "m1.yaml", "s1.js", "r1.yaml", "p1.yaml", "g1.yaml"};
  // Another update runs: busy, nothing changed.
  services->core->update_in_progress = true;
  EXPECT_EQ(value_of(call("delete_profile", {{"index", "R1"}})),
            (Json{{"code", "PROFILE_DELETE_FAILED"}, {"detail", "Configuration validation is already running"}}));
  services->core->update_in_progress = false;
  EXPECT_EQ(committed()->items->size(), 8u);
  for (const auto& f : files) EXPECT_TRUE(fs::exists(profile_file(f))) << f;
  EXPECT_EQ(notices(), (std::vector<std::string>{"config_validate::error"}));

  // Another writer commits while the core takes the deletion: the commit is refused, the files stay,
  // and the update flag the core manager handed over is clear (the next update runs).
  auto layer = store()->profiles();
  core_->during_check = [layer] {
    layer->edit_draft([](IProfiles& p) { p.items->push_back(PrfItem{}); });
    layer->apply();
  };
  EXPECT_EQ(value_of(call("delete_profile", {{"index", "R1"}})),
            (Json{{"code", "PROFILE_DELETE_FAILED"},
                  {"detail", "Optimistic lock failed: Committed data has changed during async operation"}}));
  for (const auto& f : files) EXPECT_TRUE(fs::exists(profile_file(f))) << f;
  EXPECT_FALSE(services->core->update_in_progress);
  EXPECT_FALSE(run(core::manager::update_config_with_force(services->core, true))->is_busy());
}

TEST_F(ProfileCommandsCore, SavesOfFilesTheRunningConfigurationUses) {
  start_with_three();
  // The profile file passes the core's file test, but the core refuses the runtime configuration:
  // the old text back, the runtime notice, the outcome.
  const std::string before = slurp(profile_file("R1.yaml"));
  core_->refuse_check = true;
  const Json refused = value_of(call("save_profile_file", {{"index", "R1"}, {"fileData", proxies_text("a2")}}));
  EXPECT_EQ(refused["status"], "invalid") << refused.dump();
  EXPECT_EQ(slurp(profile_file("R1.yaml")), before);
  EXPECT_EQ(notices(), (std::vector<std::string>{"config_validate::error"}));
  core_->refuse_check = false;

  // Accepted: the core runs it, the view refreshes.
  EXPECT_EQ(call("save_profile_file", {{"index", "R1"}, {"fileData", proxies_text("a2")}}), R"(ok {"status":"valid"})");
  EXPECT_EQ(core_nodes(), (std::set<std::string>{"a2"}));
  EXPECT_EQ(refreshes(), (std::vector<notify::RefreshKind>{notify::RefreshKind::ClashConfig}));

  // The global script while the current profile has no script of its own: the core is updated too,
  // and a GlobalScript backup is started.
  auto layer = store()->profiles();
  layer->edit_draft([](IProfiles& p) {
    p.items->front().option->script.reset();
    p.items->push_back(item("Script", "script", "Script.js"));
  });
  layer->apply();
  const int checks = core_->checks;
  EXPECT_EQ(call("save_profile_file", {{"index", "Script"}, {"fileData", "function main(config) { return config; }\n"}}),
            R"(ok {"status":"valid"})");
  EXPECT_GT(core_->checks, checks);
  EXPECT_EQ(refreshes().size(), 2u);
  EXPECT_EQ(services->backups(), (std::vector<feat::backup::AutoBackupTrigger>{feat::backup::AutoBackupTrigger::GlobalScript}));
}

}  // namespace
}  // namespace tolvane::cmd
