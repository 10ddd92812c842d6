// The plugin's commands end to end: through the shell's command bridge (the gate, the bridge's
// dispatch and the program's command handler) to the stand-in core as a process, whose request log
// shows exactly what reached it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core-controller/client/mihomo.h"
#include "core-controller/client/tests/standin-process.h"
#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/test-support/scoped-env.h"
#include "libs/test-support/temp-dir.h"
#include "platform/pipe/pipe-path.h"
#include "platform/shell/plugins/plugin-commands.h"
#include "platform/shell/recording/recording-shell.h"
#include "src/cmd/tests/services-double.h"
#include "src/main/program-commands.h"
#include "platform/manifest/grant-table.h"

namespace tolvane::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core_controller::testing::LoggedRequest;
using core_controller::testing::StandInProcess;
using platform::shell::CommandResult;
using platform::shell::Json;
using platform::shell::RecordingApp;
using platform::shell::RecordingChannel;

constexpr const char* kPipe = "\\\\.\\pipe\\tvn-commands-bridge";

// Built on the first call and kept for the whole process, so the reference handed to the fixture's
// PluginCommands outlives each test.
const platform::manifest::GrantTables& tables() {
  static const platform::manifest::GrantTables t = platform::manifest::build_grant_tables();
  return t;
}

// A result whose answer is read as the page reads it: as a tree.
using TreeResult = std::expected<Json, Json>;

// Flattens both outcomes into one text to compare: a null success reads "ok null", and an error
// string stands bare without the "ok ". An error that is not a string gets its own prefix, so it
// cannot pass for the expected message.
std::string shown(const TreeResult& r) {
  if (r) return "ok " + r->dump();
  return r.error().is_string() ? r.error().get<std::string>() : "not a string: " + r.error().dump();
}

// Keeps the order of arrival and drops the bodies; a test that cares about a body looks at the
// request itself.
std::vector<std::string> lines_of(const std::vector<LoggedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.target);
  return out;
}

// Each test gets its own core process, runtime, app and plugin, so request logs and a group's
// fixed member do not carry over. Members are built in declaration order, and the later ones use
// the earlier ones.
class ControllerCommandsBridge : public ::testing::Test {
 protected:
  // The core was already given the runtime folder as a constructor argument; the variable tells
  // this process the same folder. It is set before the plugin's init, so that both sides resolve
  // kPipe below one folder.
  ControllerCommandsBridge() {
    runtime_env_.emplace("TOLVANE_RUNTIME_DIR", runtime_dir_.string());
    EXPECT_TRUE(core_.ready());
    app_->add_window("main");
    core_controller::MihomoConfig config;
    config.protocol = core_controller::Protocol::LocalSocket;
    config.socket_path = kPipe;
    EXPECT_TRUE(commands_.mihomo_plugin(config).init(app_->handle()));
  }
  ~ControllerCommandsBridge() override {
    // Teardown runs against the order of use: open streams are cleared while the runtime still
    // works, then the bridge goes, then the app is drained. The earlier shared runtime is put back
    // before this one shuts down, so the shared slot never holds a stopped runtime. The variable
    // is restored last.
    if (auto m = commands_.mihomo()) (void)core_controller::clear_ws_connections(*m->connection_manager());
    plugins_.reset();
    app_->drain();
    runtime::install_shared(previous_);
    rt_->shutdown();
    runtime_env_.reset();
  }

  // Gives the call as a task, so a test can either block on it through call() or spawn it and go
  // on working while it waits.
  runtime::Task<CommandResult> start(std::string command, Json args) {
    platform::shell::plugins::PageCall c{std::move(command), std::move(args),
                                         platform::manifest::CallOrigin{"main", "main", true, true}, "page-main",
                                         [this](const std::string&) -> std::shared_ptr<platform::shell::ProgressChannel> {
                                           // Whatever channel id the page names, "__CHANNEL__:1"
                                           // or "__CHANNEL__:3", the answer is the fixture's one
                                           // recording channel.
                                           return channel_;
                                         }};
    return plugins_->call(std::move(c));
  }
  // Two results are nested here: the outer one says whether the task could be joined, the inner
  // one is the command's own answer or error. A failed join is also turned into an error, so the
  // caller gets a value in either case.
  TreeResult call(std::string command, Json args = Json::object()) {
    auto r = runtime::block_on(*rt_, start(std::move(command), std::move(args)));
    EXPECT_TRUE(r.has_value());
    if (!r) return std::unexpected(Json("join failed"));
    if (!*r) return std::unexpected(std::move(r->error()));
    return platform::shell::answer_tree(**r);
  }
  std::string mihomo(std::string command, Json args = Json::object()) {
    return shown(call("plugin:mihomo|" + std::move(command), std::move(args)));
  }

  // Declared first because the runtime folder and the core use its path; it is therefore destroyed
  // last, after the core process object.
  test_support::TempDir tmp_{"tvn-cmd-bridge"};
  fs::path runtime_dir_ = tmp_.path / "rt";
  // The runtime folder of the pipes, in the environment as a parent would hand it down.
  std::optional<test_support::ScopedEnv> runtime_env_;
  StandInProcess core_{tmp_.path, runtime_dir_, kPipe};
  std::shared_ptr<runtime::Runtime> rt_ = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  // Needs rt_ to exist already. The runtime it replaces is kept for the destructor to reinstall.
  std::shared_ptr<runtime::Runtime> previous_ = runtime::install_shared(rt_);
  std::shared_ptr<RecordingApp> app_ = RecordingApp::create();
  ProgramCommands commands_{std::make_shared<cmd::testing::CommandServicesDouble>()};
  // Holds on to the app and the handler from commands_, so it stands after both and is released
  // early in the destructor.
  std::unique_ptr<platform::shell::plugins::PluginCommands> plugins_ =
      std::make_unique<platform::shell::plugins::PluginCommands>(*app_, tables(), platform::shell::plugins::AppIdentity{"t", "0"},
                                                                 commands_.handler());
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
};

// Command names match whole and by exact case, and the plugin prefix is required. The single
// logged request shows that none of the near misses was forwarded.
TEST_F(ControllerCommandsBridge, RouterAndTheUnmatchedText) {
  EXPECT_EQ(mihomo("get_version"), R"(ok {"meta":true,"version":"v1.19.0-standin"})");
  for (const char* name : {"plugin:mihomo|Get_version", "plugin:mihomo|get_versions", "plugin:mihomo|", "get_version"})
    EXPECT_EQ(shown(call(name)), std::string("Command ") + name + " not found");
  EXPECT_EQ(lines_of(core_.requests()), std::vector<std::string>{"GET /version"});
}

// Refused arguments never reach the core, and the mended connection ids among them.
TEST_F(ControllerCommandsBridge, RefusedArgumentsReachNothing) {
  // One flaw per row, such as port 70000, which is above the 16-bit limit of 65535, a negative
  // timeout, a flag sent as text, or a missing argument. The connection ids carry characters that
  // would change the request's path or line: a slash, a space, a question mark, a hash and a line
  // break.
  const std::vector<std::pair<std::string, Json>> refused = {
      {"update_controller", {{"host", "10.1.1.1"}, {"port", 70000}}},
      {"delay_proxy_by_name", {{"proxyName", "HK 01"}, {"testUrl", "u"}, {"timeout", -1}}},
      {"delay_group", {{"groupName", "Proxy"}, {"testUrl", "u"}, {"timeout", 5}, {"keepFixed", "true"}}},
      {"upgrade_core", {{"channel", "beta"}, {"force", true}}},
      {"ws_disconnect", {{"id", "stream-1"}}},
      {"patch_base_config", Json::object()},
      {"ws_logs", {{"level", "Warning"}, {"onMessage", "__CHANNEL__:1"}}},
      {"close_connection", {{"connectionId", "a/b"}}},
      {"close_connection", {{"connectionId", "a b"}}},
      {"close_connection", {{"connectionId", "a?b"}}},
      {"close_connection", {{"connectionId", "a#b"}}},
      {"close_connection", {{"connectionId", "a\nb"}}},
  };
  for (const auto& [command, args] : refused) {
    auto answer = mihomo(command, args);
    EXPECT_TRUE(answer.starts_with("invalid args `")) << command << ": " << answer;
    if (command == "close_connection") {
      // The longer prefix proves that the id itself was refused, not some other argument.
      EXPECT_TRUE(answer.starts_with("invalid args `connectionId` for command `close_connection`: ")) << answer;
    }
  }
  EXPECT_EQ(lines_of(core_.requests()), std::vector<std::string>{});
  // The refused update_controller call has left the settings as the fixture made them.
  EXPECT_EQ(commands_.mihomo()->settings()->socket_path, kPipe);

  // An id of allowed characters goes into the path as sent.
  (void)mihomo("close_connection", {{"connectionId", "a.b_c~"}});
  // The log was empty up to here, so this is the only request. Unlike the names in the next test,
  // the id's dot, underscore and tilde are not percent-encoded.
  EXPECT_EQ(lines_of(core_.requests()), std::vector<std::string>{"DELETE /connections/a.b_c~"});
}

// Two encodings are pinned down. In a path segment every byte but letters and digits is escaped,
// so a space becomes %20 and a hyphen %2D. In a query value the form rules hold: a space becomes a
// plus and the dot stays.
TEST_F(ControllerCommandsBridge, PathsAndQueriesAsSent) {
  // Holds an ampersand, an equals sign and a space, which would split or break the query if they
  // went out unescaped.
  const std::string url = "http://t.test/g?a=1&b=2 c";
  const std::string form = "http%3A%2F%2Ft.test%2Fg%3Fa%3D1%26b%3D2+c";
  (void)mihomo("get_proxy_by_name", {{"proxyName", "my-node_1.x~"}});
  (void)mihomo("get_proxy_by_name", {{"proxyName", "caf\xc3\xa9"}});
  (void)mihomo("update_rule_provider", {{"providerName", "my rules_1.list"}});
  (void)mihomo("unfixed_proxy", {{"groupName", "\xe8\x87\xaa\xe5\x8a\xa8"}});
  (void)mihomo("delay_proxy_by_name", {{"proxyName", "HK 01"}, {"testUrl", url}, {"timeout", 5000}});
  (void)mihomo("healthcheck_node_in_provider", {{"providerName", "sub"}, {"proxyName", "sub-1"}, {"testUrl", url}, {"timeout", 0}});
  (void)mihomo("delay_group", {{"groupName", "Auto-Select"}, {"testUrl", url}, {"timeout", 1500}, {"keepFixed", false}});
  EXPECT_EQ(mihomo("upgrade_core", {{"channel", "alpha"}, {"force", true}}), "Failed Response, already using latest version");
  EXPECT_EQ(mihomo("select_node_for_group", {{"groupName", "Proxy"}, {"node", "HK 01"}}), "ok null");
  auto requests = core_.requests();
  // Compared as exact text, so the order of the query parameters counts too: the single proxy's
  // delay sends timeout before url, the other two send url first.
  EXPECT_EQ(lines_of(requests), (std::vector<std::string>{
                                    "GET /proxies/my%2Dnode%5F1%2Ex%7E",
                                    "GET /proxies/caf%C3%A9",
                                    "PUT /providers/rules/my%20rules%5F1%2Elist",
                                    "DELETE /proxies/%E8%87%AA%E5%8A%A8",
                                    "GET /proxies/HK%2001/delay?timeout=5000&url=" + form,
                                    "GET /providers/proxies/sub/sub%2D1/healthcheck?url=" + form + "&timeout=0",
                                    "GET /group/Auto%2DSelect/delay?url=" + form + "&timeout=1500",
                                    "POST /upgrade?channel=alpha&force=true",
                                    "PUT /proxies/Proxy",
                                }));
  // Seven calls above plus the two checked ones make nine; the assertion guards the indexing
  // below.
  ASSERT_EQ(requests.size(), 9u);
  EXPECT_EQ(requests.back().body, R"({"name":"HK 01"})");
  // Index 7 is the upgrade, whose arguments travel in the query alone.
  EXPECT_EQ(requests[7].body, "");
}

// With keepFixed a group's fixed member is read first and put back after the test.
TEST_F(ControllerCommandsBridge, GroupDelayKeepsTheFixedMember) {
  logging::ScopedCapture logs;
  const Json base{{"groupName", "Auto-Select"}, {"testUrl", "http://t.test/"}, {"timeout", 100}};
  // Copies the base arguments on each call, so one call's keepFixed does not leak into the next.
  auto with = [&](bool keep) {
    Json a = base;
    a["keepFixed"] = keep;
    return a;
  };
  auto first = mihomo("delay_group", with(false));
  EXPECT_TRUE(first.starts_with("ok {")) << first;
  // Without keepFixed the group is not read beforehand: the delay test is the only request.
  EXPECT_EQ(core_.requests().size(), 1u);
  EXPECT_TRUE(logs->contains("delay group, fixed: None"));

  core_.clear_requests();
  EXPECT_TRUE(mihomo("delay_group", with(true)).starts_with("ok {"));
  // Nothing is fixed yet, so the group is read but no PUT follows the test.
  EXPECT_EQ(lines_of(core_.requests()),
            (std::vector<std::string>{"GET /group/Auto%2DSelect", "GET /group/Auto%2DSelect/delay?url=http%3A%2F%2Ft.test%2F&timeout=100"}));

  // Fixes a member, then the log is cleared so that this PUT is not mistaken for the one that
  // restores it.
  EXPECT_EQ(mihomo("select_node_for_group", {{"groupName", "Auto-Select"}, {"node", "HK 01"}}), "ok null");
  core_.clear_requests();
  auto answer = mihomo("delay_group", with(true));
  EXPECT_TRUE(answer.starts_with("ok {")) << answer;
  auto requests = core_.requests();
  ASSERT_EQ(lines_of(requests), (std::vector<std::string>{"GET /group/Auto%2DSelect",
                                                          "GET /group/Auto%2DSelect/delay?url=http%3A%2F%2Ft.test%2F&timeout=100",
                                                          "PUT /proxies/Auto%2DSelect"}));
  EXPECT_EQ(requests[2].body, R"({"name":"HK 01"})");
  EXPECT_TRUE(logs->contains(R"(delay group, fixed: Some("HK 01"))"));
}

TEST_F(ControllerCommandsBridge, RecordsAsTheirWritersAnswerThem) {
  auto connections = call("plugin:mihomo|get_connections");
  ASSERT_TRUE(connections) << shown(connections);
  EXPECT_TRUE((*connections)["connections"].is_array());
  auto config = call("plugin:mihomo|get_base_config");
  ASSERT_TRUE(config) << shown(config);
  // The page gets camel-case keys, not the hyphenated ones of the core's configuration.
  EXPECT_TRUE(config->contains("mixedPort")) << config->dump();
  EXPECT_FALSE(config->contains("mixed-port"));
  auto rules = call("plugin:mihomo|get_rules");
  ASSERT_TRUE(rules) << shown(rules);
  EXPECT_EQ((*rules)["rules"].size(), 3u);
  auto groups = call("plugin:mihomo|get_groups");
  ASSERT_TRUE(groups) << shown(groups);
  EXPECT_TRUE((*groups)["proxies"].is_array());
  EXPECT_EQ(mihomo("get_proxy_provider_by_name", {{"providerName", "nowhere"}}), "Failed Response, Resource not found");
  for (const char* command : {"flush_dns", "flush_fakeip", "update_geo", "upgrade_ui", "upgrade_geo", "close_all_connections"})
    EXPECT_EQ(mihomo(command), "ok null") << command;
}

// A stream opened through the bridge, its close, and a forced close's wait on the manual clock.
TEST_F(ControllerCommandsBridge, StreamsOpenAndClose) {
  runtime::ScopedManualClock clock;
  auto opened = call("plugin:mihomo|ws_traffic", {{"onMessage", "__CHANNEL__:3"}});
  ASSERT_TRUE(opened && opened->is_string()) << shown(opened);
  const std::string id = opened->get<std::string>();
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  // A well-formed id that no stream has passes the argument check and fails only at the lookup,
  // unlike the malformed "stream-1" refused earlier.
  EXPECT_EQ(mihomo("ws_disconnect", {{"id", "6f1c2a9e-0b7d-4e8a-9c3f-2d5e8a1b4c70"}}),
            "Connection not found for the given id: 6f1c2a9e-0b7d-4e8a-9c3f-2d5e8a1b4c70");

  // Counted before the disconnect starts, so the wait below can tell that its timer has been
  // added. Advancing the clock before that timer exists would not count towards its 5000 ms.
  const std::size_t before = clock->pending_timers();
  // Spawned rather than sent through call(), which would block this thread, the one that has to
  // move the clock.
  auto disconnect = runtime::spawn(*rt_, start("plugin:mihomo|ws_disconnect", {{"id", id}, {"forceTimeout", 5000}}));
  ASSERT_TRUE(clock->wait_for_timers(before + 1));
  // One millisecond short of the timeout the close is still pending; 4999 + 1 = 5000 then releases
  // it.
  clock->advance(4999ms);
  EXPECT_FALSE(disconnect.is_finished());
  clock->advance(1ms);
  auto answer = runtime::block_on(*rt_, disconnect.join());
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(platform::shell::answer_text(**answer), "null");
}

}  // namespace
}  // namespace tolvane::main
