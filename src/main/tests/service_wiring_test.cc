// The program object's wiring into the privileged service and the tray: the mixed-port check asks
// the stand-in service (a process) whether this user's service core holds the port, the settings'
// log-writer change reaches the service, the core manager's tray rebuild reaches the program's
// tray, and the start-at-login effect takes the administrator flag of the system-information record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "libs/logging/capture.h"
#include "libs/runtime/task.h"
#include "platform/shell/recording/recording-shell.h"
#include "service-client/tests/service-fixture.h"
#include "src/config/config.h"
#include "src/config/port-override.h"
#include "src/main/program.h"
#include "src/main/tests/life-fixture.h"
#include "src/main/tests/standin-core.h"
#include "src/notify/handle.h"
#include "system-info/platform-record.h"

namespace tolvane::main {
namespace {

namespace fs = std::filesystem;
using core::manager::ServiceReading;
using service_client::testing::ServiceMachine;

class AuditServiceWiring : public LifeTest {
 protected:
  AuditServiceWiring() {
    handle_root.reset();  // the program owns the handle's root
    for (const auto& [name, value] : machine.service_env()) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~AuditServiceWiring() override {
    end_runtime();
    program.reset();
    for (const auto& [name, value] : machine.service_env()) ::unsetenv(name.c_str());
  }
  // A task run to its end on the test's runtime; its result, or the failure to join it.
  template <class T>
  auto run(runtime::Task<T> task) {
    return runtime::block_on(*rt, std::move(task));
  }
  // The program over the test's home, with the recording shell as its application and the service
  // client's settings the start-up would store.
  void build() {
    fs::create_directories(home);
    program.emplace();
    notify::Handle::init(app->handle());
    program->service_ipc()->set_ipc_config(service_client::kStartupIpcConfig);
  }
  std::size_t requests_to(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : machine.requests()) n += r["path"] == path;
    return n;
  }

  ServiceMachine machine;
  std::shared_ptr<platform::shell::RecordingApp> app = platform::shell::RecordingApp::create();
  std::optional<Program> program;
};

// The configured mixed port is held by the core the service runs for this user: the check asks the
// service and that core, and keeps the port instead of moving the user's own core off it.
TEST_F(AuditServiceWiring, TheMixedPortCheckKeepsThePortOfTheUsersServiceCore) {
  StandInCore core(root, "\\\\.\\pipe\\tvn-program-service-core");
  auto client = core.client();
  ASSERT_TRUE(client);
  auto served = run(client->get_base_config());
  ASSERT_TRUE(served) << "the stand-in core serves its mixed port";
  const std::uint16_t port = served->mixed_port;
  ASSERT_NE(port, 0);

  write(home / "config.yaml", fmt::format("mixed-port: {}\n", port));
  build();
  ASSERT_TRUE(app->handle().manage(client));
  machine.start_service();
  machine.write_knobs({{"status_core_pid", 4242}});
  program->core_manager()->run_state().apply_health(ServiceReading{ServiceReading::Kind::Ready, {}});

  logging::ScopedCapture logs;
  auto moved = run(program->core_manager()->services().ensure_mixed_port());
  ASSERT_TRUE(moved) << moved.error().full();
  EXPECT_FALSE(*moved);
  EXPECT_EQ((*run(config::Config::global()))->mixed_port().moved_port(), 0);
  EXPECT_TRUE(logs->contains(
      fmt::format("Mixed proxy port {} belongs to the current user's managed core; skipping fallback", port)));
  EXPECT_EQ(requests_to("/status"), 1u);
}

// The log-file limits the settings' effect hands to the service in Service mode go out as the
// writer request with the active session: the stand-in, which granted no such session, refuses it
// with its code; without a session nothing is sent.
TEST_F(AuditServiceWiring, TheLogFilesEffectsWriterRequestReachesTheService) {
  build();
  machine.start_service();
  auto& manager = *program->core_manager();
  manager.service_session().slot.store({7, std::string(64, 'a')}, {true, true});
  auto reply = run(program->patch_services()->update_service_writer(64 * 1024, 3));
  ASSERT_TRUE(reply) << reply.error().full();
  EXPECT_EQ(reply->code, 1002) << reply->message;

  ASSERT_EQ(requests_to("/writer"), 1u);
  for (const auto& r : machine.requests())
    if (r["path"] == "/writer") {
      EXPECT_EQ(r["method"], "PUT");
      auto body = nlohmann::json::parse(r["body"].get<std::string>());
      EXPECT_EQ(body["payload"], (nlohmann::json{{"directory", ""}, {"max_log_size", 64 * 1024}, {"max_log_files", 3}}));
      EXPECT_EQ(body["session"]["generation"], 7);
    }

  manager.service_session().slot.clear();
  auto no_session = run(program->patch_services()->update_service_writer(64 * 1024, 3));
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().full(), "service owner session is not active");
  EXPECT_EQ(requests_to("/writer"), 1u);
}

// The rebuild the core manager asks for after a service operation installs the program's tray menu.
TEST_F(AuditServiceWiring, TheCoreManagersTrayRebuildReachesTheTray) {
  build();
  ASSERT_TRUE(run(program->tray()->create_tray_from_handle(app->handle())));
  const int before = app->tray->calls("set_menu");
  ASSERT_TRUE(run(program->core_manager()->services().update_tray_menu()));
  EXPECT_EQ(app->tray->calls("set_menu"), before + 1);
}

// The start-at-login effect's administrator flag is the system-information record's, not the
// process's effective user (these machines run as root).
TEST_F(AuditServiceWiring, TheAutoLaunchEffectTakesTheRecordsAdministratorFlag) {
  build();
  EXPECT_FALSE(program->patch_services()->app_is_admin()) << "no record yet";
  for (const bool admin : {false, true}) {
    program.reset();
    app = platform::shell::RecordingApp::create();
    build();
    system_info::Platform record;
    record.app_is_admin = admin;
    ASSERT_TRUE(app->handle().manage(std::make_shared<system_info::PlatformState>(record)));
    EXPECT_EQ(program->patch_services()->app_is_admin(), admin);
  }
}

}  // namespace
}  // namespace tolvane::main
