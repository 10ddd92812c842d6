// Service mode against the stand-in privileged service as a process: the probe, the owner token,
// the start with its retries, staging, the stop and the owner monitor. Pauses and polls run on the
// manual clock, which a driver advances while the operation under test runs; the client's own
// request limits are set far beyond anything the driver advances, so only the pauses wake.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "core-controller/client/controller-http.h"
#include "core-controller/client/mihomo.h"
#include "libs/base/clock.h"
#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/task.h"
#include "libs/test-support/temp-dir.h"
#include "libs/yaml/yaml.h"
#include "libs/test-support/clock-waits.h"
#include "platform/service-manager/service-manager.h"
#include "platform/shell/recording/recording-shell.h"
#include "service-client/tests/service-fixture.h"
#include "trace-sink/tests/span-log.h"
#include "src/core/manager/core-handover.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/core-start.h"
#include "src/core/manager/core-update.h"
#include "src/core/manager/lifecycle.h"
#include "src/core/manager/provider-cache-sync.h"
#include "src/core/manager/runtime-bundle.h"
#include "src/core/manager/service-actions.h"
#include "src/core/manager/service-mode.h"
#include "src/core/manager/service-probe.h"
#include "src/core/manager/version-compare.h"
#include "src/notify/handle.h"
#include "src/utils/dirs.h"
#include "src/utils/network/tests/loopback-server.h"
#include "trace-sink/sink.h"

namespace tolvane::core::manager {
namespace {

namespace fs = std::filesystem;
namespace sm = platform::service_manager;
using service_client::testing::ServiceMachine;
using trace_sink::testing::SpanLog;

class MachineServices : public CoreServices {
 public:
  fs::path home, exe_dir;
  std::optional<std::string> core;
  std::atomic<int> clears{0}, guard_stops{0}, activations{0};

  Result<fs::path> home_dir() override { return home; }
  Result<fs::path> executable_dir() override { return exe_dir; }
  Result<fs::path> resources_dir() override { return exe_dir; }
  std::optional<std::string> clash_core() override { return core; }
  runtime::Task<Status> proxy_clear() override {
    ++clears;
    co_return Status{};
  }
  runtime::Task<bool> proxy_stop_guard() override {
    ++guard_stops;
    co_return true;
  }
  runtime::Task<void> activate_selected_nodes_and_wait() override {
    ++activations;
    co_return;
  }
  runtime::Task<Result<fs::path>> generate_runtime_file() override { co_return runtime_file; }
  // A Sidecar reads and writes the same runtime file.
  runtime::Task<Result<std::string>> runtime_yaml_text() override { co_return test_support::read_file(runtime_file); }
  runtime::Task<Result<fs::path>> write_runtime_file(std::string text) override {
    std::ofstream(runtime_file, std::ios::binary | std::ios::trunc) << text;
    co_return runtime_file;
  }
  std::shared_ptr<core_controller::Mihomo> mihomo() override { return controller; }
  bool app_is_admin() override { return admin.value_or(CoreServices::app_is_admin()); }
  std::optional<bool> admin;  // none: the process's own rights
  bool tun_mode_on() override { return tun; }
  runtime::Task<Status> proxy_apply() override {
    ++applies;
    if (fail_applies > 0) {
      --fail_applies;
      co_return fail("the proxy write failed");
    }
    co_return Status{};
  }
  std::atomic<bool> tun{false};
  std::atomic<int> applies{0}, fail_applies{0};
  fs::path runtime_file;
  std::shared_ptr<core_controller::Mihomo> controller;  // none: the core's controller is silent
};

class ServiceModeTest : public ::testing::Test {
 protected:
  ServiceModeTest() {
    notify::Handle::init(app->handle());
    app->add_window("main");
    services->home = machine.app_data;
    services->exe_dir = ServiceMachine::binary("zelto-mihomo").parent_path();
    services->service_ipc = machine.ipc;
    machine.ipc->set_ipc_config({std::chrono::hours(1), 1, std::chrono::milliseconds(10)});
    config_path = machine.app_data / "clash-zelto.yaml";
    services->runtime_file = config_path;
    std::ofstream(config_path) << "mixed-port: 7890\n";
  }
  ~ServiceModeTest() override { app->drain(); }

  template <class T>
  auto run(runtime::Task<T> task) {
    return runtime::block_on(machine.rt(), std::move(task));
  }
  // Runs `task` while moving the manual clock on by `step` each time a new timer is parked (a pause
  // begins), or after a while without one; so a request in flight, whose own limit is parked too,
  // sees only a few steps pass, far from its limit.
  template <class T>
  auto drive(runtime::Task<T> task, std::chrono::milliseconds step = std::chrono::milliseconds(300)) {
    auto handle = runtime::spawn(machine.rt(), std::move(task));
    advance_until([&] { return handle.is_finished(); }, step);
    return run(handle.join());
  }
  template <class Done>
  void advance_until(Done done, std::chrono::milliseconds step) {
    std::size_t last = clock->pending_timers();
    int quiet = 0;
    for (int i = 0; i < 30000 && !done(); ++i) {
      const std::size_t now = clock->pending_timers();
      if (now > last || (now > 0 && ++quiet >= 50)) {
        clock->advance(step);
        quiet = 0;
      }
      last = clock->pending_timers();
      ::usleep(1000);
    }
  }
  std::size_t requests_to(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : machine.requests()) n += r["path"] == path;
    return n;
  }
  std::vector<std::string> notices() {
    app->drain();
    std::vector<std::string> out;
    for (auto& e : app->emitted())
      if (e.name == "zelto://notice-message") out.push_back(e.payload.dump());
    return out;
  }
  void ready_service() {
    machine.approve_core("zelto-mihomo");
    machine.start_service();
  }
  ServiceHealth health() { return manager.run_state().stored().health; }
  // The service answers the start once it has spawned the core; the core then takes a moment (real
  // time, bounded: a loaded machine gets up to a minute) before its controller socket listens.
  Result<core_controller::MihomoVersion> controller_version() {
    auto version = run(services->controller->get_version());
    for (int i = 0; i < 6000 && !version; ++i) {
      ::usleep(10000);
      version = run(services->controller->get_version());
    }
    return version;
  }
  StageAttempt stage() { return run(stage_runtime_by_service(manager_ptr, config_path)).value(); }

  ServiceMachine machine;
  runtime::ScopedManualClock clock;
  std::optional<notify::HandleRoot> handle_root{std::in_place};
  std::shared_ptr<platform::shell::RecordingApp> app = platform::shell::RecordingApp::create();
  std::shared_ptr<MachineServices> services = std::make_shared<MachineServices>();
  std::shared_ptr<CoreManager> manager_ptr = std::make_shared<CoreManager>(services);
  CoreManager& manager = *manager_ptr;
  fs::path config_path;
};

// ---- the probe ------------------------------------------------------------------------------------

using ServiceModeProbe = ServiceModeTest;

TEST_F(ServiceModeProbe, NotRegisteredIsNotInstalledWithoutAnyRequest) {
  EXPECT_EQ(run(refresh_service_state(manager_ptr)).value(), ServiceHealth::of(ServiceHealth::Kind::NotInstalled));
  EXPECT_TRUE(machine.requests().empty());
}

TEST_F(ServiceModeProbe, AStoppedManualServiceIsUnavailableWithTheServiceManagersObjection) {
  sm::ServiceRecord stopped;
  stopped.state = 1;
  stopped.start_type = "demand";
  ASSERT_TRUE(sm::write_service({machine.manager_dir}, "clash_zelto_service", stopped));
  EXPECT_EQ(run(refresh_service_state(manager_ptr)).value().reason,
            "service detection failed: the Windows service is stopped and no longer starts with Windows");
  // An automatic service that never started since boot raises no objection; one that crashed does.
  stopped.start_type = "auto";
  stopped.last_exit_code = 1077;
  ASSERT_TRUE(sm::write_service({machine.manager_dir}, "clash_zelto_service", stopped));
  EXPECT_EQ(query_windows_service_state({machine.manager_dir}).value(), std::nullopt);
  stopped.last_exit_code = 3;
  ASSERT_TRUE(sm::write_service({machine.manager_dir}, "clash_zelto_service", stopped));
  EXPECT_EQ(query_windows_service_state({machine.manager_dir}).value(), "the Windows service is not running");
}

TEST_F(ServiceModeProbe, AProtocolThatDoesNotFitIsAMismatchAndNoInstallationIsInspected) {
  ready_service();
  for (auto protocol : {nlohmann::json{{"epoch", 3}}, nlohmann::json{{"revision", 4}}}) {
    SCOPED_TRACE(protocol.dump());
    machine.write_knobs({{"protocol", protocol}});
    EXPECT_EQ(run(refresh_service_state(manager_ptr)).value(), ServiceHealth::of(ServiceHealth::Kind::VersionMismatch));
  }
  EXPECT_EQ(requests_to("/installation"), 0u);
  machine.write_knobs(nlohmann::json::object());
  EXPECT_EQ(run(refresh_service_state(manager_ptr)).value(), ServiceHealth::of(ServiceHealth::Kind::Ready));
  EXPECT_EQ(requests_to("/installation"), 1u);
}

TEST_F(ServiceModeProbe, AnUnknownOrMissingCoreIsUnavailableAndEndsAReadinessWaitAtOnce) {
  const std::string missing = "the selected approved core is missing or does not match; reinstall the service to repair it";
  machine.start_service();  // no core approved
  EXPECT_EQ(run(refresh_service_state(manager_ptr)).value(), ServiceHealth::unavailable(missing));
  EXPECT_EQ(requests_to("/installation"), 1u);

  // A name that is neither core is never sent: the same verdict, no inspection, no retries.
  machine.approve_core("zelto-mihomo");
  services->core = "Zelto-Mihomo";
  const std::size_t versions = requests_to("/version");
  auto waited = drive(wait_for_service_readiness(manager_ptr, 150, std::chrono::milliseconds(200)));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().full(), missing);
  EXPECT_EQ(requests_to("/version"), versions + 1);
  EXPECT_EQ(requests_to("/installation"), 1u);
  EXPECT_EQ(health(), ServiceHealth::unavailable(missing));
}

TEST_F(ServiceModeProbe, AnOvertakenRefreshIsDiscarded) {
  auto& state = manager.run_state();
  const auto first = state.begin_refresh();
  const auto second = state.begin_refresh();
  EXPECT_FALSE(state.store_refresh(second, ServiceHealth::of(ServiceHealth::Kind::Ready)).stale);
  auto late = state.store_refresh(first, ServiceHealth::of(ServiceHealth::Kind::NotInstalled));
  EXPECT_TRUE(late.stale);
  EXPECT_EQ(late.health, ServiceHealth::of(ServiceHealth::Kind::Ready));
  // A direct update while a refresh runs makes it stale too, even with the same value.
  const auto third = state.begin_refresh();
  state.set_unavailable(ServiceHealth::of(ServiceHealth::Kind::Ready));
  EXPECT_TRUE(state.store_refresh(third, ServiceHealth::of(ServiceHealth::Kind::NotInstalled)).stale);
  EXPECT_EQ(run(wait_for_service_readiness(manager_ptr, 0, {})).error().full(),
            "service readiness wait was configured with no attempts");
}

// ---- capabilities ---------------------------------------------------------------------------------

TEST_F(ServiceModeTest, CapabilitiesFollowTheProtocolRevisionAndAFailedQueryTurnsBothOff) {
  machine.start_service();
  struct Case {
    nlohmann::json protocol;
    ServiceCapabilities expected;
  } cases[] = {{{{"revision", 2}}, {true, false}}, {{{"revision", 3}}, {true, true}},
               {{{"revision", 1}}, {false, false}}, {{{"epoch", 3}, {"revision", 5}}, {false, false}}};
  SpanLog spans;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol.dump());
    machine.write_knobs({{"protocol", c.protocol}});
    EXPECT_EQ(run(probe_service_capabilities(*services)), c.expected);
    EXPECT_EQ(spans.named("probe_service_capabilities").back().set["supported"], c.expected.runtime_staging_supported ? "true" : "false");
  }
  machine.stop_service();
  logging::ScopedCapture capture;
  EXPECT_EQ(run(probe_service_capabilities(*services)), (ServiceCapabilities{false, false}));
  EXPECT_EQ(spans.named("probe_service_capabilities").back().set["supported"], "false") << "a failed query";
  std::size_t warns = 0;
  for (const auto& l : capture->lines()) warns += l.message.find("无法查询服务协议版本") != std::string::npos;
  EXPECT_EQ(warns, 1u);
}

// ---- the owner token ------------------------------------------------------------------------------

TEST_F(ServiceModeTest, TheOwnerTokenIsMadeWholeOnceAndAWrongFileIsReportedAndLeftAlone) {
  test_support::TempDir home{"tvn-token"};
  auto first = load_or_create_owner_token(home.path);
  ASSERT_TRUE(first) << first.error().full();
  const fs::path file = home.path / kOwnerTokenFile;
  EXPECT_EQ(fs::file_size(file), 32u);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(first->token->size(), 64u);
  EXPECT_EQ(std::get<service_client::records::WindowsIdentity>(first->identity).sid, "S-1-22-1-" + std::to_string(::geteuid()));
  // A widened mode is narrowed again; the token stays.
  fs::permissions(file, fs::perms(0644));
  EXPECT_EQ(load_or_create_owner_token(home.path)->token, first->token);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Only the token itself is left in the folder: no temporary file outlives a creation.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home.path)) ++entries;
  EXPECT_EQ(entries, 1u);

  auto verdict = [&](auto prepare) {
    fs::remove_all(file);
    prepare();
    auto r = load_or_create_owner_token(home.path);
    return r ? std::string("ok") : r.error().full();
  };
  const std::string wrong = "owner token is not an ordinary 32-byte file";
  EXPECT_EQ(verdict([&] { std::ofstream(file) << std::string(31, 'a'); }), wrong);
  EXPECT_EQ(verdict([&] { std::ofstream(file) << std::string(33, 'a'); }), wrong);
  EXPECT_EQ(verdict([&] { fs::create_directory(file); }), wrong);
  EXPECT_EQ(verdict([&] {
              std::ofstream(home.path / "elsewhere") << std::string(32, 'a');
              fs::create_symlink(home.path / "elsewhere", file);
            }),
            wrong);
  EXPECT_TRUE(fs::is_symlink(file)) << "a wrong file is left in place";
  EXPECT_EQ(verdict([&] {
              std::ofstream(file) << std::string(32, 'a');
              ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
            }),
            "owner token belongs to a different Windows user");
  // What a creation killed before its link leaves behind is not a token; the next call makes one.
  fs::remove_all(file);
  std::ofstream(home.path / ".clash-zelto-service-owner-token.0123456789abcdef.tmp") << "short";
  EXPECT_EQ(verdict([] {}), "ok");
  EXPECT_EQ(fs::file_size(file), 32u);
}

// ---- the bundle -----------------------------------------------------------------------------------

TEST_F(ServiceModeTest, TheBundleNamesTheCoreBesideTheProgramAndStagesProviders) {
  std::ofstream(machine.app_data / "local.yaml") << "payload: []\n";
  std::ofstream(machine.app_data / "Country.mmdb") << "geo";
  std::ofstream(config_path) << "proxy-providers:\n"
                                "  remote:\n    type: http\n    url: https://example.test/a\n    path: ./providers/a.yaml\n"
                                "  local:\n    type: file\n    path: local.yaml\n"
                                "rule-providers:\n"
                                "  same:\n    type: http\n    url: https://example.test/a\n    path: providers/a.yaml\n";
  auto bundle = run(build_service_runtime_bundle(*services, config_path));
  ASSERT_TRUE(bundle) << bundle.error().full();
  EXPECT_EQ(bundle->core_path, (services->exe_dir / "zelto-mihomo").string());
  ASSERT_EQ(bundle->remote_providers.size(), 1u);
  EXPECT_EQ(bundle->remote_providers[0].destination, "providers/a.yaml");
  ASSERT_EQ(bundle->assets.size(), 2u);
  EXPECT_EQ(bundle->assets[0].destination, "local.yaml");
  EXPECT_EQ(bundle->assets[1].destination, "Country.mmdb");
  EXPECT_NE(bundle->yaml.find("path: local.yaml"), std::string::npos) << bundle->yaml;

  services->core = "zelto-mihomo-alpha";
  EXPECT_EQ(run(build_service_runtime_bundle(*services, config_path))->core_path,
            (services->exe_dir / "zelto-mihomo-alpha").string());
  services->core = "../x";
  EXPECT_EQ(run(build_service_runtime_bundle(*services, config_path)).error().full(), "invalid clash core: ../x");
  services->core.reset();

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {{"../outside.yaml", "runtime provider destination traverses outside the runtime"},
               {"a\\..\\..\\b.yaml", "runtime provider destination traverses outside the runtime"},
               {"\\rooted\\b.yaml", "local runtime provider destination traverses outside the runtime"},
               {"", "local runtime provider destination is empty"},
               {"/etc/hosts", "runtime provider path is outside the config root: /etc/hosts"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::ofstream(config_path, std::ios::trunc)
        << "proxy-providers:\n  remote:\n    type: http\n    url: https://example.test/a\n    path: '" << c.path << "'\n";
    EXPECT_EQ(run(build_service_runtime_bundle(*services, config_path)).error().full(), c.error);
  }
  std::ofstream(config_path, std::ios::trunc) << "a: [\n";
  EXPECT_TRUE(run(build_service_runtime_bundle(*services, config_path))
                  .error()
                  .full()
                  .starts_with("failed to parse runtime config " + config_path.string()));
}

// Two remote providers on one cache file with different URLs get cache files of their own, and the
// result then stages; a local claim on the file leaves the paths alone.
TEST_F(ServiceModeTest, SharedCacheFilesAreSplitBeforeStaging) {
  auto config = yaml::parse("proxy-providers:\n"
                            "  a:\n    type: http\n    url: https://example.test/a\n    path: ./cache/p.yaml\n"
                            "  b:\n    type: http\n    url: https://example.test/b\n    path: cache/p.yaml\n")
                    .value();
  auto split = config;
  ASSERT_TRUE(build_runtime_bundle(*split.as_mapping(), machine.app_data));
  const auto* providers = split.get("proxy-providers");
  const std::string a = *providers->get("a")->get("path")->as_string();
  const std::string b = *providers->get("b")->get("path")->as_string();
  EXPECT_TRUE(a.starts_with("cache/kzb-") && a.ends_with(".yaml")) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), std::string("cache/kzb-").size() + 64 + 5);
  auto staged = stage_runtime_providers(split, machine.app_data);
  ASSERT_TRUE(staged) << staged.error().full();
  EXPECT_EQ(staged->remote_providers.size(), 2u);
  // Unsplit, staging refuses the shared file.
  EXPECT_EQ(stage_runtime_providers(config, machine.app_data).error().full(),
            "runtime provider destination cache/p.yaml is declared for two different sources");
  // A local provider on the same file keeps everyone's path.
  fs::create_directories(machine.app_data / "cache");
  std::ofstream(machine.app_data / "cache" / "p.yaml") << "x";
  auto claimed = yaml::parse("proxy-providers:\n"
                             "  a:\n    type: http\n    url: https://example.test/a\n    path: cache/p.yaml\n"
                             "  b:\n    type: http\n    url: https://example.test/b\n    path: cache/p.yaml\n"
                             "  c:\n    type: file\n    path: cache/p.yaml\n")
                     .value();
  ASSERT_TRUE(build_runtime_bundle(*claimed.as_mapping(), machine.app_data));
  EXPECT_EQ(*claimed.get("proxy-providers")->get("b")->get("path")->as_string(), "cache/p.yaml");
}

TEST(ServiceModeVersions, OnlyTheNumbersBeforeAPreReleaseCount) {
  struct Case {
    std::string_view a, b;
    bool at_most;
  } cases[] = {{"v2.4.1", "2.4.1", true}, {"2.4", "2.4.0", true},        {"2.4.1", "2.4", false},
               {"2.5.0-beta+7", "2.4.9", false}, {"2.4.9", "2.5.0-beta+7", true}, {"1.10", "1.9", false}};
  for (const auto& c : cases) EXPECT_EQ(version_at_most(c.a, c.b), c.at_most) << c.a << " <= " << c.b;
  EXPECT_EQ(parse_version_numbers("vv1.x.3"), (std::vector<std::uint64_t>{1, 3}));
}

// ---- the start ------------------------------------------------------------------------------------

using ServiceModeStart = ServiceModeTest;

TEST_F(ServiceModeStart, AGrantedStartRunsTheCoreInServiceModeWithTheSessionAndMonitor) {
  ready_service();
  core_controller::MihomoSettings settings;
  settings.socket_path = R"(\\.\pipe\not-yet)";
  settings.client = core_controller::build_controller_client(core_controller::Protocol::LocalSocket, settings.socket_path).value();
  services->controller = core_controller::Mihomo::create(std::move(settings));
  manager.service_session().set_fallback_notice("an earlier fallback");
  SpanLog spans;
  auto started = drive(start_core_by_service(manager_ptr));
  ASSERT_TRUE(started) << started.error().full();
  EXPECT_EQ(manager.run_state().running_mode(), RunningMode::Service);
  // The start's span holds the session's generation, staging and the outcome; the capability probe
  // ran inside it.
  auto start_spans = spans.named("start_with_existing_service");
  ASSERT_EQ(start_spans.size(), 1u);
  EXPECT_EQ(start_spans[0].set, (std::map<std::string, std::string>{
                                    {"generation", std::to_string(manager.service_session().slot.session()->generation)},
                                    {"staging", "true"},
                                    {"outcome", "started"}}));
  ASSERT_EQ(spans.named("probe_service_capabilities").size(), 1u);
  EXPECT_EQ(spans.named("probe_service_capabilities")[0].parent, start_spans[0].id);
  EXPECT_EQ(manager.readiness() & 1, 1u);
  EXPECT_EQ(manager.service_session().take_fallback_notice(), std::nullopt) << "the granted start ends the fallback";
  auto session = manager.service_session().slot.session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->token.size(), 64u);
  EXPECT_EQ(manager.service_session().slot.capabilities(), (ServiceCapabilities{true, true}));
  EXPECT_GE(manager.service_session().monitor_generation.load(), 1u);
  EXPECT_EQ(services->activations, 1);
  EXPECT_EQ(requests_to("/clash/start"), 1u);
  // The body named the core beside the program and proposed the session token the slot holds.
  for (const auto& r : machine.requests())
    if (r["path"] == "/clash/start") {
      auto body = nlohmann::json::parse(r["body"].get<std::string>());
      EXPECT_EQ(body["payload"]["proposed_session_token"], session->token);
      EXPECT_EQ(body["payload"]["runtime"]["core_path"], (services->exe_dir / "zelto-mihomo").string());
      EXPECT_FALSE(body.contains("session"));
    }

  // The controller client reaches the service core's socket in the machine-wide folder, and
  // refuses that folder once another user may write it.
  auto version = controller_version();
  ASSERT_TRUE(version) << version.error().full();
  fs::permissions(machine.pipe_dir / "cores", fs::perms(0777));
  auto loose = run(services->controller->get_version());
  ASSERT_FALSE(loose);
  EXPECT_NE(loose.error().full().find("is writable by users other than root"), std::string::npos) << loose.error().full();
  fs::permissions(machine.pipe_dir / "cores", fs::perms(0700));

  // A staging of a changed runtime, then the stop that ends the session.
  std::ofstream(config_path, std::ios::trunc) << "mixed-port: 7891\n";
  auto staged = stage();
  ASSERT_TRUE(std::holds_alternative<StageAttempt::Staged>(staged.v));
  auto stopped = run(stop_core_by_service(manager_ptr));
  ASSERT_TRUE(stopped) << stopped.error().full();
  EXPECT_FALSE(manager.service_session().slot.session());
  EXPECT_EQ(manager.service_session().slot.require_active().error().full(), "service owner session is not active");
  EXPECT_EQ(spans.named("stop_core_by_service").at(0).set, (std::map<std::string, std::string>{{"outcome", "stopped"}}));
}

TEST_F(ServiceModeStart, RefusalsEndOrRepeatTheAttemptsByTheirCode) {
  ready_service();
  struct Case {
    std::uint16_t code;
    std::size_t attempts;
    bool repair_notice;
  } cases[] = {{1003, 1, true}, {1004, 1, false}, {1010, 5, false}, {7, 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    machine.write_knobs({{"codes", {{"/clash/start", c.code}}}});
    manager.run_state().set_unavailable(ServiceHealth::of(ServiceHealth::Kind::Unknown));
    const std::size_t before = requests_to("/clash/start");
    const std::size_t notices_before = notices().size();
    SpanLog spans;
    auto started = drive(start_core_by_service_with_config(manager_ptr, config_path));
    ASSERT_FALSE(started);
    auto start_spans = spans.named("start_with_existing_service");
    ASSERT_EQ(start_spans.size(), c.attempts) << "one span an attempt";
    EXPECT_EQ(start_spans.back().set,
              (std::map<std::string, std::string>{{"code", std::to_string(c.code)}, {"outcome", "refused"}}));
    const std::string text = fmt::format("failed to start Service core at {} (code {}): refused by knob",
                                         (services->exe_dir / "zelto-mihomo").string(), c.code);
    EXPECT_EQ(started.error().full(), text);
    EXPECT_EQ(requests_to("/clash/start") - before, c.attempts);
    EXPECT_EQ(manager.service_session().take_repair_notice(), c.repair_notice);
    auto sent = notices();
    EXPECT_EQ(sent.size() - notices_before, c.repair_notice ? 1u : 0u);
    if (c.repair_notice) { EXPECT_NE(sent.back().find("service_core::repair_required"), std::string::npos); }
    EXPECT_EQ(manager.run_state().running_mode(), RunningMode::NotRunning);
    EXPECT_FALSE(manager.service_session().slot.session());
    // 1010 leaves the health the probe stored; other refusals store their text while nothing runs.
    EXPECT_EQ(health(), c.code == 1010 ? ServiceHealth::of(ServiceHealth::Kind::Ready) : ServiceHealth::unavailable(text));
  }

  machine.write_knobs({{"null_data", {"/clash/start"}}});
  auto started = drive(start_core_by_service_with_config(manager_ptr, config_path));
  EXPECT_EQ(started.error().full(), "Clash Zelto Service 未返回会话信息");
  EXPECT_FALSE(manager.service_session().slot.session());
}

TEST_F(ServiceModeStart, AServiceThatIsNotReadySendsNoStart) {
  machine.start_service();  // the core is not approved
  auto started = drive(start_core_by_service_with_config(manager_ptr, config_path));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().full(),
            "the selected approved core is missing or does not match; reinstall the service to repair it");
  EXPECT_EQ(requests_to("/clash/start"), 0u);
  // A pending action wins over a ready health.
  RuntimeState state;
  state.service = ServiceHealth::of(ServiceHealth::Kind::Ready);
  state.pending = ServiceAction::Install;
  EXPECT_EQ(readiness_of(state).debug_form(), "InstallRequired");
  state.pending.reset();
  state.service = ServiceHealth::unavailable("x");
  EXPECT_EQ(readiness_of(state).debug_form(), "Unavailable(\"x\")");
}

// ---- staging and the stop ---------------------------------------------------------------------------

TEST_F(ServiceModeTest, StagingOutcomesAndStopCodes) {
  ready_service();
  // Without a session nothing is sent.
  auto none = stage();
  ASSERT_TRUE(std::holds_alternative<StageAttempt::Failed>(none.v));
  EXPECT_EQ(std::get<StageAttempt::Failed>(none.v).text, "service owner session is not active");
  EXPECT_EQ(requests_to("/clash/stage-runtime"), 0u);

  ASSERT_TRUE(drive(start_core_by_service_with_config(manager_ptr, config_path)));
  machine.write_knobs({{"bodies",
                        {{"/clash/stage-runtime",
                          R"({"code":0,"message":"","data":{"outcome":"restart_required","reason":{"reason":"runtime_unwritable","detail":"disk full"}}})"}}}});
  auto unwritable = stage();
  ASSERT_TRUE(std::holds_alternative<StageAttempt::RestartRequired>(unwritable.v));
  EXPECT_EQ(std::get<StageAttempt::RestartRequired>(unwritable.v).reason.debug_form(), "RuntimeUnwritable(\"disk full\")");
  machine.write_knobs({{"codes", {{"/clash/stage-runtime", 1004}}}});
  EXPECT_TRUE(std::holds_alternative<StageAttempt::RefusedKeepCore>(stage().v));
  machine.write_knobs({{"codes", {{"/clash/stage-runtime", 1002}}}});
  EXPECT_TRUE(std::holds_alternative<StageAttempt::Refused>(stage().v));

  // A refused stop keeps the session and hands the core to a new monitor.
  const auto generation = manager.service_session().monitor_generation.load();
  machine.write_knobs({{"codes", {{"/clash/stop", 7}}}});
  SpanLog spans;
  auto refused = run(stop_core_by_service(manager_ptr));
  EXPECT_EQ(spans.named("stop_core_by_service").at(0).set,
            (std::map<std::string, std::string>{{"code", "7"}, {"outcome", "refused"}}));
  EXPECT_EQ(refused.error().full(), "refused by knob");
  EXPECT_TRUE(manager.service_session().slot.session());
  EXPECT_EQ(manager.service_session().monitor_generation.load(), generation + 2);
  // A session the service no longer knows runs the recovery once, then fails with its message.
  machine.write_knobs({{"codes", {{"/clash/stop", 1002}}}});
  auto lost = drive(stop_core_by_service(manager_ptr));
  EXPECT_EQ(lost.error().full(), "refused by knob");
  EXPECT_EQ(services->clears, 1);
  EXPECT_FALSE(manager.service_session().slot.session());
  EXPECT_EQ(manager.run_state().running_mode(), RunningMode::NotRunning);
  // The recovery ran inside the stop's span.
  auto recovery = spans.named("recover_after_owner_loss_while_locked");
  ASSERT_EQ(recovery.size(), 1u);
  EXPECT_EQ(recovery[0].set, (std::map<std::string, std::string>{{"reason", "Displaced"}}));
  EXPECT_EQ(recovery[0].parent, spans.named("stop_core_by_service").at(1).id);
}

TEST_F(ServiceModeTest, TheCoreLogSnapshotIsDecodedAndEveryRefusalIsAnError) {
  auto unreachable = run(read_service_core_log(manager_ptr));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().full().starts_with("无法连接到Clash Zelto Service")) << unreachable.error().full();

  ready_service();
  ASSERT_TRUE(drive(start_core_by_service_with_config(manager_ptr, config_path)));
  // The service keeps the core's output as it comes (real time, bounded).
  Result<std::string> log = fail("not asked");
  for (int i = 0; i < 6000 && !(log && log->find("RESTful API") != std::string::npos); ++i) {
    log = run(read_service_core_log(manager_ptr));
    ::usleep(10000);
  }
  ASSERT_TRUE(log) << log.error().full();
  EXPECT_NE(log->find("RESTful API"), std::string::npos) << *log;

  machine.write_knobs({{"odd_hex", true}});
  EXPECT_EQ(run(read_service_core_log(manager_ptr)).error().full(),
            "服务返回了无效的核心日志快照: hex payload has an odd length");
  machine.write_knobs({{"null_data", {"/clash/log-snapshot"}}});
  EXPECT_EQ(run(read_service_core_log(manager_ptr)).error().full(), "服务未返回核心日志快照");
  machine.write_knobs({{"codes", {{"/clash/log-snapshot", 5}}}});
  EXPECT_EQ(run(read_service_core_log(manager_ptr)).error().full(), "refused by knob");
  EXPECT_TRUE(manager.service_session().slot.session());
  // Not the owner any more: the owner-loss check runs first, then the message is the error.
  machine.write_knobs({{"codes", {{"/clash/log-snapshot", 1002}}}});
  EXPECT_EQ(drive(read_service_core_log(manager_ptr)).error().full(), "refused by knob");
  EXPECT_FALSE(manager.service_session().slot.session());
}

TEST_F(ServiceModeTest, TheSystemProxyGoesThroughTheSessionAndDirectFallbackIsASuccess) {
  namespace records = service_client::records;
  ready_service();
  auto none = run(set_system_proxy_by_service(manager_ptr, records::ProxyDisabled{}));
  EXPECT_EQ(none.error().full(), "service owner session is not active");
  EXPECT_EQ(requests_to("/system-proxy"), 0u);
  ASSERT_TRUE(drive(start_core_by_service_with_config(manager_ptr, config_path)));
  EXPECT_EQ(run(set_system_proxy_by_service(manager_ptr, records::ProxyGlobal{"127.0.0.1", 7890, "localhost"})).value(),
            records::ProxyApplyOutcome(records::ProxyApplied{}));
  machine.write_knobs({{"bodies",
                        {{"/system-proxy", R"({"code":0,"message":"","data":{"status":"direct_fallback","message":"no PAC"}})"}}}});
  EXPECT_EQ(run(set_system_proxy_by_service(manager_ptr, records::ProxyPac{"http://127.0.0.1:1/pac"})).value(),
            records::ProxyApplyOutcome(records::ProxyDirectFallback{"no PAC"}));
  machine.write_knobs({{"null_data", {"/system-proxy"}}});
  EXPECT_EQ(run(set_system_proxy_by_service(manager_ptr, records::ProxyDisabled{})).error().full(),
            "Clash Zelto Service 未返回系统代理结果");
  machine.write_knobs({{"codes", {{"/system-proxy", 9}}}});
  EXPECT_EQ(run(set_system_proxy_by_service(manager_ptr, records::ProxyDisabled{})).error().full(), "refused by knob");
}

// ---- the owner monitor ------------------------------------------------------------------------------

using ServiceModeMonitor = ServiceModeTest;

TEST_F(ServiceModeMonitor, AnotherGenerationIsDisplacedAtOnce) {
  ready_service();
  ASSERT_TRUE(drive(start_core_by_service_with_config(manager_ptr, config_path)));
  auto session = *manager.service_session().slot.session();
  manager.service_session().slot.store({session.generation + 1, session.token}, {});
  advance_until([&] { return manager.run_state().running_mode() != RunningMode::Service; }, std::chrono::seconds(1));
  EXPECT_EQ(manager.run_state().running_mode(), RunningMode::NotRunning);
  EXPECT_EQ(services->clears, 1);
  EXPECT_FALSE(manager.service_session().slot.session());
}

TEST_F(ServiceModeMonitor, AFatalServiceCoreTellsTheUserAndASilentServiceClearsTheProxy) {
  ready_service();
  ASSERT_TRUE(drive(start_core_by_service_with_config(manager_ptr, config_path)));
  machine.write_knobs({{"status_sequence", {"Fatal"}}});
  // The monitor marks the core stopped before it records the error and tells the user, so the test
  // waits for the last of the three.
  advance_until(
      [&] {
        auto shown = notices();
        return std::any_of(shown.begin(), shown.end(),
                           [](const std::string& n) { return n.find("core_start::error") != std::string::npos; });
      },
      std::chrono::seconds(1));
  ASSERT_EQ(manager.run_state().running_mode(), RunningMode::NotRunning);
  auto error = manager.startup_error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, "serviceCoreStopped");
  EXPECT_TRUE(error->detail.starts_with("service state Fatal, 0 restarts")) << error->detail;
  EXPECT_NE(notices().back().find("core_start::error"), std::string::npos);
  // The page reads the recorded error again once told the pending failures changed, before the notice.
  std::vector<std::string> names;
  for (const auto& e : app->emitted())
    if (e.name == "zelto://pending-failures-changed" || e.name == "zelto://notice-message") names.push_back(e.name);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "zelto://pending-failures-changed");

  // The service stops answering and the core's controller is silent: a transport failure.
  machine.write_knobs(nlohmann::json::object());
  ASSERT_TRUE(drive(start_core_by_service_with_config(manager_ptr, config_path)));
  machine.stop_service();
  advance_until([&] { return manager.run_state().running_mode() != RunningMode::Service; }, std::chrono::seconds(1));
  EXPECT_EQ(manager.run_state().running_mode(), RunningMode::NotRunning);
  EXPECT_EQ(health(), ServiceHealth::unavailable("service control IPC unavailable after sustained transport failure"));
  EXPECT_EQ(services->clears, 2);
}

// ---- the privileged actions, end to end -------------------------------------------------------------

class ServiceModeEndToEnd : public ServiceModeTest {
 protected:
  // The installer and the service it starts find the test's machine through the environment.
  ServiceModeEndToEnd() {
    for (const auto& [name, value] : machine.service_env()) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ServiceModeEndToEnd() override {
    for (const auto& [name, value] : machine.service_env()) ::unsetenv(name.c_str());
  }
  static ServiceReadiness decision(ServiceReading::Kind kind) { return {kind, {}}; }
};

TEST_F(ServiceModeEndToEnd, TheInstallBringsUpTheServiceThatRunsStagesAndStopsTheCore) {
  SpanLog spans;
  auto installed = drive(run_privileged_service_action(manager_ptr, decision(ServiceReading::Kind::InstallRequired)));
  ASSERT_TRUE(installed) << installed.error().full();
  EXPECT_EQ(spans.named("wait_for_service_ipc").at(0).set,
            (std::map<std::string, std::string>{{"attempts", "61"}, {"interval_ms", "500"}, {"outcome", "ready"}}));
  EXPECT_EQ(health(), ServiceHealth::of(ServiceHealth::Kind::Ready));
  EXPECT_FALSE(manager.run_state().op_in_flight());
  EXPECT_FALSE(manager.run_state().stored().pending);

  // A newly installed core is handed to the service alone, core-only; a path without a last name
  // starts no installer.
  test_support::TempDir runs{"tvn-installer-runs"};
  ::setenv("TOLVANE_INSTALLER_RUN_LOG", (runs.path / "runs.jsonl").c_str(), 1);
  EXPECT_EQ(run(install_core_through_service_installer(*services, services->exe_dir / "..")).error().full(),
            "core has no filename");
  auto approved = run(install_core_through_service_installer(*services, services->exe_dir / "zelto-mihomo-alpha"));
  ::unsetenv("TOLVANE_INSTALLER_RUN_LOG");
  ASSERT_TRUE(approved) << approved.error().full();
  const std::string logged = test_support::read_file(runs.path / "runs.jsonl");
  ASSERT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  const auto args = nlohmann::json::parse(logged)["args"];
  EXPECT_NE(std::find(args.begin(), args.end(), "--core-only"), args.end()) << args.dump();
  EXPECT_NE(std::find(args.begin(), args.end(), "zelto-mihomo-alpha"), args.end()) << args.dump();
  EXPECT_EQ(std::find(args.begin(), args.end(), "zelto-mihomo"), args.end()) << "the other core is not named";

  // One operation at a time.
  {
    auto held = manager.run_state().begin_operation();
    ASSERT_TRUE(held);
    auto second = run(run_privileged_service_action(manager_ptr, decision(ServiceReading::Kind::InstallRequired)));
    EXPECT_EQ(second.error().full(), "service operation already running");
  }

  core_controller::MihomoSettings settings;
  settings.socket_path = R"(\\.\pipe\not-yet)";
  settings.client = core_controller::build_controller_client(core_controller::Protocol::LocalSocket, settings.socket_path).value();
  services->controller = core_controller::Mihomo::create(std::move(settings));
  auto started = drive(start_core_by_service(manager_ptr));
  ASSERT_TRUE(started) << started.error().full();
  auto version = controller_version();
  ASSERT_TRUE(version) << version.error().full();
  std::ofstream(config_path, std::ios::trunc) << "mixed-port: 7892\n";
  EXPECT_TRUE(std::holds_alternative<StageAttempt::Staged>(stage().v));
  ASSERT_TRUE(run(stop_core_by_service(manager_ptr)));
  EXPECT_FALSE(manager.service_session().slot.session());

  // Without administrator rights the uninstaller goes through the elevation prompt: declined, the
  // service stays; accepted, the removal reads "not installed" at once, without waiting for it.
  test_support::TempDir prompt{"tvn-elevation"};
  ::setenv("TOLVANE_ELEVATION_DIR", prompt.path.c_str(), 1);
  services->admin = false;
  std::ofstream(prompt.path / "decline");
  auto declined = run(run_privileged_service_action(manager_ptr, decision(ServiceReading::Kind::UninstallRequired)));
  ASSERT_FALSE(declined);
  EXPECT_NE(declined.error().full().find("The operation was canceled by the user. (os error 1223)"), std::string::npos)
      << declined.error().full();
  EXPECT_EQ(health(), ServiceHealth::of(ServiceHealth::Kind::Ready));
  fs::remove(prompt.path / "decline");
  auto removed = run(run_privileged_service_action(manager_ptr, decision(ServiceReading::Kind::UninstallRequired)));
  ::unsetenv("TOLVANE_ELEVATION_DIR");
  ASSERT_TRUE(removed) << removed.error().full();
  EXPECT_EQ(health(), ServiceHealth::of(ServiceHealth::Kind::NotInstalled));
  EXPECT_EQ(manager.run_state().capture().to_json()["service"], "notInstalled");
  const std::string asked = test_support::read_file(prompt.path / "requests.log");
  EXPECT_EQ(asked, (services->exe_dir / "clash-zelto-service-uninstall").string() + "\n" +
                       (services->exe_dir / "clash-zelto-service-uninstall").string() + "\n")
      << "both removals asked the prompt";
}

TEST_F(ServiceModeEndToEnd, AnInstalledServiceThatNeverAnswersIsUnavailable) {
  // The client looks for the socket in a folder the service does not serve.
  service_client::ServiceClientSettings elsewhere = machine.ipc->settings();
  elsewhere.pipe_dir = machine.root.path / "no-pipe";
  auto ipc = std::make_shared<service_client::ServiceIpc>(elsewhere);
  ipc->set_ipc_config({std::chrono::hours(1), 1, std::chrono::milliseconds(10)});
  services->service_ipc = ipc;
  SpanLog spans;
  auto installed = drive(run_privileged_service_action(manager_ptr, decision(ServiceReading::Kind::InstallRequired)));
  ASSERT_FALSE(installed);
  EXPECT_EQ(spans.named("wait_for_service_ipc").at(0).set["outcome"], "unreachable");
  EXPECT_TRUE(installed.error().full().starts_with("service IPC did not become available: ")) << installed.error().full();
  EXPECT_EQ(health().kind, ServiceHealth::Kind::Unavailable);
  EXPECT_TRUE(health().reason.starts_with("service IPC did not become available: ")) << health().reason;

  // Decisions that are no action answer without running anything.
  EXPECT_EQ(run(run_privileged_service_action(manager_ptr, {ServiceReading::Kind::Unavailable, "gone"})).error().full(),
            "服务不可用: gone");
  EXPECT_TRUE(run(run_privileged_service_action(manager_ptr, decision(ServiceReading::Kind::Ready))));
}

// ---- the start decision, the hand-off and the configuration apply through the service ---------------

// The stand-in service beside a Sidecar bench of the test's own: the Sidecar's pipe, lock files and
// process list in the test's folder, the controller client on the Sidecar's pipe until a start
// through the service points it at the service core's socket. The real clock runs here (a Sidecar's
// readiness probes must give the core real time to come up); a test puts a manual clock in place
// for the waits it measures.
class CoreStartService : public ServiceModeTest {
 protected:
  CoreStartService() {
    previous_clock = set_clock(std::make_shared<SystemClock>());
    fs::create_directories(sockets);
    fs::permissions(sockets, fs::perms::owner_all);  // the controller pipe's folder is private
    ::setenv("TOLVANE_RUNTIME_DIR", sockets.string().c_str(), 1);
    ::setenv("TOLVANE_CORE_MIXED_PORT_ANY", "1", 1);
    ::setenv("TOLVANE_CORE_RECORD_FILE", record.string().c_str(), 1);
    for (const auto& d : {lock_dirs.lock_dir, lock_dirs.temp_dir, proc}) fs::create_directories(d);
    services->execution_settings = {lock_dirs, proc};
    std::ofstream(config_path, std::ios::trunc) << "mixed-port: 0\n";
    core_controller::MihomoSettings s;
    s.protocol = core_controller::Protocol::LocalSocket;
    s.socket_path = *utils::dirs::sidecar_controller_pipe();
    s.client = *core_controller::build_controller_client(s.protocol, s.socket_path);
    s.timeout = std::chrono::seconds(2);
    services->controller = core_controller::Mihomo::create(std::move(s));
  }
  ~CoreStartService() override {
    (void)run(stop_core_inner(manager_ptr));
    ::unsetenv("TOLVANE_CORE_RECORD_FILE");
    set_clock(previous_clock);
  }
  // Runs `task` on a manual clock of its own that keeps pace with real time, so a request in flight
  // meets its limit as it would; once the service has received `count` requests to `path` (the
  // last of which it holds), the clock jumps `jump` ahead, past the wait for the held answer.
  template <class T>
  auto jumping_past_a_held_request(runtime::Task<T> task, std::string_view path, std::size_t count,
                                   std::chrono::nanoseconds jump) {
    runtime::ScopedManualClock manual;
    auto handle = runtime::spawn(machine.rt(), std::move(task));
    bool jumped = false;
    auto last = std::chrono::steady_clock::now();
    for (int i = 0; !handle.is_finished(); ++i) {
      ::usleep(1000);
      const auto now = std::chrono::steady_clock::now();
      manual->advance(now - last);
      last = now;
      if (!jumped && i % 10 == 0 && requests_to(path) >= count) {
        manual->advance(jump);
        jumped = true;
      }
    }
    return run(handle.join());
  }
  void ready_and_probed() {
    ready_service();
    ASSERT_EQ(run(refresh_service_state(manager_ptr)).value(), ServiceHealth::of(ServiceHealth::Kind::Ready));
  }
  RunningMode mode() { return manager.run_state().running_mode(); }

  test_support::TempDir bench{"tvn-corestart-svc"};
  fs::path sockets = bench.path / "rt";
  fs::path record = bench.path / "record.txt";
  platform::machine_lock::CoordinationDirs lock_dirs{bench.path / "lock", bench.path / "tmp"};
  fs::path proc = bench.path / "proc";
  std::shared_ptr<Clock> previous_clock;
};

// TUN off and a ready service: Service mode, the system proxy applied for it.
TEST_F(CoreStartService, AReadyServiceRunsTheCore) {
  ready_and_probed();
  auto started = drive(start_core(manager_ptr));
  ASSERT_TRUE(started) << started.error().full();
  EXPECT_EQ(mode(), RunningMode::Service);
  EXPECT_EQ(services->applies, 1);
  EXPECT_EQ(requests_to("/clash/start"), 1u);
  EXPECT_TRUE(controller_version());
}

// Refused with 1004: no fallback, the refusal, nothing runs. Refused with 1003: the fallback Sidecar.
TEST_F(CoreStartService, RefusalsAndTheFallback) {
  ready_and_probed();
  machine.write_knobs({{"codes", {{"/clash/start", 1004}}}});
  auto refused = drive(start_core(manager_ptr));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().full().find("(code 1004): refused by knob"), std::string::npos) << refused.error().full();
  EXPECT_EQ(mode(), RunningMode::NotRunning);
  EXPECT_EQ(manager.sidecar_child(), nullptr);

  ASSERT_EQ(run(refresh_service_state(manager_ptr)).value(), ServiceHealth::of(ServiceHealth::Kind::Ready));
  machine.write_knobs({{"codes", {{"/clash/start", 1003}}}});
  auto fell_back = drive(start_core(manager_ptr));
  ASSERT_TRUE(fell_back) << fell_back.error().full();
  EXPECT_EQ(mode(), RunningMode::Sidecar);
  auto stored = manager.run_state().stored();
  EXPECT_TRUE(stored.sidecar_allowed);
  EXPECT_NE(stored.health.reason.find("(code 1003): refused by knob"), std::string::npos) << stored.health.reason;
  bool fallback_notice = false;
  for (const auto& n : notices()) fallback_notice |= n.find("service_core::sidecar_fallback") != std::string::npos;
  EXPECT_TRUE(fallback_notice);
}

// A Sidecar with TUN on hands off once the service is ready: not while an update runs; a proxy
// write that fails after the service start puts the Sidecar back; then the hand-off succeeds.
TEST_F(CoreStartService, HandOffFromASidecarToTheService) {
  manager.run_state().set_unavailable(ServiceHealth::of(ServiceHealth::Kind::NotInstalled));
  auto sidecar = drive(start_core(manager_ptr));
  ASSERT_TRUE(sidecar) << sidecar.error().full();
  ASSERT_EQ(mode(), RunningMode::Sidecar);
  services->tun = true;
  ready_service();

  manager.update_in_progress = true;
  EXPECT_EQ(drive(try_handoff_sidecar_to_service(manager_ptr)), Result<HandoffOutcome>(HandoffOutcome::NotReady));
  EXPECT_EQ(mode(), RunningMode::Sidecar);
  manager.update_in_progress = false;

  logging::ScopedCapture logs;
  services->fail_applies = 1;
  EXPECT_EQ(drive(try_handoff_sidecar_to_service(manager_ptr)), Result<HandoffOutcome>(HandoffOutcome::Failed));
  EXPECT_TRUE(logs->contains("handoff to service failed: the proxy write failed"));
  EXPECT_TRUE(logs->contains("sidecar fallback became ready and restored proxy state"));
  EXPECT_EQ(mode(), RunningMode::Sidecar);

  EXPECT_EQ(drive(try_handoff_sidecar_to_service(manager_ptr)), Result<HandoffOutcome>(HandoffOutcome::Settled));
  EXPECT_TRUE(logs->contains("handoff to service mode succeeded"));
  EXPECT_EQ(mode(), RunningMode::Service);
  EXPECT_FALSE(manager.update_in_progress);
}

using CoreUpdateService = CoreStartService;

// A changed runtime in Service mode, by what the staging answers.
TEST_F(CoreUpdateService, StagingOutcomes) {
  ready_and_probed();
  ASSERT_TRUE(drive(start_core(manager_ptr)));
  ASSERT_EQ(mode(), RunningMode::Service);
  ASSERT_TRUE(controller_version()) << "the service core listens";
  auto apply = [&] { return drive(apply_config_by_service(manager_ptr, config_path)); };
  auto starts = [&] { return requests_to("/clash/start"); };
  auto service_copy = [&] { return (machine.state_dir / "runtime" / std::to_string(::geteuid()) / "config.yaml").string(); };
  logging::ScopedCapture logs;

  // Staged: the core loads the service's copy, not the local file.
  auto all_logs = [&] {
    std::string all;
    for (const auto& l : logs->lines()) all += l.message + "\n";
    return all;
  };
  ASSERT_TRUE(apply());
  EXPECT_NE(test_support::read_file(record).find("reload=" + service_copy()), std::string::npos) << all_logs();
  EXPECT_EQ(starts(), 1u);

  // The first ask gets no answer, the second stages.
  machine.write_knobs({{"fail_first", {{"/clash/stage-runtime", 1}}}});
  ASSERT_TRUE(apply());
  EXPECT_TRUE(logs->contains("Staging did not answer ("));
  EXPECT_EQ(starts(), 1u);

  // Both asks fail: the core is replaced.
  machine.write_knobs({{"fail_first", {{"/clash/stage-runtime", 2}}}});
  ASSERT_TRUE(apply());
  EXPECT_TRUE(logs->contains("; asked again: "));
  EXPECT_EQ(starts(), 2u);
  EXPECT_EQ(mode(), RunningMode::Service);

  // The second ask is still pending after 5 s of virtual time.
  machine.write_knobs({{"fail_first", {{"/clash/stage-runtime", 1}}}, {"hold_ms", {{"/clash/stage-runtime", 600000}}}});
  auto replaced = jumping_past_a_held_request(apply_config_by_service(manager_ptr, config_path), "/clash/stage-runtime",
                                              requests_to("/clash/stage-runtime") + 2, kStageConfirmWithin);
  ASSERT_TRUE(replaced) << replaced.error().full();
  EXPECT_TRUE(logs->contains("; the second ask did not answer either"));
  EXPECT_EQ(starts(), 3u);

  // 1004 keeps the core; 1001 replaces it.
  machine.write_knobs({{"codes", {{"/clash/stage-runtime", 1004}}}});
  auto kept = apply();
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().full(), "refused by knob");
  EXPECT_TRUE(logs->contains("Service refused the runtime, leaving the core running: refused by knob"));
  EXPECT_EQ(starts(), 3u);
  machine.write_knobs({{"codes", {{"/clash/stage-runtime", 1001}}}});
  ASSERT_TRUE(apply());
  EXPECT_TRUE(logs->contains("Service refused to stage the runtime (refused by knob); replacing the core instead"));
  EXPECT_EQ(starts(), 4u);

  // A service without staging: nothing is staged, the core is replaced. (Without an owner session
  // the same decision is taken; the stop that follows then fails for want of the session.)
  machine.write_knobs(nlohmann::json::object());
  const std::size_t stages = requests_to("/clash/stage-runtime");
  auto& slot = manager.service_session().slot;
  slot.store(*slot.session(), ServiceCapabilities{false, false});
  auto replaced_again = apply();
  ASSERT_TRUE(replaced_again) << replaced_again.error().full();
  EXPECT_EQ(requests_to("/clash/stage-runtime"), stages);
  EXPECT_EQ(starts(), 5u);
}

// The service apply's spans: the runtime file's path and how it was applied, the staging's time
// limit and how often it asked; a refusal that keeps the core records no outcome.
TEST_F(CoreUpdateService, AuditServiceApplySpans) {
  ready_and_probed();
  ASSERT_TRUE(drive(start_core(manager_ptr)));
  ASSERT_TRUE(controller_version()) << "the service core listens";
  SpanLog spans;
  auto apply = [&] { return drive(apply_config_by_service(manager_ptr, config_path)); };
  using Fields = std::map<std::string, std::string>;
  const std::string path = config_path.string();
  ASSERT_TRUE(apply());
  machine.write_knobs({{"fail_first", {{"/clash/stage-runtime", 2}}}});
  ASSERT_TRUE(apply());
  machine.write_knobs({{"codes", {{"/clash/stage-runtime", 1004}}}});
  ASSERT_FALSE(apply());
  const auto applies = spans.named("apply_config_by_service");
  ASSERT_EQ(applies.size(), 3u);
  EXPECT_EQ(applies[0].set, (Fields{{"path", path}, {"outcome", "staged"}}));
  EXPECT_EQ(applies[1].set, (Fields{{"path", path}, {"outcome", "replaced"}}));
  EXPECT_EQ(applies[2].set, (Fields{{"path", path}}));
  const auto stagings = spans.named("stage_with_confirmation");
  ASSERT_EQ(stagings.size(), 3u);
  EXPECT_EQ(stagings[0].set, (Fields{{"confirm_within", "5s"}, {"asks", "1"}}));
  EXPECT_EQ(stagings[1].set, (Fields{{"confirm_within", "5s"}, {"asks", "2"}}));
  EXPECT_EQ(stagings[0].parent, applies[0].id);
}

// ---- the provider-cache copy ----------------------------------------------------------------------

TEST(ServiceModeCacheParts, StampsAndHexPayloads) {
  struct Stamp {
    const char* text;
    std::optional<std::uint64_t> ns;
  };
  for (const Stamp& c : std::vector<Stamp>{
           {"1970-01-01T00:00:00Z", 0},
           {"2026-12-17T01:02:03.5Z", 1797469323500000000ull},
           {"2026-12-17 03:02:03+02:00", 1797469323000000000ull},
           {"2026-12-17t01:02:03.123456789123z", 1797469323123456789ull},
           {"1969-12-31T23:59:59Z", std::nullopt},
           {"2600-01-01T00:00:00Z", std::nullopt},  // past 64 bits of nanoseconds
           {"2026-12-17T01:02:03", std::nullopt},
           {"2026-13-01T00:00:00Z", std::nullopt},
           {"", std::nullopt}}) {
    EXPECT_EQ(provider_stamp(c.text), c.ns) << c.text;
  }
  EXPECT_EQ(decode_hex_payload("").value(), "");
  EXPECT_EQ(decode_hex_payload("00fFaB").value(), std::string("\x00\xff\xab", 3));
  EXPECT_EQ(decode_hex_payload("a").error().full(), "hex payload has an odd length");
  EXPECT_EQ(decode_hex_payload("zz").error().full(), "hex payload is malformed");
}

// The service core runs a configuration with one remote provider whose cache the test puts into the
// service's runtime folder itself (the stand-in core downloads nothing). Ages are read from the
// manual clock's wall time, set against the file's modification time.
class ServiceModeCaches : public ServiceModeTest {
 protected:
  void start_with_provider(std::string providers = "  sub:\n    type: http\n    url: http://127.0.0.1:9/sub\n"
                                                   "    path: ./providers/sub.yaml\n") {
    std::ofstream(config_path, std::ios::trunc) << "mixed-port: 0\nproxy-providers:\n" << providers;
    ready_service();
    core_controller::MihomoSettings settings;
    settings.socket_path = R"(\\.\pipe\not-yet)";
    settings.client = core_controller::build_controller_client(core_controller::Protocol::LocalSocket, settings.socket_path).value();
    services->controller = core_controller::Mihomo::create(std::move(settings));
    // The test runs the copy's attempts itself: the start schedules none.
    manager.service_session().provider_sync_pending = true;
    auto started = drive(start_core_by_service(manager_ptr));
    ASSERT_TRUE(started) << started.error().full();
    ASSERT_TRUE(controller_version());
    auto targets = provider_cache_targets(test_support::read_file(config_path), machine.app_data);
    ASSERT_TRUE(targets && !targets->empty());
    target = targets->front();
    all_targets = *targets;
  }
  fs::path service_copy() { return machine.state_dir / "runtime" / std::to_string(::geteuid()) / target.destination; }
  fs::path local_copy() { return machine.app_data / target.destination; }
  // The service's copy holds `text`, written a minute ago (before the core's start, so not newer
  // than the core's update of the provider); the clock reads `age` after the write.
  void put_cache(const std::string& text, std::chrono::seconds age) {
    fs::create_directories(service_copy().parent_path());
    std::ofstream(service_copy(), std::ios::binary | std::ios::trunc) << text;
    const auto written = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() -
                                                                                std::chrono::minutes(1));
    fs::last_write_time(service_copy(), std::chrono::file_clock::from_sys(written));
    clock->set_system_now(written + age);
  }
  // A sync has no pause of its own: the clock stands still, so the ages the test set stay as set
  // however slowly the service answers.
  Result<ProviderSyncCount> sync() {
    return drive(sync_runtime_providers_by_service(manager_ptr), std::chrono::milliseconds(0));
  }
  std::size_t files_beside_local() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(local_copy().parent_path())) ++n;
    return n;
  }
  ProviderCacheTarget target;
  std::vector<ProviderCacheTarget> all_targets;
};

// The service fetches each remote provider into its runtime folder, whole; a failed fetch leaves
// nothing there.
TEST_F(ServiceModeCaches, TheServiceFetchesRemoteProvidersIntoItsRuntimeFolder) {
  testing_support::ServerProcess server;
  const std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  // The failing one first: the service fetches in order, so once the second is there the first has
  // been tried.
  start_with_provider(fmt::format("  gone:\n    type: http\n    url: {0}/status/404\n    path: ./providers/gone.yaml\n"
                                  "  sub:\n    type: http\n    url: {0}/bytes/12\n    path: ./providers/sub.yaml\n",
                                  base));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(all_targets.size(), 2u);
  const fs::path runtime = machine.state_dir / "runtime" / std::to_string(::geteuid());
  const fs::path gone = runtime / all_targets[0].destination, sub = runtime / all_targets[1].destination;
  // The fetch runs beside the core; a loaded machine gets up to a minute for it.
  for (int i = 0; i < 600 && !fs::exists(sub); ++i) ::usleep(100000);
  EXPECT_EQ(test_support::read_file(sub), std::string(12, 'a'));
  EXPECT_FALSE(fs::exists(gone));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(sub.parent_path())) ++files;
  EXPECT_EQ(files, 1u) << "no partial download is left";
}

// A cache the service never has: three "not ready" lines, 15 s apart, then the last attempt's line.
TEST_F(ServiceModeCaches, AnAbsentCacheIsTriedFourTimesThenGivenUp) {
  start_with_provider();
  ASSERT_FALSE(HasFatalFailure());
  logging::ScopedCapture logs;
  SpanLog spans;
  const auto began = clock->steady_now();
  ASSERT_TRUE(drive(run_provider_cache_sync_task(manager_ptr, std::chrono::seconds(0)), std::chrono::seconds(1)));
  auto syncs = spans.named("sync_runtime_providers_by_service");
  ASSERT_EQ(syncs.size(), 4u) << "one span an attempt";
  EXPECT_EQ(syncs.back().set, (std::map<std::string, std::string>{{"synced", "0"}, {"pending", "1"}}));
  std::size_t retrying = 0, given_up = 0;
  for (const auto& l : logs->lines()) {
    retrying += l.message.find("1 provider caches are not ready yet; retrying") != std::string::npos;
    given_up += l.message.find("1 provider caches were not synced") != std::string::npos;
  }
  EXPECT_EQ(retrying, 3u);
  EXPECT_EQ(given_up, 1u);
  EXPECT_GE(clock->steady_now() - began, 3 * kProviderSyncPause);
  EXPECT_FALSE(fs::exists(local_copy()));
  EXPECT_FALSE(manager.service_session().provider_sync_pending.load()) << "the first attempt cleared it";
}

// The commit takes the maintenance lock, not the service-operation slot: with an operation in flight
// the copy is still made and no run state is published around it (the page would see a service
// operation start and end, and a service start meeting it would be refused); while an install, a
// repair or a restore holds the maintenance lock, the commit waits.
TEST_F(ServiceModeCaches, AuditTheCommitTakesTheMaintenanceLockNotTheOperationSlot) {
  start_with_provider();
  ASSERT_FALSE(HasFatalFailure());
  put_cache("proxies: []\n", std::chrono::seconds(2));
  ASSERT_EQ(sync(), Result<ProviderSyncCount>(ProviderSyncCount{1, 0}));
  auto operation = manager.run_state().begin_operation();
  ASSERT_TRUE(operation);
  put_cache("proxies: [held]\n", std::chrono::seconds(2));
  app->drain();
  const auto published = [&] {
    app->drain();
    std::size_t n = 0;
    for (const auto& e : app->emitted()) n += e.name == "zelto://run-state-changed";
    return n;
  };
  const std::size_t before = published();
  auto handle = runtime::spawn(machine.rt(), sync_runtime_providers_by_service(manager_ptr));
  advance_until([&] { return handle.is_finished(); }, std::chrono::milliseconds(0));
  EXPECT_TRUE(handle.is_finished()) << "the commit waited for the service operation";
  operation->end();
  EXPECT_EQ(run(handle.join()), Result<ProviderSyncCount>(ProviderSyncCount{1, 0}));
  EXPECT_EQ(published(), before + 1) << "only the test's own operation end";
  EXPECT_EQ(test_support::read_file(local_copy()), "proxies: [held]\n");
  // While the maintenance lock is held (an install, a repair, a restore), the commit waits.
  put_cache("proxies: [later]\n", std::chrono::seconds(2));
  auto maintenance = run(manager.lock_maintenance()).value();
  auto waiting = runtime::spawn(machine.rt(), sync_runtime_providers_by_service(manager_ptr));
  // The copy waits beside the local file for its commit (bounded real-time polls of a task the
  // test does not drive).
  for (int i = 0; i < 10000 && files_beside_local() < 2; ++i) ::usleep(1000);
  EXPECT_EQ(files_beside_local(), 2u);
  ASSERT_TRUE(test_support::eventually([&] { return manager.maintenance_waiters() == 1; }));
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_EQ(test_support::read_file(local_copy()), "proxies: [held]\n");
  { auto released = std::move(maintenance); }
  EXPECT_EQ(run(waiting.join()), Result<ProviderSyncCount>(ProviderSyncCount{1, 0}));
  EXPECT_EQ(test_support::read_file(local_copy()), "proxies: [later]\n");
}

TEST_F(ServiceModeCaches, ACacheIsCopiedOnlyWhenCompleteStableAndConfirmed) {
  start_with_provider();
  ASSERT_FALSE(HasFatalFailure());
  machine.write_knobs({{"chunk_size", 5}});
  // Written a second ago: it may still be being written.
  put_cache("proxies: []\n", std::chrono::seconds(1));
  EXPECT_EQ(sync(), Result<ProviderSyncCount>(ProviderSyncCount{0, 1}));
  EXPECT_FALSE(fs::exists(local_copy()));
  // Two seconds old: copied, five bytes a chunk.
  put_cache("proxies: []\n", std::chrono::seconds(2));
  EXPECT_EQ(sync(), Result<ProviderSyncCount>(ProviderSyncCount{1, 0}));
  EXPECT_EQ(test_support::read_file(local_copy()), "proxies: []\n");
  // The same bytes again: the local file stays, nothing counts, no temporary file is left.
  EXPECT_EQ(sync(), Result<ProviderSyncCount>(ProviderSyncCount{0, 0}));
  EXPECT_EQ(files_beside_local(), 1u);

  // The session ends at the confirming read, after the copy's four chunks and its end: nothing is
  // replaced and the temporary file is gone.
  put_cache("proxies: [changed]\n", std::chrono::seconds(10));
  machine.write_knobs({{"chunk_size", 5}, {"code_after", {{"/clash/runtime-file", {{"after", 5}, {"code", 1008}}}}}});
  auto ended = sync();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().full(), "the service session ended while provider caches were being verified");
  EXPECT_EQ(test_support::read_file(local_copy()), "proxies: []\n");
  EXPECT_EQ(files_beside_local(), 1u);

  // Chunks that cannot be read: the target fails with the reason, and counts as pending.
  struct Row {
    const char* hex;
    const char* error;
  };
  for (const Row& row : {Row{"a", "服务返回了无效的运行时文件: hex payload has an odd length"},
                         Row{"zz", "服务返回了无效的运行时文件: hex payload is malformed"},
                         Row{"", "the service returned an empty chunk before the end of the file"}}) {
    SCOPED_TRACE(row.hex);
    machine.write_knobs({{"bodies", {{"/clash/runtime-file", nlohmann::json{{"code", 0}, {"message", ""},
                                                                            {"data", {{"outcome", "chunk"}, {"hex", row.hex},
                                                                                      {"len", 4}, {"mtime_ns", 1}}}}
                                                                 .dump()}}}});
    logging::ScopedCapture logs;
    EXPECT_EQ(sync(), Result<ProviderSyncCount>(ProviderSyncCount{0, 1}));
    EXPECT_TRUE(logs->contains(fmt::format("failed to read provider cache {} into {}: {}", target.destination,
                                           local_copy().string(), row.error)));
    EXPECT_EQ(files_beside_local(), 1u);
  }

  // A service without runtime files, or no session: nothing is asked.
  machine.write_knobs(nlohmann::json::object());
  auto& slot = manager.service_session().slot;
  const std::size_t asked = requests_to("/clash/runtime-file");
  slot.store(*slot.session(), ServiceCapabilities{true, false});
  EXPECT_EQ(sync(), Result<ProviderSyncCount>(ProviderSyncCount{}));
  slot.clear();
  EXPECT_EQ(sync(), Result<ProviderSyncCount>(ProviderSyncCount{}));
  EXPECT_EQ(requests_to("/clash/runtime-file"), asked);
}

}  // namespace
}  // namespace tolvane::core::manager
