// The runtime configuration before the first core start, with the stand-in core (from build/bin) as
// the checker and the waits on the manual clock; and the start-up's switch of TUN mode off.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "libs/runtime/manual-clock.h"
#include "src/config/port-check.h"
#include "src/main/startup/resolve-setup.h"
#include "src/main/startup/runtime-config.h"
#include "src/main/startup/tests/startup-fixture.h"

namespace tolvane::main::startup::testing {
namespace {

using core::manager::ServiceHealth;

class StartupSequenceRuntime : public StartupTest {
 protected:
  StartupSequenceRuntime() { ::unsetenv("TOLVANE_CORE_TEST_VERDICT"); }
  ~StartupSequenceRuntime() override { ::unsetenv("TOLVANE_CORE_TEST_VERDICT"); }

  core::manager::CoreTestSetup core_setup{
      .core_name = [] { return std::string("zelto-mihomo"); },
      .home_dir = [this]() -> Result<fs::path> { return home_; },
      .executable_dir = []() -> Result<fs::path> { return fs::path(TOLVANE_BINARY_DIR) / "bin"; },
  };
  core::manager::CoreConfigValidator validator{core_setup};
};

// The core rejects the generated configuration: the base configuration is the runtime one, on disk
// and committed, and the front end hears why now and again two seconds later.
TEST_F(StartupSequenceRuntime, ARejectedConfigurationFallsBackToTheBaseWithTheNoticeTwice) {
  runtime::ScopedManualClock clock;
  ::setenv("TOLVANE_CORE_TEST_VERDICT", "invalid", 1);
  services->validator = &validator;
  auto prepared = runtime::spawn(*rt_, prepare_runtime_config(services));
  ASSERT_TRUE(test_support::eventually([&] { return notices().size() == 1; }, std::chrono::seconds(60)));
  const auto first = notices().front();
  EXPECT_EQ(first[0], "config_validate::boot_error");
  const std::string verdict = first[1].get<std::string>();
  EXPECT_NE(verdict.find("rejected by TOLVANE_CORE_TEST_VERDICT"), std::string::npos) << verdict;
  EXPECT_TRUE(logs_->contains("[Config] [首次启动] 配置验证未通过，使用默认最小配置启动: " + verdict));
  const std::string file = slurp(home_ / "clash-zelto.yaml");
  EXPECT_TRUE(file.starts_with("# Clash Zelto Runtime\n")) << file;

  ASSERT_TRUE(test_support::timers_settle_at(*clock, 1));  // the repeat's, once the core's check has ended
  clock->advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(notices().size(), 1u);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(runtime::block_on(*rt_, prepared.join()));
  EXPECT_EQ(notices(), (std::vector<platform::shell::Json>{first, first}));
  auto runtime_layer = store()->runtime();
  EXPECT_FALSE(runtime_layer->has_draft());
  EXPECT_EQ(runtime_layer->committed()->config, store()->base()->latest()->mapping());
}

TEST_F(StartupSequenceRuntime, AnAcceptedConfigurationSendsNothingAndWaitsForNothing) {
  runtime::ScopedManualClock clock;
  services->validator = &validator;
  ASSERT_TRUE(run(prepare_runtime_config(services)));
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(generations, 1);
  EXPECT_TRUE(slurp(home_ / "clash-zelto.yaml").starts_with(std::string(config::kRuntimeHeader)));
  EXPECT_TRUE(store()->runtime()->committed()->config);
  EXPECT_TRUE(logs_->contains("[Config] 配置验证成功"));
}

// Each way the generation, the file or the check fails falls back with its own notice.
TEST_F(StartupSequenceRuntime, EveryFailureFallsBackWithItsNotice) {
  generation_fails = true;
  auto failed = run(generate_startup_runtime(services));
  ASSERT_TRUE(failed);
  EXPECT_EQ(**failed, (StartupNotice{notify::NoticeStatus::ConfigValidateBootError, "the chain broke"}));
  EXPECT_TRUE(logs_->contains("[Config] 生成运行时配置失败: the chain broke"));

  generation_fails = false;
  core_setup.executable_dir = [this]() -> Result<fs::path> { return root_ / "no cores here"; };
  core::manager::CoreConfigValidator missing{core_setup};
  services->validator = &missing;
  auto unchecked = run(generate_startup_runtime(services));
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(**unchecked, (StartupNotice{notify::NoticeStatus::ConfigValidateProcessTerminated, ""}));
  EXPECT_TRUE(logs_->contains("[Config] 验证过程执行失败: failed to build validation command for core zelto-mihomo"));
  EXPECT_TRUE(slurp(home_ / "clash-zelto.yaml").starts_with("# Clash Zelto Runtime\n"));

  // The runtime file cannot be written, so neither can the fallback: that alone is an error.
  fs::remove(home_ / "clash-zelto.yaml");
  fs::create_directories(home_ / "clash-zelto.yaml" / "in the way");
  auto unwritten = run(generate_startup_runtime(services));
  EXPECT_FALSE(unwritten);
  EXPECT_TRUE(logs_->contains("[Config] 生成配置文件失败，使用默认配置: "));
  EXPECT_EQ(notices().size(), 2u) << "the failed fallback sends nothing";
}

// A move to a fallback port generated and committed its own configuration: nothing is generated
// again, while the profile's DNS switch is still reconciled with what that generation saw.
TEST_F(StartupSequenceRuntime, AMovedPortSkipsTheGenerationButNotTheDnsReconciliation) {
  services->moved = true;
  services->on_mixed_port = [this] {
    config::IRuntime moved;
    moved.config = store()->base()->latest()->mapping();
    moved.dns_observation = config::DnsOverrideObservation{std::nullopt, std::nullopt, "P1", false, false};
    store()->runtime()->edit_draft([&](config::IRuntime& r) { r = moved; });
  };
  ASSERT_TRUE(run(prepare_runtime_config(services)));
  EXPECT_EQ(generations, 0);
  EXPECT_FALSE(services->called("validate"));
  EXPECT_FALSE(store()->runtime()->has_draft());
  EXPECT_TRUE(store()->settings()->committed()->profile_dns_settings.contains("P1"));
  EXPECT_NE(slurp(home_ / "zelto.yaml").find("P1"), std::string::npos);
}

// A failed move is recorded: the core manager refuses to start, and the re-check does nothing.
TEST_F(StartupSequenceRuntime, AFailedMoveStopsThePreparationAndTheRecheck) {
  services->moved = fail("no free port");
  auto prepared = run(prepare_runtime_config(services));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), "no free port");
  EXPECT_EQ(store()->mixed_port().failure(), "no free port");
  EXPECT_EQ(generations, 0);
  ASSERT_TRUE(run(verify_runtime_config()));
  EXPECT_EQ(generations, 0);
  EXPECT_FALSE(store()->runtime()->latest()->config);
  EXPECT_FALSE(logs_->contains("Config init verification failed"));
}

TEST_F(StartupSequenceRuntime, TheRecheckBacksOffElevenTimesThenLogsOnce) {
  runtime::ScopedManualClock clock;
  generation_fails = true;
  auto verified = runtime::spawn(*rt_, verify_runtime_config());
  std::chrono::milliseconds waited{0};
  for (auto delay : {100, 200, 400, 800, 1600, 2000, 2000, 2000, 2000, 2000}) {
    ASSERT_TRUE(clock->wait_for_timers(1));
    clock->advance(std::chrono::milliseconds(delay - 1));
    EXPECT_EQ(clock->pending_timers(), 1u) << "the retry after " << delay << " ms came early";
    clock->advance(std::chrono::milliseconds(1));
    waited += std::chrono::milliseconds(delay);
  }
  ASSERT_TRUE(runtime::block_on(*rt_, verified.join()));
  EXPECT_EQ(waited, std::chrono::milliseconds(13100));
  EXPECT_EQ(generations, 11);
  EXPECT_EQ(count_lines("[Setup] Config init verification failed: the chain broke"), 1u);

  // A configuration already there is enough: no generation.
  store()->runtime()->edit_draft([&](config::IRuntime& r) { r.config = store()->base()->latest()->mapping(); });
  ASSERT_TRUE(run(verify_runtime_config()));
  EXPECT_EQ(generations, 11);
}

using StartupSequenceTun = StartupTest;

// TUN goes off only when nothing could serve it; any one condition changed leaves it on.
TEST_F(StartupSequenceTun, OffOnlyWithoutServiceAdminOperationOrPendingAction) {
  struct Case {
    const char* name;
    bool tun;
    ServiceHealth::Kind health;
    bool admin, op, pending;
    bool turned_off;
  };
  using K = ServiceHealth::Kind;
  const std::vector<Case> cases = {
      {"all five hold", true, K::NotInstalled, false, false, false, true},
      {"TUN off", false, K::NotInstalled, false, false, false, false},
      {"service ready", true, K::Ready, false, false, false, false},
      {"service unknown", true, K::Unknown, false, false, false, false},
      {"administrator", true, K::NotInstalled, true, false, false, false},
      {"operation in flight", true, K::NotInstalled, false, true, false, false},
      {"action pending", true, K::NotInstalled, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings(c.tun ? "enable_tun_mode: true\n" : "enable_tun_mode: false\n");
    renew_store();
    logs_->clear();
    services->state.service = ServiceHealth::of(c.health);
    services->state.is_admin = c.admin;
    services->state.op_in_flight = c.op;
    services->state.pending = c.pending ? std::optional(core::manager::ServiceAction::Install) : std::nullopt;
    ASSERT_TRUE(run(turn_off_tun_without_service(services)));
    const bool on = store()->settings()->committed()->enable_tun_mode == std::optional<bool>(true);
    EXPECT_EQ(on, c.tun && !c.turned_off);
    EXPECT_EQ(slurp(home_ / "zelto.yaml").find("enable_tun_mode: false") != std::string::npos, !c.tun || c.turned_off);
    EXPECT_EQ(count_lines("[Setup] Service is not installed; turning TUN mode off so the Core can start on Sidecar"),
              c.turned_off ? 1u : 0u);
  }
}

TEST_F(StartupSequenceTun, AFailedSaveIsLoggedWithItsChainAndTheLockIsFreeAfter) {
  settings("enable_tun_mode: true\n");
  services->state.service = ServiceHealth::of(ServiceHealth::Kind::NotInstalled);
  (void)store();
  fs::remove(home_ / "zelto.yaml");
  fs::create_directories(home_ / "zelto.yaml");  // a folder where the file belongs
  ASSERT_TRUE(run(turn_off_tun_without_service(services)));
  EXPECT_TRUE(logs_->contains("[Setup] failed to turn TUN mode off at startup: "));
  EXPECT_TRUE(config::Config::try_update_lock().has_value());
}

}  // namespace
}  // namespace tolvane::main::startup::testing
