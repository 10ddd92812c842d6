// The program object's wiring of the store, the core test and the PAC route, against a temporary
// home whose files name other ports, PAC text and core than the defaults.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "core-controller/client/mihomo.h"
#include "core-controller/client/tests/standin-process.h"
#include "libs/runtime/task.h"
#include "src/feat/modes/restart.h"
#include "libs/test-support/clock-waits.h"
#include "libs/test-support/gsettings.h"
#include "libs/logging/capture.h"
#include "platform/pipe/pipe-path.h"
#include "src/config/config.h"
#include "src/config/port-override.h"
#include "src/core/manager/core-config-test.h"
#include "src/feat/patch.h"
#include "src/feat/profile-update.h"
#include "src/main/program.h"
#include "src/main/startup-parts.h"
#include "src/main/tests/life-fixture.h"
#include "src/main/tests/standin-core.h"
#include "src/utils/network/download.h"
#include "src/utils/server/routes.h"
#include "platform/internet-settings/proxy-api.h"
#include "platform/service-manager/service-manager.h"
#include "service-client/service-ipc.h"
#include "platform/shell/recording/recording-shell.h"
#include "src/notify/handle.h"
#include "system-info/platform-record.h"
#include "system-info/sysinfo-plugin.h"

namespace tolvane::main {
namespace {

class ProgramServicesTest : public LifeTest {
 protected:
  ProgramServicesTest() { handle_root.reset(); }  // the program owns the handle's root
  ~ProgramServicesTest() override { end_runtime(); }
  // Runs a task to its end on the test's runtime; a panic inside fails the test.
  template <class T>
  T await(runtime::Task<T> task) {
    auto joined = runtime::block_on(*rt, std::move(task));
    EXPECT_TRUE(joined) << joined.error().full();
    return std::move(joined).value();
  }
  utils::server::RouteAnswer pac() {
    return await(utils::server::answer_route({.kind = utils::server::RouteMatch::Kind::Pac}, program->routes(),
                                             program->instance().server.flags()));
  }
  std::optional<Program> program;
};

TEST_F(ProgramServicesTest, ThePacRouteServesTheStoresTextWithTheEffectiveMixedPort) {
  write(home / "config.yaml", "mixed-port: 7911\n");
  write(home / "zelto.yaml", "pac_file_content: \"PROXY 127.0.0.1:%mixed-port%; DIRECT\"\n");
  program.emplace();
  program->instance().server.flags().pac_endpoint_active = true;

  auto answer = pac();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "PROXY 127.0.0.1:7911; DIRECT");

  // The settings' own mixed port wins over the base configuration, a fallback port over both.
  auto store = await(config::Config::global());
  store->settings()->edit_draft([](config::IZelto& s) { s.zelto_mixed_port = 7922; });
  EXPECT_EQ(pac().body, "PROXY 127.0.0.1:7922; DIRECT");
  store->mixed_port().set_moved_port(7933);
  EXPECT_EQ(pac().body, "PROXY 127.0.0.1:7933; DIRECT");
}

TEST_F(ProgramServicesTest, WithoutPacTextTheBuiltInScriptNamesTheBaseConfigurationsPort) {
  write(home / "config.yaml", "mixed-port: \"7944\"\n");
  write(home / "zelto.yaml", "language: en\n");
  program.emplace();
  program->instance().server.flags().pac_endpoint_active = true;
  EXPECT_EQ(pac().body, utils::server::fill_pac_script(utils::server::kDefaultPacScript, 7944));
  EXPECT_NE(pac().body.find("127.0.0.1:7944;"), std::string::npos);
}

TEST_F(ProgramServicesTest, TheCoreTestRunsTheCoreTheLatestSettingsName) {
  write(home / "zelto.yaml", "clash_core: zelto-mihomo-alpha\n");
  program.emplace();
  EXPECT_EQ(program->validator().setup().core_name(), "zelto-mihomo");  // the store is not built yet
  auto store = await(config::Config::global());
  EXPECT_EQ(program->validator().setup().core_name(), "zelto-mihomo-alpha");
  store->settings()->edit_draft([](config::IZelto& s) { s.clash_core.reset(); });
  EXPECT_EQ(program->validator().setup().core_name(), "zelto-mihomo");
}

class MixedPortProgram : public ProgramServicesTest {};

// The download client's route through the core takes the port every proxy user takes.
TEST_F(MixedPortProgram, TheDownloadRouteThroughTheCoreTakesTheMovedPort) {
  write(home / "config.yaml", "mixed-port: 7911\n");
  write(home / "zelto.yaml", "language: en\n");  // the template's settings name a port of their own
  program.emplace();
  auto network = program->network();
  ASSERT_TRUE(network.mixed_port);
  EXPECT_EQ(await(network.mixed_port()), 7911);
  await(config::Config::global())->mixed_port().set_moved_port(7933);
  EXPECT_EQ(await(network.mixed_port()), 7933);
  // A subscription update downloads over the same routes.
  auto updates = program->profile_updates();
  ASSERT_TRUE(updates.import.network.mixed_port);
  EXPECT_EQ(await(updates.import.network.mixed_port()), 7933);
}

class CoreManagerProgram : public ProgramServicesTest {};

// After a start the core manager puts the current profile's remembered node back through the
// program's selections: the stand-in core, run as a process, then shows it as the group's member.
TEST_F(CoreManagerProgram, TheRememberedNodeGoesBackIntoTheRunningCore) {
  write(home / "profiles.yaml",
        "current: Lsel\nitems:\n- uid: Lsel\n  type: local\n  name: sel\n  file: Lsel.yaml\n  selected:\n"
        "  - name: Proxy\n    now: HK 01\n");
  program.emplace();
  auto app = platform::shell::RecordingApp::create();
  notify::Handle::init(app->handle());
  StandInCore core(root, "\\\\.\\pipe\\tvn-program-selection");
  auto client = core.client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(app->handle().manage(client));

  await(program->core_manager()->services().activate_selected_nodes_and_wait());
  auto group = await(client->get_proxy_by_name("Proxy"));
  EXPECT_EQ(group->now, std::optional<std::string>("HK 01"));
}

// The page's commands and the tray's menu record and forget the user's choice through the program's
// selections: "profiles.yaml" holds it, and a run under way stops at the new generation.
using SelectedNodeProgram = ProgramServicesTest;

TEST_F(SelectedNodeProgram, TheCommandsAndTheTrayRecordThroughTheProgramsSelections) {
  write(home / "profiles.yaml", "current: Lsel\nitems:\n- uid: Lsel\n  type: local\n  name: sel\n  file: Lsel.yaml\n");
  program.emplace();
  const auto list = [&] {
    std::ifstream in(home / "profiles.yaml");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  auto& commands = program->commands()->services();
  const auto generation = program->selection()->generation();
  ASSERT_TRUE(runtime::block_on(*rt, commands.record_selected_node("G", "b")));
  EXPECT_NE(list().find("- name: G\n    now: b\n"), std::string::npos) << list();
  EXPECT_EQ(program->selection()->generation(), generation + 1);

  ASSERT_TRUE(runtime::block_on(*rt, program->tray()->services().remember_selected_node("G", "a")));
  EXPECT_NE(list().find("- name: G\n    now: a\n"), std::string::npos) << list();
  EXPECT_EQ(program->selection()->generation(), generation + 2);

  ASSERT_TRUE(runtime::block_on(*rt, commands.forget_selected_node("G")));
  EXPECT_EQ(list().find("selected"), std::string::npos) << list();
  EXPECT_EQ(program->selection()->generation(), generation + 3);
}

// The core manager opens the PAC route while a core runs and reads the core the latest settings name.
TEST_F(CoreManagerProgram, RunningModeDrivesThePacRouteAndTheStoreNamesTheCore) {
  write(home / "zelto.yaml", "clash_core: zelto-mihomo-alpha\n");
  program.emplace();
  auto& flags = program->instance().server.flags();
  auto& manager = *program->core_manager();
  manager.mark_running(core::manager::RunningMode::Sidecar);
  EXPECT_TRUE(flags.pac_endpoint_active);
  manager.mark_not_running();
  EXPECT_FALSE(flags.pac_endpoint_active);
  (void)await(config::Config::global());
  EXPECT_EQ(manager.services().clash_core(), "zelto-mihomo-alpha");
}

// The core manager asks the service manager and the service through the program's client, whose
// connection settings the resolve sequence stores before the first request.
TEST_F(CoreManagerProgram, ServiceQueriesGoThroughTheProgramsClientWithTheStartupSettings) {
  const auto manager_dir = root / "service-manager";
  std::filesystem::create_directories(manager_dir);
  ::chmod(manager_dir.c_str(), 0755);
  ::setenv("TOLVANE_SERVICE_MANAGER_DIR", manager_dir.c_str(), 1);
  program.emplace();
  auto& services = program->core_manager()->services();
  EXPECT_FALSE(await(services.is_service_registered()).value()) << "nothing registered yet";
  platform::service_manager::ServiceRecord paused;
  paused.state = static_cast<std::uint32_t>(platform::service_manager::ServiceStateCode::Paused);
  ASSERT_TRUE(platform::service_manager::write_service({}, "clash_zelto_service", paused));
  EXPECT_TRUE(await(services.is_service_registered()).value());
  Status stopped = runtime::block_on(*rt, services.ensure_service_stopped());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().full(), "service is Paused; Sidecar fallback requires a stopped service");

  EXPECT_EQ(program->service_ipc()->ipc_config(), service_client::IpcConfig{}) << "none stored before the start-up";
  // The sequence runs once the setup hook has stored the application handle.
  auto app = platform::shell::RecordingApp::create();
  notify::Handle::init(app->handle());
  ASSERT_TRUE(runtime::block_on(*rt, program->parts()->resolve_setup()));
  EXPECT_EQ(program->service_ipc()->ipc_config(), service_client::kStartupIpcConfig);
  // The sequence ran to its end: the window, the tray, and `resolve_done` for the profile timer and
  // the automatic backups.
  EXPECT_TRUE(program->timer_services()->resolve_done());
  EXPECT_TRUE(program->auto_backup()->settled());
  EXPECT_TRUE(program->tray()->created());
  app->drain();
  EXPECT_TRUE(app->get_window("main"));
}

// The main window is the builder's "main", made once, and not at all for a silent start.
using StartupSequenceWiring = ProgramServicesTest;

TEST_F(StartupSequenceWiring, TheStartUpMakesTheMainWindowUnlessTheStartIsSilent) {
  program.emplace();
  auto app = platform::shell::RecordingApp::create();
  notify::Handle::init(app->handle());
  auto& startup = *program->startup();
  ASSERT_TRUE(runtime::block_on(*rt, startup.create_window(false)));
  EXPECT_TRUE(app->windows().empty());
  ASSERT_TRUE(runtime::block_on(*rt, startup.create_window(true)));
  ASSERT_TRUE(runtime::block_on(*rt, startup.create_window(true)));
  ASSERT_EQ(app->windows().size(), 1u);
  EXPECT_EQ(app->windows()[0]->label(), "main");
  // It is the main window's builder's: hidden until its page has loaded, with the theme script.
  auto made = std::dynamic_pointer_cast<platform::shell::RecordingWindow>(app->windows()[0]);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->options().title, "TolvaneVPN");
  EXPECT_FALSE(made->options().visible);
  EXPECT_NE(made->options().initialization_script.find("__ZELTO_INITIAL_THEME_MODE"), std::string::npos);
}

TEST_F(ProgramServicesTest, TheStoreGeneratesThroughTheInstalledPipeline) {
  write(home / "config.yaml", "mixed-port: 7955\n");
  program.emplace();
  Status generated = runtime::block_on(*rt, config::Config::generate());
  auto runtime_layer = await(config::Config::runtime_layer());
  ASSERT_TRUE(generated) << generated.error().full();
  ASSERT_TRUE(runtime_layer->latest()->config);
}

TEST_F(ProgramServicesTest, TheSettingsPartReadsTheStoreLayers) {
  write(home / "zelto.yaml", "language: fr\n");
  program.emplace();
  const StartupParts& parts = *program->parts();
  auto store = await(config::Config::global());
  store->settings()->edit_draft([](config::IZelto& s) { s.language = "de"; });
  EXPECT_EQ(await(parts.settings(SettingsView::Latest)).language, "de");
  EXPECT_EQ(await(parts.settings(SettingsView::Committed)).language, "fr");
}

// A committed settings change and the start-up's resolve sequence refresh the automatic backups,
// which start their schedule when the settings turn it on.
TEST_F(ProgramServicesTest, BackupSettingsReachTheAutomaticBackups) {
  write(home / "zelto.yaml", "enable_auto_backup_schedule: true\nauto_backup_interval_hours: 500\n");
  program.emplace();
  EXPECT_FALSE(program->auto_backup()->scheduler_started());
  await(program->patch_services()->apply_auto_backup_settings());
  EXPECT_EQ(program->auto_backup()->settings().interval_hours, 168u);
  EXPECT_TRUE(program->auto_backup()->scheduler_started());
}

// The start-at-login effect brings the scheduled task in line through the task tool beside the
// program; a test binary has none beside it, so the tool's absence is what shows the call was made.
TEST_F(ProgramServicesTest, TheAutoLaunchEffectAsksTheTaskToolBesideTheProgram) {
  program.emplace();
  auto synced = runtime::block_on(*rt, program->patch_services()->sync_auto_launch_task(true, false));
  ASSERT_FALSE(synced);
  EXPECT_NE(synced.error().full().find((fs::path(TOLVANE_BINARY_DIR) / "tests" / "schtasks").string()), std::string::npos)
      << synced.error().full();
}

// The "updater" plugin's set-up gives the shell and the updater one facility; a committed settings
// change that switches automatic update checks off cancels the silent download, clears the pending
// flag and deletes the update cache.
class UpdaterProgramWiring : public ProgramServicesTest {};

TEST_F(UpdaterProgramWiring, PluginFacilityAndTheSwitchOff) {
  program.emplace();
  auto app = platform::shell::RecordingApp::create();
  EXPECT_FALSE(program->updater()->parts().facility);
  nlohmann::json entry{{"endpoints", {"https://127.0.0.1:9/v2/update.php"}}, {"pubkey", "k"}};
  auto plugin = program->updater()->plugin(entry, "2.0.2");
  EXPECT_EQ(plugin.name, "updater");
  ASSERT_TRUE(plugin.init(platform::shell::AppHandle(app)));
  auto registered = app->state_registry().try_state<platform::updater::UpdaterFacility>();
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered.get(), program->updater()->parts().facility.get());
  EXPECT_EQ(registered->settings().running_version, "2.0.2");

  write(home / "update_cache" / "pending_update.bin", "package");
  auto& state = *program->updater()->state();
  runtime::CancellationToken silent;
  state.silent_cancel.put(silent);
  state.update_pending = true;
  config::IZelto on;
  on.auto_check_update = true;
  auto patched = runtime::block_on(*rt, feat::patch_zelto(on, false, *program->core_manager(), *program->patch_services()));
  ASSERT_TRUE(patched) << patched.error().full();
  EXPECT_TRUE(state.update_pending) << "switching checks on touches nothing";
  config::IZelto off;
  off.auto_check_update = false;
  patched = runtime::block_on(*rt, feat::patch_zelto(off, false, *program->core_manager(), *program->patch_services()));
  ASSERT_TRUE(patched) << patched.error().full();
  EXPECT_TRUE(silent.is_cancelled());
  EXPECT_FALSE(state.update_pending);
  EXPECT_FALSE(std::filesystem::exists(home / "update_cache"));
  app->drain();
}

// The start-up's pending update reads and deletes the program's own update cache, and without the
// updater plugin's set-up its check says the updater is not configured.
TEST_F(UpdaterProgramWiring, TheStartupsPendingUpdateIsTheUpdateCache) {
  program.emplace();
  write(home / "update_cache" / "pending_update.bin", "package");
  write(home / "update_cache" / "pending_update.json",
        R"({"version": "2.0.9", "downloaded_at": "2025-01-02T10:00:00+00:00"})");
  auto updates = program->startup()->pending_update();
  auto meta = updates->read_update_cache_meta();
  ASSERT_TRUE(meta) << meta.error().full();
  EXPECT_EQ(meta->version, "2.0.9");
  EXPECT_EQ(meta->downloaded_at, "2025-01-02T10:00:00+00:00");
  auto offered = runtime::block_on(*rt, updates->check_for_update());
  ASSERT_FALSE(offered);
  EXPECT_EQ(offered.error().full(), "updater is not configured");
  updates->clean_update_cache();
  EXPECT_FALSE(std::filesystem::exists(home / "update_cache"));
}

// A subscription update of the current profile hands its configuration to the program's core
// manager.
class CoreUpdateProgram : public ProgramServicesTest {};

TEST_F(CoreUpdateProgram, AProfileUpdateReachesTheCoreManager) {
  program.emplace();
  auto outcome = runtime::block_on(*rt, feat::reactivate_profiles(program->profile_updates()));
  if (!outcome) { EXPECT_NE(outcome.error().full(), "the core manager is not ready"); }
  EXPECT_FALSE(program->core_manager()->update_in_progress);
}

// The core manager reads the administrator flag from the system-information record and writes the
// run mode into it, once the plugin has registered it.
class OsIntegrationProgramWiring : public ProgramServicesTest {};

TEST_F(OsIntegrationProgramWiring, TheCoreManagerReadsAndWritesThePlatformRecord) {
  program.emplace();
  auto app = platform::shell::RecordingApp::create();
  notify::Handle::init(app->handle());
  ProgramCoreServices services(program->instance().server, program->service_ipc(), program->validator(),
                               std::make_shared<config::port::MixedPortServices>());
  EXPECT_FALSE(services.app_is_admin()) << "no record yet: not an administrator";
  services.set_app_core_mode("Sidecar");

  ASSERT_TRUE(system_info::sysinfo_plugin("2.0.2").init(app->handle()));
  auto record = app->handle().state<system_info::PlatformState>();
  EXPECT_EQ(record->snapshot().app_core_mode, "NotRunning");
  EXPECT_EQ(record->snapshot().system_name, "Linux");
  EXPECT_EQ(services.app_is_admin(), ::geteuid() == 0);
  services.set_app_core_mode("Sidecar");
  EXPECT_EQ(record->snapshot().app_core_mode, "Sidecar");
  EXPECT_EQ(services.app_core_mode(), "Sidecar");
}

// The system proxy through the program's wiring: what the core manager runs once its core stayed
// ready (apply, then the guard's refresh) leaves the fixed proxy on the effective mixed port in the
// desktop's settings (GSettings on a keyfile backend in the test's folder, read by `gsettings`), the
// download client's system-proxy route reads it back, and the clear turns it off.
class SystemProxyProgram : public ProgramServicesTest {
 protected:
  SystemProxyProgram() {
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  ~SystemProxyProgram() override {
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  std::string mode() { return test_support::gsettings_get(test_support::keyfile_env(root / "config"), "org.gnome.system.proxy", "mode"); }
  std::string http(const char* key) {
    return test_support::gsettings_get(test_support::keyfile_env(root / "config"), "org.gnome.system.proxy.http", key);
  }
};

TEST_F(SystemProxyProgram, TheCoreReadyPathPointsTheSystemAtTheMixedPort) {
  write(home / "config.yaml", "mixed-port: 7977\n");
  write(home / "zelto.yaml", "enable_system_proxy: true\nenable_proxy_guard: true\n");
  program.emplace();
  auto& services = program->core_manager()->services();
  EXPECT_EQ(&program->core_manager()->pending_failures(), &program->sysopt()->failures())
      << "the page reads the failures the system proxy records";

  const Status early = runtime::block_on(*rt, services.proxy_apply());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().full(), "embedded server port is not initialized");
  ASSERT_TRUE(program->instance().server.set_port(45678));

  const Status applied = runtime::block_on(*rt, services.proxy_apply());
  ASSERT_TRUE(applied) << applied.error().full();
  ASSERT_TRUE(runtime::block_on(*rt, services.proxy_refresh_guard()));
  EXPECT_EQ(mode(), "'manual'");
  EXPECT_EQ(http("host"), "'127.0.0.1'");
  EXPECT_EQ(http("port"), "7977");
  EXPECT_NE(program->sysopt()->guard_state(), feat::sysopt::GuardState::Stopped) << "the guard watches it";

  auto network = program->network();
  ASSERT_TRUE(network.system_proxy);
  auto read = network.system_proxy();
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_TRUE(read->enable);
  EXPECT_EQ(read->host, "127.0.0.1");
  EXPECT_EQ(read->port, 7977);

  // Stopping the core clears it; a settings change applies what the settings ask for again.
  EXPECT_TRUE(await(services.proxy_stop_guard()));
  ASSERT_TRUE(runtime::block_on(*rt, services.proxy_clear()));
  EXPECT_EQ(mode(), "'none'");
  EXPECT_FALSE(network.system_proxy()->enable);
  ASSERT_TRUE(runtime::block_on(*rt, program->patch_services()->proxy_control_apply()));
  ASSERT_TRUE(runtime::block_on(*rt, program->patch_services()->refresh_proxy_guard()));
  EXPECT_EQ(mode(), "'manual'") << "the settings still ask for it";
}

// The proxy-mode features' wiring: the run-state publisher's TUN check and the restart's stop.
class ProxyModesProgram : public ProgramServicesTest {
 protected:
  std::vector<std::string> notices() {
    app->drain();
    std::vector<std::string> out;
    for (const auto& e : app->emitted())
      if (e.name == "zelto://notice-message") out.push_back(e.payload[0]);
    return out;
  }
  void start() {
    program.emplace();
    notify::Handle::init(app->handle());
    app->add_window("main");
    (void)await(config::Config::global());
  }

  std::shared_ptr<platform::shell::RecordingApp> app = platform::shell::RecordingApp::create();
};

// A published run state that cannot carry TUN starts the check, which turns it off through the
// program's settings effects (their reload of a core that does not run may refuse it) and tells the
// page either way.
TEST_F(ProxyModesProgram, ARunStatePublicationStartsTheTunCheck) {
  write(home / "config.yaml", "mixed-port: 7897\n");
  write(home / "zelto.yaml", "enable_tun_mode: true\n");
  start();
  logging::ScopedCapture logs;
  auto& state = program->core_manager()->run_state();
  state.apply_health({core::manager::ServiceReading::Kind::NotInstalled, ""});
  state.set_running_mode(core::manager::RunningMode::Sidecar);
  ASSERT_TRUE(test_support::eventually([&] { return !notices().empty(); }));
  EXPECT_TRUE(logs->contains("[Core] TUN mode cannot work in the current run state; turning it off"));
  const auto told = notices().front();
  EXPECT_TRUE(told == "tun_mode::auto_disabled" || told == "tun_mode::auto_disable_failed") << told;
  ASSERT_TRUE(test_support::eventually([&] { return !program->modes()->tun().turning_off(); }));
  // The checks the other publications started are past the update lock before the program ends.
  (void)await(config::Config::acquire_update_lock());
}

// The restart stops the (absent) core through the manager and asks the shell to start again.
TEST_F(ProxyModesProgram, TheRestartStopsThroughTheManagerAndRestartsTheShell) {
  start();
  ASSERT_TRUE(runtime::block_on(*rt, feat::modes::restart_app(*program->restart_services())));
  EXPECT_EQ(app->restarts(), 1);
}

}  // namespace
}  // namespace tolvane::main
