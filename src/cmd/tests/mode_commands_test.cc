// The proxies page's commands through the dispatcher over the proxy-mode features, against the
// stand-in core as a process, loopback targets and the recording shell: the mode switch and its
// read, the proxy view, the delay test, the copied environment and the restart.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core-controller/client/tests/scripted-controller.h"
#include "libs/logging/capture.h"
#include "src/cmd/command-error.h"
#include "src/cmd/tests/command-fixture.h"
#include "src/feat/modes/clash-env.h"
#include "src/feat/modes/proxy-modes.h"
#include "src/feat/modes/restart.h"
#include "src/feat/modes/tests/modes-fixture.h"

namespace tolvane::cmd {
namespace {

using core_controller::testing::ScriptedController;
using core_controller::testing::SeenRequest;
using feat::modes::CoreExitStop;

class RestartDouble : public feat::modes::RestartServices {
 public:
  CoreExitStop outcome{true, true, {}};
  runtime::Task<void> persist_all() override { co_return; }
  runtime::Task<CoreExitStop> stop_core_for_exit() override { co_return outcome; }
};

class ModeCommandServices : public testing::CommandServicesDouble {
 public:
  std::shared_ptr<feat::modes::ProxyModes> modes;
  std::shared_ptr<RestartDouble> restart = std::make_shared<RestartDouble>();
  std::shared_ptr<feat::modes::ProxyModes> proxy_modes() override { return modes; }
  feat::modes::RestartServices& restart_services() override { return *restart; }
  runtime::Task<void> copy_clash_env() override { return feat::modes::copy_clash_env(modes->services()); }
};

class ProxyModesCommands : public feat::modes::testing::ModesTest {
 protected:
  ProxyModesCommands() {
    put(home_ / "config.yaml", "mixed-port: 7897\nmode: rule\n");
    services_.modes = std::make_shared<feat::modes::ProxyModes>(modes_, "no roots");
  }
  std::string call(std::string name, Json args = Json::object()) {
    return testing::call_command(services_, *rt_, std::move(name), std::move(args));
  }
  std::string core_mode() {
    auto running = run(modes_->client->get_base_config());
    return running ? std::string(core_controller::clash_mode_text(running->mode)) : "<unreadable>";
  }

  ModeCommandServices services_;
};

// The mode the core takes is answered null and read back; one the core refuses, and one the core
// took while "config.yaml" could not be written, answer the command's code with the failure's text.
TEST_F(ProxyModesCommands, ModeSwitchAndItsRead) {
  start_core();
  EXPECT_EQ(call("get_clash_mode"), R"(ok "rule")");
  EXPECT_EQ(call("patch_clash_mode", {{"payload", "global"}}), "ok null");
  EXPECT_EQ(core_saw("PATCH /configs"), 1u);
  EXPECT_EQ(call("get_clash_mode"), R"(ok "global")");
  EXPECT_NE(slurp(home_ / "config.yaml").find("mode: global"), std::string::npos);

  const std::string refused = call("patch_clash_mode", {{"payload", "sideways"}});
  ASSERT_TRUE(refused.starts_with("err ")) << refused;
  const Json answer = Json::parse(refused.substr(4));
  EXPECT_EQ(answer["code"], "CLASH_MODE_UPDATE_FAILED");
  EXPECT_FALSE(answer["detail"].get<std::string>().empty());
  EXPECT_EQ(call("get_clash_mode"), R"(ok "global")");

  const std::size_t refreshed = refreshes().size();
  logging::ScopedCapture logs;
  std::string unsaved;
  {
    config::testing::FileSizeLimit full_disk(8);
    unsaved = call("patch_clash_mode", {{"payload", "direct"}});
  }
  ASSERT_TRUE(unsaved.starts_with("err ")) << unsaved;
  const Json save = Json::parse(unsaved.substr(4));
  EXPECT_EQ(save["code"], "CLASH_MODE_UPDATE_FAILED");
  EXPECT_EQ(core_mode(), "direct") << "the core keeps the mode it took";
  EXPECT_NE(slurp(home_ / "config.yaml").find("mode: global"), std::string::npos) << "the file keeps the old one";
  std::size_t core_errors = 0;
  for (const auto& line : logs->lines())
    core_errors += line.level == logging::Level::Error && line.message == "[Core] " + save["detail"].get<std::string>();
  EXPECT_EQ(core_errors, 1u) << save.dump();
  EXPECT_EQ(refreshes().size(), refreshed) << "no refresh-clash-config for a switch the file does not hold";
}

// The stored mode only: a missing or non-text mode is null, and a mode only staged in a draft is
// never seen.
TEST_F(ProxyModesCommands, StoredModeReadsAsTextOrNull) {
  struct Case {
    std::string file;
    std::string answer;
  };
  for (const auto& c : std::vector<Case>{{"mode: 3\n", "ok null"},
                                         {"mode: [rule]\n", "ok null"},
                                         {"mode: Global\n", R"(ok "Global")"}}) {
    put(home_ / "config.yaml", c.file);
    renew_store();
    EXPECT_EQ(call("get_clash_mode"), c.answer) << c.file;
  }
  // The load puts the template's mode into a file without one, so only a committed value can lack it.
  auto base = store()->base();
  auto kept = *base->committed();
  base->edit_draft([](config::IClashTemp& b) { b = config::IClashTemp(); });
  base->apply();
  EXPECT_EQ(call("get_clash_mode"), "ok null");
  base->edit_draft([&](config::IClashTemp& b) { b = kept; });
  base->apply();
  store()->base()->edit_draft([](config::IClashTemp& base) {
    yaml::Mapping patch;
    patch.insert(yaml::Value(std::string("mode")), yaml::Value(std::string("direct")));
    base.apply_patch_entries(patch);
  });
  EXPECT_EQ(call("get_clash_mode"), R"(ok "Global")");
}

// The view of the running core as JSON; a core that cannot be read answers the client's text with no
// code.
TEST_F(ProxyModesCommands, ProxyViewAndItsFailure) {
  start_core();
  const std::string shown = call("get_proxy_view");
  ASSERT_TRUE(shown.starts_with("ok ")) << shown;
  const Json view = Json::parse(shown.substr(3));
  EXPECT_EQ(view["schemaVersion"], 1);
  EXPECT_EQ(view["providerState"], "ready");
  EXPECT_EQ(view["global"]["name"], "GLOBAL");
  EXPECT_TRUE(view["direct"].is_string());

  core_.reset();
  auto unread = run(modes_->client->get_proxies());
  ASSERT_FALSE(unread.has_value());
  const Json refusal{{"detail", unread.error().message()}};
  EXPECT_EQ(call("get_proxy_view"), "err " + refusal.dump());
}

// A probe's delay is the answer; every failure answers 10000 and logs one error line.
TEST_F(ProxyModesCommands, DelayAnswersANumberAlways) {
  auto target = ScriptedController::on_tcp([](const SeenRequest&) { return core_controller::testing::reply(200, "ok"); });
  const std::string reached = call("test_delay", {{"url", fmt::format("http://127.0.0.1:{}/", target->port())}});
  ASSERT_TRUE(reached.starts_with("ok ")) << reached;
  EXPECT_GE(std::stoul(reached.substr(3)), 1u);
  EXPECT_EQ(target->seen().size(), 1u);

  for (const std::string url : {"http://127.0.0.1/a b", "not a url", "file:///etc/hosts"}) {
    logging::ScopedCapture logs;
    EXPECT_EQ(call("test_delay", {{"url", url}}), "ok 10000") << url;
    std::size_t errors = 0;
    for (const auto& line : logs->lines())
      errors += line.level == logging::Level::Error && line.message.starts_with("[Cmd] get clash delay failed: ");
    EXPECT_EQ(errors, 1u) << url;
  }
  EXPECT_EQ(target->seen().size(), 1u) << "refused addresses reach nothing";
  EXPECT_TRUE(call("test_delay", Json::object()).starts_with("err ")) << "a missing url is the dispatcher's refusal";
}

// The copied commands land on the shell's clipboard; an unknown shell copies nothing. Both answer
// null.
TEST_F(ProxyModesCommands, CopiedEnvironmentAnswersNull) {
  EXPECT_EQ(call("copy_clash_env"), "ok null");
  EXPECT_EQ(app_->clipboard->read_text().value_or(""),
            R"($env:HTTP_PROXY="http://127.0.0.1:7897"; $env:HTTPS_PROXY="http://127.0.0.1:7897")");
  store()->settings()->edit_draft([](config::IZelto& s) { s.env_type = "zsh"; });
  ASSERT_TRUE(app_->clipboard->write_text("before"));
  EXPECT_EQ(call("copy_clash_env"), "ok null");
  EXPECT_EQ(app_->clipboard->read_text().value_or(""), "before");
}

// A restart whose core does not stop is called off: null, and the page hears why. One whose core
// stops has the shell start the program again.
TEST_F(ProxyModesCommands, RestartCalledOffAnswersNull) {
  services_.restart->outcome = CoreExitStop{false, false, "the core did not stop"};
  EXPECT_EQ(call("restart_app"), "ok null");
  EXPECT_EQ(app_->restarts(), 0);
  EXPECT_EQ(notices(), std::vector<std::string>{R"(["app_restart::core_stop_failed","the core did not stop"])"});
  services_.restart->outcome = CoreExitStop{true, true, {}};
  (void)call("restart_app");
  EXPECT_EQ(app_->restarts(), 1);
}

// Without the features handed over, each command says it is not available.
TEST_F(ProxyModesCommands, WithoutTheFeaturesTheCommandsSaySo) {
  services_.modes.reset();
  for (const char* name : {"patch_clash_mode", "get_proxy_view", "test_delay"}) {
    Json args = Json::object();
    if (std::string_view(name) == "patch_clash_mode") args["payload"] = "rule";
    if (std::string_view(name) == "test_delay") args["url"] = "http://127.0.0.1/";
    const Json refusal{{"detail", not_available_text(name)}};
    EXPECT_EQ(call(name, args), "err " + refusal.dump()) << name;
  }
}

}  // namespace
}  // namespace tolvane::cmd
