#include <gtest/gtest.h>

#include <cstdlib>

#include "libs/logging/capture.h"
#include "src/notify/desktop.h"
#include "src/feat/modes/clash-env.h"
#include "src/feat/modes/proxy-mode.h"
#include "src/feat/modes/restart.h"
#include "src/feat/modes/tests/modes-fixture.h"
#include "src/feat/modes/toggles.h"
#include "src/feat/sysopt/failures.h"
#include "src/utils/sysproxy-error.h"

namespace tolvane::feat::modes {
namespace {

using namespace testing;
using config::IZelto;
using core::manager::RunningMode;
using core::manager::ServiceReading;
using notify::SystemProxyOperation;
using RK = ServiceReading::Kind;

// ---- the mode switch ----

class ProxyModesSwitch : public ModesTest {
 protected:
  ProxyModesSwitch() {
    put(home_ / "config.yaml", "mixed-port: 7897\nmode: rule\n");
    put(home_ / "zelto.yaml", "auto_close_connection: true\n");
  }
};

// The core takes "global" first; then "config.yaml" records it, the page re-reads the core's
// settings, the tray's menu and icon follow, and only after that are the connections closed, once.
TEST_F(ProxyModesSwitch, AcceptedModeIsSavedShownThenConnectionsCloseOnce) {
  start_core();
  bool closed_before_tray = false;
  modes_->on_menu = [this, &closed_before_tray]() -> runtime::Task<Status> {
    closed_before_tray = core_saw("DELETE /connections") > 0;
    co_return Status{};
  };
  auto changed = run(change_clash_mode("global", *modes_));
  ASSERT_TRUE(changed.has_value()) << changed.error().full();
  EXPECT_FALSE(changed->save_failure);
  EXPECT_NE(slurp(home_ / "config.yaml").find("mode: global"), std::string::npos) << slurp(home_ / "config.yaml");
  EXPECT_EQ(refreshes(), std::vector<notify::RefreshKind>{notify::RefreshKind::ClashConfig});
  EXPECT_EQ(modes_->calls(), (std::vector<std::string>{"menu", "icon"}));
  EXPECT_FALSE(closed_before_tray);
  EXPECT_TRUE(eventually([&] { return core_saw("DELETE /connections") == 1; }));
  auto patches = core_->requests();
  EXPECT_TRUE(std::any_of(patches.begin(), patches.end(), [](const auto& r) {
    return r.method == "PATCH" && r.target == "/configs" && r.body == R"({"mode":"global"})";
  }));
}

// A mode the core refuses comes back as the client's error; nothing local changes and no connection
// is closed.
TEST_F(ProxyModesSwitch, RefusedModeChangesNothing) {
  start_core();
  const std::string before = slurp(home_ / "config.yaml");
  logging::ScopedCapture logs;
  auto changed = run(change_clash_mode("bogus", *modes_));
  ASSERT_FALSE(changed.has_value());
  EXPECT_FALSE(changed.error().message().empty());
  EXPECT_TRUE(logs->contains("[Core] change clash mode failed: " + changed.error().message()));
  EXPECT_EQ(slurp(home_ / "config.yaml"), before);
  EXPECT_EQ(store()->base()->committed()->mapping().get("mode")->as_string()->c_str(), std::string("rule"));
  EXPECT_TRUE(refreshes().empty());
  EXPECT_TRUE(modes_->calls().empty());
  EXPECT_TRUE(run(modes_->client->get_version()).has_value());  // a later request has been served
  EXPECT_EQ(core_saw("DELETE /connections"), 0u);
}

// A core that took the mode while "config.yaml" cannot be written: the switch still counts as done
// for the tray, the failure is told apart, and neither the page nor the tray hears of it.
TEST_F(ProxyModesSwitch, FailedSaveIsToldApartAndSkipsRefreshAndTray) {
  start_core();
  (void)store();  // read before the limit
  const std::string before = slurp(home_ / "config.yaml");
  Result<ModeChanged> changed = std::unexpected(Error("not run"));
  {
    config::testing::FileSizeLimit full_disk(8);
    changed = run(change_clash_mode("direct", *modes_));
  }
  ASSERT_TRUE(changed.has_value()) << changed.error().full();
  ASSERT_TRUE(changed->save_failure);
  EXPECT_EQ(slurp(home_ / "config.yaml"), before);
  EXPECT_TRUE(refreshes().empty());
  EXPECT_TRUE(modes_->calls().empty());
  EXPECT_TRUE(eventually([&] { return core_saw("DELETE /connections") == 1; }));
}

// ---- the system-proxy toggle ----

class ProxyModesToggle : public ModesTest {
 protected:
  // Which operation the settings change carried when it reached the system proxy.
  std::optional<SystemProxyOperation> seen_scope;
  bool closed_before_patch = false;
  void watch_system_proxy() {
    effects_.on_system_proxy = [this]() -> runtime::Task<Status> {
      seen_scope = notify::current_notification_scope();
      closed_before_patch = core_saw("DELETE /connections") > 0;
      co_return Status{};
    };
  }
};

// Off with `auto_close_connection`: the connections go before the patch, which carries "off"; on:
// nothing is closed and the patch carries "on". Both save "zelto.yaml".
TEST_F(ProxyModesToggle, OffClosesConnectionsFirstOnClosesNone) {
  put(home_ / "zelto.yaml", "enable_system_proxy: true\nauto_close_connection: true\n");
  start_core();
  watch_system_proxy();

  EXPECT_EQ(run(toggle_system_proxy(*manager_, effects_, *modes_)), std::optional<bool>(false));
  EXPECT_EQ(seen_scope, SystemProxyOperation::SystemProxyDisable);
  EXPECT_TRUE(closed_before_patch);
  EXPECT_EQ(committed_settings().enable_system_proxy, false);
  EXPECT_NE(slurp(home_ / "zelto.yaml").find("enable_system_proxy: false"), std::string::npos);

  EXPECT_EQ(run(toggle_system_proxy(*manager_, effects_, *modes_)), std::optional<bool>(true));
  EXPECT_EQ(seen_scope, SystemProxyOperation::SystemProxyEnable);
  EXPECT_EQ(core_saw("DELETE /connections"), 1u);
  EXPECT_EQ(committed_settings().enable_system_proxy, true);
}

// Another settings change in progress: the toggle fails at once, answers no state and changes nothing.
TEST_F(ProxyModesToggle, BusySettingsChangeFailsAtOnce) {
  put(home_ / "zelto.yaml", "enable_system_proxy: false\n");
  const std::string before = slurp(home_ / "zelto.yaml");
  logging::ScopedCapture logs;
  auto held = config::Config::try_update_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(run(toggle_system_proxy(*manager_, effects_, *modes_)), std::nullopt);
  EXPECT_TRUE(logs->contains("[ProxMode] toggle system proxy failed: configuration update is already running"));
  EXPECT_EQ(committed_settings().enable_system_proxy, false);
  EXPECT_EQ(slurp(home_ / "zelto.yaml"), before);
  EXPECT_TRUE(app_->notifications->shown().empty());
}

// A system-proxy failure the registry holds shows "systemProxyFailed" only while the main window is
// out of view; a failure the registry does not hold shows nothing anywhere.
TEST_F(ProxyModesToggle, RegisteredFailureNotifiesOnlyWhileTheWindowIsOutOfView) {
  put(home_ / "zelto.yaml", "enable_system_proxy: false\n");
  bool record = true;
  effects_.on_system_proxy = [this, &record]() -> runtime::Task<Status> {
    Error e = utils::sysproxy_error(utils::SysproxyError::SystemCallFailed);
    if (record) sysopt::record_sysproxy_failure(manager_->pending_failures(), sysopt::task_operation(), e);
    co_return std::unexpected(std::move(e));
  };
  const auto expected = notify::notification_text(notify::DesktopNotification::systemProxyFailed());
  struct Row {
    const char* window;
    bool registered;
    bool shown;
  };
  for (const Row& row : {Row{"focused", true, false}, Row{"unfocused", true, false}, Row{"minimized", true, true},
                         Row{"hidden", true, true}, Row{"absent", true, true}, Row{"hidden", false, false}}) {
    SCOPED_TRACE(std::string(row.window) + (row.registered ? "" : ", not registered"));
    manager_->pending_failures().clear(SystemProxyOperation::SystemProxyEnable);
    record = row.registered;
    app_->remove_window("main");
    main_window_ = app_->add_window("main");
    const std::string w = row.window;
    main_window_->set_visible(w == "focused" || w == "unfocused");
    main_window_->set_focused(w == "focused");
    main_window_->set_minimized(w == "minimized");
    if (w == "absent") app_->remove_window("main");
    const auto before = app_->notifications->shown().size();
    EXPECT_EQ(run(toggle_system_proxy(*manager_, effects_, *modes_)), std::nullopt);
    const auto shown = app_->notifications->shown();
    ASSERT_EQ(shown.size(), before + (row.shown ? 1 : 0));
    if (row.shown) { EXPECT_EQ(shown.back().title, expected.title); }
    EXPECT_EQ(committed_settings().enable_system_proxy, false);
  }
}

// ---- TUN ----

using core::manager::RuntimeState;
using core::manager::ServiceHealth;
using H = ServiceHealth::Kind;

// The rule alone: which run states cannot carry TUN.
TEST(ProxyModesTunRule, WhichRunStatesCannotCarryTun) {
  auto state = [](RunningMode mode, ServiceHealth health) {
    RuntimeState s;
    s.mode = mode;
    s.service = std::move(health);
    return s;
  };
  struct Row {
    const char* name;
    RuntimeState state;
    bool tun_on;
    bool unsupported;
  };
  RuntimeState allowed_mismatch = state(RunningMode::Sidecar, ServiceHealth::of(H::VersionMismatch));
  allowed_mismatch.sidecar_allowed = true;
  RuntimeState allowed_unavailable = state(RunningMode::Service, ServiceHealth::unavailable("down"));
  allowed_unavailable.sidecar_allowed = true;
  RuntimeState admin = state(RunningMode::Sidecar, ServiceHealth::of(H::NotInstalled));
  admin.is_admin = true;
  RuntimeState in_flight = state(RunningMode::Sidecar, ServiceHealth::of(H::NotInstalled));
  in_flight.op_in_flight = true;
  RuntimeState pending = state(RunningMode::Sidecar, ServiceHealth::of(H::NotInstalled));
  pending.pending = core::manager::ServiceAction::Install;
  const std::vector<Row> rows = {
      {"not installed", state(RunningMode::Sidecar, ServiceHealth::of(H::NotInstalled)), true, true},
      {"mismatch, sidecar allowed", allowed_mismatch, true, true},
      {"unavailable, sidecar allowed", allowed_unavailable, true, true},
      {"mismatch, sidecar not allowed", state(RunningMode::Sidecar, ServiceHealth::of(H::VersionMismatch)), true, false},
      {"unavailable, sidecar not allowed", state(RunningMode::Sidecar, ServiceHealth::unavailable("x")), true, false},
      {"unknown", state(RunningMode::Sidecar, ServiceHealth::of(H::Unknown)), true, false},
      {"ready", state(RunningMode::Service, ServiceHealth::of(H::Ready)), true, false},
      {"not running", state(RunningMode::NotRunning, ServiceHealth::of(H::NotInstalled)), true, false},
      {"admin", admin, true, false},
      {"operation in flight", in_flight, true, false},
      {"action pending", pending, true, false},
      {"TUN off", state(RunningMode::Sidecar, ServiceHealth::of(H::NotInstalled)), false, false},
  };
  for (const auto& row : rows) EXPECT_EQ(tun_unsupported(row.state, row.tun_on), row.unsupported) << row.name;
}

class ProxyModesTun : public ModesTest {
 protected:
  ProxyModesTun() {
    put(home_ / "config.yaml", "mixed-port: 7897\n");
    put(home_ / "zelto.yaml", "enable_tun_mode: true\n");
    generate_runtime();
    effects_.on_tun_check = [this]() -> runtime::Task<void> { co_await tun_.disable_tun_if_unsupported(*manager_, effects_); };
  }
  // A Sidecar core, the service not installed, the program not elevated.
  void unsupported_state() {
    manager_->run_state().apply_health({RK::NotInstalled, ""});
    manager_->run_state().set_running_mode(RunningMode::Sidecar);
  }
  void check() { EXPECT_TRUE(run(tun_.disable_tun_if_unsupported(*manager_, effects_))); }

  TunAutoDisable tun_;
};

// Two checks at once in a state that cannot carry TUN: it is turned off once, with the log line and
// the notice, and "zelto.yaml" says so.
TEST_F(ProxyModesTun, UnsupportedRunStateTurnsTunOffOnce) {
  unsupported_state();
  logging::ScopedCapture logs;
  auto first = runtime::spawn(*rt_, tun_.disable_tun_if_unsupported(*manager_, effects_));
  auto second = runtime::spawn(*rt_, tun_.disable_tun_if_unsupported(*manager_, effects_));
  EXPECT_TRUE(run(first.join()));
  EXPECT_TRUE(run(second.join()));
  EXPECT_EQ(committed_settings().enable_tun_mode, false);
  EXPECT_NE(slurp(home_ / "zelto.yaml").find("enable_tun_mode: false"), std::string::npos);
  EXPECT_TRUE(logs->contains("[Core] TUN mode cannot work in the current run state; turning it off"));
  EXPECT_EQ(notices(), std::vector<std::string>{R"(["tun_mode::auto_disabled",""])"});
  EXPECT_FALSE(tun_.turning_off());
}

// States that can carry TUN, as the run state captures them, leave it on and say nothing.
TEST_F(ProxyModesTun, SupportedRunStatesKeepTun) {
  struct Row {
    const char* name;
    std::function<void(core::manager::CoreRunState&)> setup;
  };
  std::optional<core::manager::ServiceOperation> operation;
  const std::vector<Row> rows = {
      {"core not running", [](auto& s) { s.apply_health({RK::NotInstalled, ""}); }},
      {"service state unknown", [](auto& s) { s.set_running_mode(RunningMode::Sidecar); s.apply_health({RK::Checking, ""}); }},
      {"action pending", [](auto& s) { s.apply_health({RK::NotInstalled, ""}); s.apply_health({RK::InstallRequired, ""}); }},
      {"operation in flight", [&](auto& s) { s.apply_health({RK::NotInstalled, ""}); operation.emplace(*s.begin_operation()); }},
      {"mismatch without the sidecar", [](auto& s) { s.apply_health({RK::NeedsReinstall, ""}); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.setup(manager_->run_state());
    check();
    EXPECT_EQ(committed_settings().enable_tun_mode, true);
    EXPECT_TRUE(notices().empty());
    operation.reset();
    if (std::string(row.name) == "core not running") manager_->run_state().set_running_mode(RunningMode::Sidecar);
  }
  core_services_->admin = true;
  unsupported_state();
  check();
  EXPECT_EQ(committed_settings().enable_tun_mode, true) << "elevated";
}

// The turn-off fails (the core refuses the new configuration): logged, told, and TUN stays on; the
// next check tries again.
TEST_F(ProxyModesTun, FailedTurnOffTellsAndKeepsTun) {
  unsupported_state();
  effects_.failing["reload"] = "the core refused the configuration";
  logging::ScopedCapture logs;
  check();
  EXPECT_EQ(committed_settings().enable_tun_mode, true);
  EXPECT_NE(slurp(home_ / "zelto.yaml").find("enable_tun_mode: true"), std::string::npos);
  EXPECT_TRUE(logs->contains("[Core] failed to turn TUN mode off: the core refused the configuration"));
  EXPECT_EQ(notices(), std::vector<std::string>{R"(["tun_mode::auto_disable_failed",""])"});
  effects_.failing.clear();
  check();
  EXPECT_EQ(committed_settings().enable_tun_mode, false);
}

// Toggling TUN on where it cannot work: the patch succeeds, its check turns TUN off again, and the
// toggle answers off; the settings view is refreshed.
TEST_F(ProxyModesTun, ToggleOnWhereTunCannotWorkEndsOff) {
  put(home_ / "zelto.yaml", "enable_tun_mode: false\n");
  renew_store();
  unsupported_state();
  EXPECT_EQ(run(toggle_tun_mode(*manager_, effects_)), Result<bool>(false));
  EXPECT_EQ(committed_settings().enable_tun_mode, false);
  EXPECT_EQ(notices(), std::vector<std::string>{R"(["tun_mode::auto_disabled",""])"});
  auto r = refreshes();
  EXPECT_NE(std::find(r.begin(), r.end(), notify::RefreshKind::ZeltoConfig), r.end());
  // Where it can work it stays on; a failing patch answers the state before.
  manager_->run_state().apply_health({RK::Ready, ""});
  EXPECT_EQ(run(toggle_tun_mode(*manager_, effects_)), Result<bool>(true));
  auto held = config::Config::try_update_lock();
  EXPECT_EQ(run(toggle_tun_mode(*manager_, effects_)), Result<bool>(true));
  EXPECT_EQ(committed_settings().enable_tun_mode, true);
}

// ---- the proxy environment ----

TEST(ProxyModesEnvText, EachShellsCommands) {
  struct Row {
    const char* shell;
    std::optional<std::string> text;
  };
  const std::vector<Row> rows = {
      {"cmd", "set http_proxy=http://127.0.0.1:7897\r\nset https_proxy=http://127.0.0.1:7897"},
      {"powershell", R"($env:HTTP_PROXY="http://127.0.0.1:7897"; $env:HTTPS_PROXY="http://127.0.0.1:7897")"},
      {"nushell", R"(load-env { http_proxy: "http://127.0.0.1:7897", https_proxy: "http://127.0.0.1:7897" })"},
      {"fish", "set -x http_proxy http://127.0.0.1:7897; set -x https_proxy http://127.0.0.1:7897"},
      {"bash", "export https_proxy=http://127.0.0.1:7897 http_proxy=http://127.0.0.1:7897 all_proxy=socks5://127.0.0.1:7897"},
      {"Bash", std::nullopt},
      {"zsh", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(clash_env_text(row.shell, "127.0.0.1", 7897), row.text) << row.shell;
}

TEST(ProxyModesEnvText, OnlyAddressesAndHostNamesAreCopied) {
  struct Row {
    const char* host;
    std::optional<std::string> written;
  };
  const std::vector<Row> rows = {
      {"127.0.0.1", "127.0.0.1"},   {"::1", "[::1]"},          {"[::1]", "[::1]"},
      {"fe80::1", "[fe80::1]"},     {"proxy-1.lan", "proxy-1.lan"},
      {"1.2.3.4;rm x", std::nullopt}, {"a b", std::nullopt},   {"$(id)", std::nullopt},
      {"h\"ost", std::nullopt},     {"[proxy.lan]", std::nullopt}, {"[[::1]]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(env_proxy_host(row.host), row.written) << row.host;
}

class ProxyModesEnv : public ModesTest {
 protected:
  ProxyModesEnv() {
    ::unsetenv(std::string(kEnvHostVariable).c_str());
    put(home_ / "config.yaml", "mixed-port: 7897\n");
  }
  ~ProxyModesEnv() override { ::unsetenv(std::string(kEnvHostVariable).c_str()); }
  void settings(const std::function<void(IZelto&)>& change) {
    store()->settings()->edit_draft(change);  // the latest settings, not yet committed
  }
  std::string copied() {
    EXPECT_TRUE(run(copy_clash_env(*modes_)));
    return app_->clipboard->read_text().value_or("<unreadable>");
  }
};

// The host in order: the environment variable, `proxy_host` of the latest settings, 127.0.0.1; the
// port the running core serves, else the configured one; the shell from `env_type`, powershell by
// default.
TEST_F(ProxyModesEnv, CopiesTheShellsCommandsForTheHostAndTheCoresPort) {
  EXPECT_EQ(copied(), R"($env:HTTP_PROXY="http://127.0.0.1:7897"; $env:HTTPS_PROXY="http://127.0.0.1:7897")");
  settings([](IZelto& s) {
    s.env_type = "bash";
    s.proxy_host = "::1";
  });
  EXPECT_EQ(copied(), "export https_proxy=http://[::1]:7897 http_proxy=http://[::1]:7897 all_proxy=socks5://[::1]:7897");
  ::setenv(std::string(kEnvHostVariable).c_str(), "host.test", 1);
  settings([](IZelto& s) { s.env_type = "fish"; });
  EXPECT_EQ(copied(), "set -x http_proxy http://host.test:7897; set -x https_proxy http://host.test:7897");
  ::unsetenv(std::string(kEnvHostVariable).c_str());
  start_core();
  const std::uint16_t served = core_mixed_port();
  ASSERT_NE(served, 0);
  settings([](IZelto& s) {
    s.env_type = "cmd";
    s.proxy_host.reset();
  });
  EXPECT_EQ(copied(), fmt::format("set http_proxy=http://127.0.0.1:{0}\r\nset https_proxy=http://127.0.0.1:{0}", served));
}

// An unknown shell name, a host that is no address or host name (here from restored settings), and
// a clipboard another program holds: nothing is copied, and each is logged.
TEST_F(ProxyModesEnv, RefusalsCopyNothingAndAreLogged) {
  ASSERT_TRUE(app_->clipboard->write_text("before"));
  logging::ScopedCapture logs;
  settings([](IZelto& s) { s.env_type = "Bash"; });
  EXPECT_EQ(copied(), "before");
  EXPECT_TRUE(logs->contains("[ProxMode] copy_clash_env: Invalid env type! Bash"));
  settings([](IZelto& s) {
    s.env_type = "bash";
    s.proxy_host = "1.2.3.4;rm x";
  });
  EXPECT_EQ(copied(), "before");
  EXPECT_TRUE(logs->contains("[ProxMode] copy_clash_env: Invalid proxy host! 1.2.3.4;rm x"));
  settings([](IZelto& s) { s.proxy_host.reset(); });
  app_->clipboard->set_held_elsewhere(true);
  EXPECT_EQ(copied(), "before");
  EXPECT_TRUE(logs->contains("[ProxMode] Failed to write to clipboard: "));
  for (const auto& line : logs->lines())
    if (line.message.find("copy_clash_env") != std::string::npos || line.message.find("clipboard") != std::string::npos) {
      EXPECT_EQ(line.level, logging::Level::Error) << line.message;
    }
}

// ---- the restart ----

class RestartDouble : public RestartServices {
 public:
  CoreExitStop outcome{true, true, {}};
  std::function<void()> at_stop;
  std::vector<std::string> calls;
  runtime::Task<CoreExitStop> stop_core_for_exit() override {
    calls.push_back("stop");
    if (at_stop) at_stop();
    co_return outcome;
  }
  void shutdown_embedded_server() override { calls.push_back("shutdown"); }
  void restart_shell() override {
    calls.push_back("restart");
    RestartServices::restart_shell();
  }
};

class ProxyModesRestart : public ModesTest {
 protected:
  RestartDouble restart_;
};

// A core that stops: the configuration is on disk before the stop, events are dropped from the
// start, and the server is shut down before the shell is asked to restart.
TEST_F(ProxyModesRestart, StoppedCoreRestartsAfterTheSaveAndTheServersShutdown) {
  store()->settings()->edit_draft([](IZelto& s) { s.env_type = "fish"; });
  store()->settings()->apply();
  bool saved_before_stop = false, exiting_at_stop = false;
  restart_.at_stop = [&] {
    saved_before_stop = slurp(home_ / "zelto.yaml").find("env_type: fish") != std::string::npos;
    exiting_at_stop = notify::Handle::is_exiting();
  };
  logging::ScopedCapture logs;
  EXPECT_TRUE(run(restart_app(restart_)));
  EXPECT_TRUE(saved_before_stop);
  EXPECT_TRUE(exiting_at_stop);
  EXPECT_EQ(restart_.calls, (std::vector<std::string>{"stop", "shutdown", "restart"}));
  EXPECT_EQ(app_->restarts(), 1);
  EXPECT_TRUE(logs->contains("[System] 资源清理完成，退出代码: 0"));
}

// A core that refuses to stop: the restart is called off, the page hears why once events flow
// again, and later events reach it too.
TEST_F(ProxyModesRestart, RefusedStopCallsTheRestartOff) {
  restart_.outcome = CoreExitStop{false, false, "the core did not stop: timed out"};
  logging::ScopedCapture logs;
  EXPECT_TRUE(run(restart_app(restart_)));
  EXPECT_EQ(restart_.calls, std::vector<std::string>{"stop"});
  EXPECT_EQ(app_->restarts(), 0);
  EXPECT_FALSE(notify::Handle::is_exiting());
  EXPECT_TRUE(logs->contains("[System] 资源清理完成，退出代码: 1"));
  notify::notice_message(notify::NoticeStatus::Info, "later");
  EXPECT_EQ(notices(), (std::vector<std::string>{R"(["app_restart::core_stop_failed","the core did not stop: timed out"])",
                                                 R"(["info","later"])"}));
}

}  // namespace
}  // namespace tolvane::feat::modes
