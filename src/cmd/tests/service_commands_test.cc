// The page's install, reinstall and repair of the service through the dispatcher, against the
// stand-in installer and service as processes, with the stand-in core as the Sidecar or as the
// service's core. The installer's outcome knob chooses how each installation ends, and its run log
// says what core processes ran when it was started.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/logging/capture.h"
#include "libs/runtime/task.h"
#include "libs/test-support/clock-waits.h"
#include "platform/shell/recording/recording-shell.h"
#include "service-client/tests/service-fixture.h"
#include "src/cmd/tests/command-fixture.h"
#include "src/core/manager/core-start.h"
#include "src/core/manager/lifecycle.h"
#include "src/core/manager/sidecar.h"
#include "src/core/manager/tests/sidecar-fixture.h"
#include "src/notify/handle.h"
#include "src/utils/sysproxy-error.h"

namespace tolvane::cmd {
namespace {

namespace fs = std::filesystem;
using core::manager::RunningMode;
using service_client::testing::ServiceMachine;

// The Sidecar's services with the installer beside the cores, the system proxy's apply and the
// store's steps of a continuation standing in, and the service's own stop.
class OperationServices : public core::manager::SidecarServices {
 public:
  std::optional<Error> apply_failure;
  std::atomic<int> applies{0};
  draft::EditGate update_lock;

  Result<fs::path> resources_dir() override { return executable_dir(); }
  runtime::Task<Status> proxy_apply() override {
    ++applies;
    if (apply_failure) co_return std::unexpected(*apply_failure);
    co_return Status{};
  }
  runtime::Task<draft::DraftEditGuard> acquire_config_update_lock() override {
    return draft::wait_gate(std::shared_ptr<draft::EditGate>(&update_lock, [](draft::EditGate*) {}));
  }
  runtime::Task<Status> generate_runtime_config() override { co_return Status{}; }
  bool tun_mode_on() override { return false; }
  runtime::Task<Status> stop_core_by_service(std::shared_ptr<core::manager::CoreManager> m) override {
    return CoreServices::stop_core_by_service(std::move(m));
  }
};

class FeatureCommandsService : public ::testing::Test {
 protected:
  FeatureCommandsService() {
    notify::Handle::init(app->handle());
    app->add_window("main");
    for (const char* k : core::manager::kSidecarKnobs) ::unsetenv(k);
    for (const auto& [name, value] : machine.service_env()) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("TOLVANE_INSTALLER_RUN_LOG", run_log.c_str(), 1);
    ::unsetenv("TOLVANE_INSTALLER_OUTCOME");
    ::setenv("XDG_DATA_HOME", (dir.path / "data").c_str(), 1);
    services->home = machine.app_data;
    services->execution_settings = bench.execution();
    services->client = core::manager::SidecarBench::sidecar_client();
    services->service_ipc = machine.ipc;
    commands.core_services = services;
    commands.core = manager;
  }
  ~FeatureCommandsService() override {
    machine.write_knobs(nlohmann::json::object());
    discard(runtime::block_on(machine.rt(), core::manager::stop_core_inner(manager)),
            "whatever a failed test left running ends here");
    for (const auto& [name, value] : machine.service_env()) ::unsetenv(name.c_str());
    for (const char* k : {"TOLVANE_INSTALLER_RUN_LOG", "TOLVANE_INSTALLER_OUTCOME"}) ::unsetenv(k);
    for (const char* k : core::manager::kSidecarKnobs) ::unsetenv(k);
    app->drain();
  }

  std::string call(std::string name) { return testing::call_command(commands, machine.rt(), std::move(name), Json::object()); }
  Json answer(std::string name) {
    const std::string shown = call(std::move(name));
    return Json::parse(shown.substr(shown.find(' ') + 1));
  }
  template <class T>
  auto run(runtime::Task<T> task) {
    return runtime::block_on(machine.rt(), std::move(task));
  }
  static void outcome(const std::string& knob) { ::setenv("TOLVANE_INSTALLER_OUTCOME", knob.c_str(), 1); }
  // The installer's runs so far: its arguments and the core processes running as it started.
  std::vector<nlohmann::json> runs() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(run_log);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  static bool ran_with(const nlohmann::json& run, std::uint32_t pid) {
    const auto& pids = run["cores_running"];
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
  }
  // A call through the dispatcher started as a task of its own.
  runtime::JoinHandle<CommandResult> start(std::string name) {
    auto call = invoke_handler(commands, CommandCall{std::move(name), Json::object(), "main", nullptr});
    return runtime::spawn(machine.rt(), std::move(*call));
  }
  static std::string shown(Result<CommandResult> r) {
    if (!r) return "join failed";
    return *r ? "ok " + platform::shell::answer_text(**r) : "err " + platform::shell::answer_text(r->error());
  }
  std::uint32_t start_sidecar() {
    Status started = run(core::manager::start_core_by_sidecar(manager));
    EXPECT_TRUE(started) << (started ? "" : started.error().full());
    EXPECT_EQ(mode(), RunningMode::Sidecar);
    return manager->sidecar_pid().value_or(0);
  }
  RunningMode mode() const { return manager->run_state().running_mode(); }

  ServiceMachine machine;
  std::optional<notify::HandleRoot> handle_root{std::in_place};
  std::shared_ptr<platform::shell::RecordingApp> app = platform::shell::RecordingApp::create();
  test_support::TempDir dir{"tvn-service-cmd"};
  core::manager::SidecarBench bench{dir.path};
  fs::path run_log = dir.path / "installer-runs.log";
  std::shared_ptr<OperationServices> services = std::make_shared<OperationServices>();
  std::shared_ptr<core::manager::CoreManager> manager = std::make_shared<core::manager::CoreManager>(services);
  testing::CommandServicesDouble commands;
};

using ServiceCommands = FeatureCommandsService;

constexpr const char* kBothRejected =
    "verification:zelto-mihomo=rejected/digest_mismatch,zelto-mihomo-alpha=rejected/digest_mismatch";

TEST_F(FeatureCommandsService, InstallLeavesTheRunningCoreAlone) {
  const std::uint32_t pid = start_sidecar();
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(call("install_service"), R"(ok {"status":"installed"})");
  auto seen = runs();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["args"][0], "--prepare-install");
  EXPECT_TRUE(ran_with(seen[0], pid)) << seen[0].dump();
  EXPECT_EQ(mode(), RunningMode::Sidecar);
  EXPECT_EQ(manager->sidecar_pid(), pid);
}

TEST_F(FeatureCommandsService, ReinstallAndRepairEndTheCoreBeforeTheInstallerRuns) {
  for (const char* command : {"reinstall_service", "repair_service"}) {
    SCOPED_TRACE(command);
    const std::uint32_t pid = start_sidecar();
    ASSERT_NE(pid, 0u);
    EXPECT_EQ(call(command), R"(ok {"status":"installed"})");
    auto seen = runs();
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(ran_with(seen.back(), pid)) << seen.back().dump();
    EXPECT_EQ(mode(), RunningMode::NotRunning);
  }
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(FeatureCommandsService, RejectedCoresGoOnInSidecarModeWithTheirReasons) {
  outcome(kBothRejected);
  EXPECT_EQ(answer("install_service"),
            (Json{{"status", "sidecar"}, {"reason", "zelto-mihomo: digest_mismatch\nzelto-mihomo-alpha: digest_mismatch"}}));
  EXPECT_EQ(mode(), RunningMode::Sidecar);
  EXPECT_TRUE(run(services->client->get_version())) << "the Sidecar core answers";
  EXPECT_EQ(services->applies, 1);
}

TEST_F(FeatureCommandsService, OtherRefusedInstallationsAreFailuresWithoutASidecar) {
  for (const char* knob : {"verification:zelto-mihomo=missing,zelto-mihomo-alpha=digest_mismatch", "failure"}) {
    SCOPED_TRACE(knob);
    outcome(knob);
    const Json refused = answer("install_service");
    EXPECT_EQ(refused["code"], "SERVICE_INSTALL_FAILED") << refused.dump();
    EXPECT_TRUE(refused["detail"].get<std::string>().starts_with("install service failed: ")) << refused.dump();
    EXPECT_EQ(mode(), RunningMode::NotRunning);
  }
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(FeatureCommandsService, AFailedContinuationAnswersTheSidecarCodeOrTheSystemProxysOwn) {
  outcome(kBothRejected);
  services->refuse_takeover = Error("process zelto-mihomo (pid 42) already runs a core; refusing a second core");
  const Json taken = answer("install_service");
  EXPECT_EQ(taken["code"], "SERVICE_SIDECAR_FAILED") << taken.dump();
  EXPECT_EQ(mode(), RunningMode::NotRunning);

  services->refuse_takeover.reset();
  services->apply_failure = utils::sysproxy_error(utils::SysproxyError::CoreNotReady);
  const Json unready = answer("install_service");
  EXPECT_EQ(unready["code"], "SYSPROXY_CORE_NOT_READY") << unready.dump();
  EXPECT_EQ(mode(), RunningMode::NotRunning) << "the Sidecar is rolled back";
}

TEST_F(FeatureCommandsService, AStopTheServiceRefusesKeepsTheInstallerFromRunning) {
  ASSERT_EQ(call("install_service"), R"(ok {"status":"installed"})");
  Status started = run(core::manager::start_core(manager));
  ASSERT_TRUE(started) << started.error().full();
  ASSERT_EQ(mode(), RunningMode::Service);
  machine.write_knobs({{"codes", {{"/clash/stop", 1099}}}, {"messages", {{"/clash/stop", "the core is busy"}}}});
  EXPECT_EQ(answer("reinstall_service"), (Json{{"code", "SERVICE_REINSTALL_FAILED"}, {"detail", "the core is busy"}}));
  EXPECT_EQ(runs().size(), 1u) << "only the first installation ran";
  EXPECT_EQ(mode(), RunningMode::Service);
}

TEST_F(FeatureCommandsService, TwoOperationsAtOnceRunInTurn) {
  // Both are started while another service operation holds the slot: neither is refused.
  auto held = manager->run_state().begin_operation();
  ASSERT_TRUE(held);
  auto first = start("install_service");
  auto second = start("repair_service");
  // A refusal would answer at once: both wait, one for the slot, the other behind it for the
  // maintenance lock the first holds.
  ASSERT_TRUE(test_support::eventually(
      [&] { return manager->run_state().idle_waiters() == 1 && manager->maintenance_waiters() == 1; }));
  EXPECT_FALSE(first.is_finished());
  EXPECT_FALSE(second.is_finished());
  held->end();
  EXPECT_EQ(shown(run(first.join())), R"(ok {"status":"installed"})");
  EXPECT_EQ(shown(run(second.join())), R"(ok {"status":"installed"})");
  EXPECT_EQ(runs().size(), 2u);
}

// The user's own choice of the Sidecar: refused with the Sidecar code while the service's state is
// unknown; once the service is known to be missing, the Sidecar runs and the answer is null. A
// fallback's reason waits in the pending service notice, apart from the owner notice, until taken.
TEST_F(FeatureCommandsService, ContinueWithSidecarAndThePendingServiceNotice) {
  const Json refused = answer("continue_with_sidecar");
  EXPECT_EQ(refused["code"], "SERVICE_SIDECAR_FAILED") << refused.dump();
  EXPECT_EQ(refused["detail"], "Sidecar continuation is not allowed from NotRunning / Checking") << refused.dump();
  manager->run_state().set_unavailable(core::manager::ServiceHealth::of(core::manager::ServiceHealth::Kind::NotInstalled));
  EXPECT_EQ(call("continue_with_sidecar"), "ok null");
  EXPECT_EQ(mode(), RunningMode::Sidecar);

  manager->service_session().set_fallback_notice("approved core was rejected: digest");
  EXPECT_EQ(commands.CommandServices::take_service_owner_notice(), std::nullopt);
  EXPECT_EQ(commands.CommandServices::take_pending_service_notice(), "approved core was rejected: digest");
  EXPECT_EQ(commands.CommandServices::take_pending_service_notice(), std::nullopt);
}

// The removal: the service's core ends, the uninstaller runs, and a Sidecar takes over.
TEST_F(ServiceCommands, UninstallGoesOnInSidecarModeOrAnswersWhyNot) {
  services->admin = true;
  ASSERT_EQ(call("install_service"), R"(ok {"status":"installed"})");
  Status started = run(core::manager::start_core(manager));
  ASSERT_TRUE(started) << started.error().full();
  ASSERT_EQ(mode(), RunningMode::Service);

  // An update in progress holds the flag: refused at once, nothing removed.
  manager->update_in_progress = true;
  EXPECT_EQ(answer("uninstall_service"),
            (Json{{"code", "SERVICE_UNINSTALL_FAILED"}, {"detail", "configuration update is already running"}}));
  manager->update_in_progress = false;
  EXPECT_EQ(mode(), RunningMode::Service);

  EXPECT_EQ(call("uninstall_service"), "ok null");
  EXPECT_EQ(mode(), RunningMode::Sidecar);
  EXPECT_TRUE(run(services->client->get_version())) << "the Sidecar core answers";
  EXPECT_GE(services->applies, 1) << "the system proxy is applied again";
}

TEST_F(ServiceCommands, AFailedRemovalAnswersItsCodeOrTheSystemProxysOwn) {
  services->admin = true;
  ::setenv("TOLVANE_UNINSTALLER_EXIT_CODE", "3", 1);
  const Json refused = answer("uninstall_service");
  ::unsetenv("TOLVANE_UNINSTALLER_EXIT_CODE");
  EXPECT_EQ(refused["code"], "SERVICE_UNINSTALL_FAILED") << refused.dump();
  EXPECT_NE(refused["detail"].get<std::string>().find("status 3"), std::string::npos) << refused.dump();

  services->apply_failure = utils::sysproxy_error(utils::SysproxyError::PrivilegeRequired);
  const Json unapplied = answer("uninstall_service");
  EXPECT_EQ(unapplied["code"], "SYSPROXY_PRIVILEGE_REQUIRED") << unapplied.dump();
}

// The Sidecar's last 100 lines oldest first, nothing without a core.
TEST_F(ServiceCommands, LogsOfTheSidecarAreItsLastHundredLines) {
  EXPECT_EQ(call("get_clash_logs"), "ok []");
  std::string out;
  for (int i = 1; i <= 150; ++i) out += "line " + std::to_string(i) + "\\n";
  ::setenv("TOLVANE_CORE_RUN_STDOUT", out.c_str(), 1);
  start_sidecar();
  ::unsetenv("TOLVANE_CORE_RUN_STDOUT");
  auto has_last = [&] {
    auto lines = manager->core_log().snapshot();
    return std::find(lines.begin(), lines.end(), "line 150") != lines.end();
  };
  ASSERT_TRUE(test_support::eventually(has_last));
  const Json lines = answer("get_clash_logs");
  ASSERT_EQ(lines.size(), 100u) << lines.dump();
  // The core's own lines after its output may follow; the output's stand oldest first, the first
  // fifty and more gone.
  std::vector<int> numbers;
  for (const auto& l : lines)
    if (l.get<std::string>().starts_with("line ")) numbers.push_back(std::stoi(l.get<std::string>().substr(5)));
  ASSERT_FALSE(numbers.empty());
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  EXPECT_EQ(numbers.back(), 150);
  EXPECT_GT(numbers.front(), 50);
}

// In Service mode the lines are the service's: every answer that is not code 0 with data is an
// empty list, and 1002 hands the owner's loss to the owner check first.
TEST_F(ServiceCommands, LogsOfTheServiceCoreByTheReplysCode) {
  ASSERT_EQ(call("install_service"), R"(ok {"status":"installed"})");
  Status started = run(core::manager::start_core(manager));
  ASSERT_TRUE(started) << started.error().full();
  ASSERT_EQ(mode(), RunningMode::Service);

  // The request is the owner's, bound to the session it holds, with no payload; the service's own
  // copy of its core's output is the answer.
  const Json own = answer("get_clash_logs");
  EXPECT_TRUE(own.is_array()) << own.dump();
  std::optional<nlohmann::json> sent;
  {
    std::ifstream in(machine.request_log);
    for (std::string line; std::getline(in, line);) {
      auto r = nlohmann::json::parse(line, nullptr, false);
      if (r.is_object() && r.value("path", "") == "/clash/logs") sent = r;
    }
  }
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["method"], "GET");
  const auto body = nlohmann::json::parse((*sent)["body"].get<std::string>());
  EXPECT_TRUE(body.contains("credentials") && body.contains("session")) << body.dump();
  EXPECT_TRUE(body["payload"].is_null()) << body.dump();

  machine.write_knobs({{"bodies", {{"/clash/logs", R"({"code":0,"message":"","data":["first","second"]})"}}}});
  EXPECT_EQ(call("get_clash_logs"), R"(ok ["first","second"])");
  machine.write_knobs({{"null_data", {"/clash/logs"}}});
  EXPECT_EQ(call("get_clash_logs"), "ok []");
  machine.write_knobs({{"codes", {{"/clash/logs", 1001}}}});
  EXPECT_EQ(call("get_clash_logs"), "ok []");
  EXPECT_EQ(mode(), RunningMode::Service) << "another code changes nothing";

  logging::ScopedCapture log;
  machine.write_knobs({{"codes", {{"/clash/logs", 1002}}}});
  EXPECT_EQ(call("get_clash_logs"), "ok []");
  EXPECT_TRUE(log->contains("[Service] service owner recovery (Displaced); clearing local proxy and PAC state"));
  EXPECT_EQ(mode(), RunningMode::NotRunning) << "the owner's loss was taken up before the answer";
}

TEST_F(ServiceCommands, AnUnreachableServiceGivesNoLinesAndNoLineOfItsOwn) {
  manager->run_state().set_running_mode(RunningMode::Service);
  services->service_ipc = std::make_shared<service_client::ServiceIpc>(
      service_client::ServiceClientSettings{dir.path / "no-service", {}});
  fs::create_directories(dir.path / "no-service");
  logging::ScopedCapture log;
  EXPECT_EQ(call("get_clash_logs"), "ok []");
  // The client's own warning is the only line above debug level.
  std::vector<std::string> lines;
  for (const auto& l : log->lines())
    if (l.level >= logging::Level::Info) lines.push_back(l.message);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("[Service] Failed to connect to IPC server: ")) << lines[0];
  manager->run_state().set_running_mode(RunningMode::NotRunning);
}

}  // namespace
}  // namespace tolvane::cmd
