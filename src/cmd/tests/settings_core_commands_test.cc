// The settings page's commands in-process through the dispatcher, over a private home and store with
// recording effects: settings and base-configuration patches, the core's restart and change refused
// before the core is touched, the DNS file, the runtime configuration's readers, the remembered
// selections, the proxy ports, and the icon cache against loopback servers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/test-support/clock-waits.h"
#include "platform/image/tests/icon-samples.h"
#include "src/cmd/tests/profile-fixture.h"
#include "src/config/tests/yaml-fixture.h"
#include "src/core/manager/core-start.h"
#include "src/notify/notification.h"
#include "src/feat/listener.h"
#include "src/feat/tests/effects-double.h"
#include "src/utils/network/tests/loopback-server.h"
#include "src/utils/sysproxy-error.h"

namespace tolvane::cmd {
namespace {

namespace fs = std::filesystem;
using notify::SystemProxyOperation;
using namespace std::chrono_literals;

// The effects record their calls; the system proxy's two applies note the notification scope they
// ran in and fail as the test says; the core takes every candidate of a port change.
class PatchDouble : public feat::testing::EffectsDoubleOf<feat::listener::PortChangeServices> {
 public:
  // Read when the proxy step runs, so a test can set or clear it between two calls. When it is
  // empty, both applies succeed.
  std::optional<Error> proxy_failure;
  // Two levels of optional keep three outcomes apart: the outer one empty means neither apply ran,
  // an empty inner one means an apply ran outside a notification scope, and a value names the
  // operation of the scope.
  std::optional<std::optional<SystemProxyOperation>> scope_seen;
  runtime::Task<Status> proxy_control_apply() override { return proxy("proxy_apply"); }
  runtime::Task<Status> apply_proxy_after_start() override { return proxy("proxy_after_start"); }
  runtime::Task<Result<std::optional<std::string>>> validate_runtime_text(std::string) override {
    // The inner optional would carry a refusal text. Returning it empty inside a successful result
    // means the candidate was accepted, so no real core has to check it.
    co_return std::optional<std::string>();
  }

 private:
  // Both applies share this path. The name is taken by value because a coroutine parameter passed
  // by value lives in the coroutine's frame and stays valid after the caller's temporary is gone.
  runtime::Task<Status> proxy(std::string name) {
    scope_seen = notify::current_notification_scope();
    // The recorded call's own status is dropped on purpose: proxy_failure alone decides whether
    // this step fails, while other steps are made to fail through the double's failing map.
    discard(call(std::move(name)), "recorded only");
    if (proxy_failure) co_return std::unexpected(*proxy_failure);
    co_return Status{};
  }
};

// Hands the commands the recording double wherever they ask for the patch's services, and keeps a
// count of core updates that the tests compare with the number of applies they expect.
class SettingsServices : public testing::ProfileServicesDouble {
 public:
  std::shared_ptr<PatchDouble> patch = std::make_shared<PatchDouble>();
  // Atomic so that the test body can read the count whichever thread ran the update.
  std::atomic<int> updates{0};
  feat::listener::PortChangeServices& patch_services() override { return *patch; }
};

// Adds two replacements to the profile bench, one for generating the runtime configuration and one
// for updating the core. What a test sees therefore depends on the stored layers and the failure
// it has set, not on a running core.
class SettingsCoreCommands : public testing::ProfileBench<SettingsServices> {
 protected:
  SettingsCoreCommands() {
    // The runtime configuration is the base configuration alone.
    services_->enhance = [](config::IProfiles) -> runtime::Task<Result<config::EnhanceResult>> {
      // The profiles argument is ignored. The latest value is used, so a base-configuration draft
      // that is not yet committed also goes into the generated result.
      auto base = co_await config::Config::base_layer();
      config::EnhanceResult r;
      r.config = base->latest()->mapping();
      co_return r;
    };
    services->update = [this]() -> runtime::Task<Status> {
      // Counted before the failure check, so an update that fails still counts as one that was
      // reached.
      ++services->updates;
      if (update_failure) co_return std::unexpected(*update_failure);
      co_return Status{};
    };
  }
  // The runtime layer's committed value with this mapping and these script logs.
  void set_runtime(const std::string& yaml, config::ScriptLogs logs = {}) {
    // Both fields are set in one draft edit and committed together by the apply below. Since the
    // whole mapping is replaced, a draft left over from an earlier step cannot leak its keys into
    // the next case.
    store()->runtime()->edit_draft([&](config::IRuntime& r) {
      r.config = config::testing::parse_mapping(yaml);
      r.chain_logs = std::move(logs);
    });
    store()->runtime()->apply();
  }
  // Looked up on every update through the captured this, so assigning it in the middle of a test
  // changes the outcome of the next call.
  std::optional<Error> update_failure;
};

// ---- settings and base-configuration patches ----

TEST_F(SettingsCoreCommands, SettingsPatchAnswersAndFailures) {
  // A call answers with "ok " or "err " followed by JSON, and value_of gives the JSON part. An
  // empty patch still succeeds and leaves the settings file in place, but it never enters the
  // proxy step, so the outer optional stays empty.
  EXPECT_EQ(call("patch_zelto_config", {{"payload", Json::object()}}), "ok null");
  EXPECT_TRUE(fs::exists(home_ / "zelto.yaml"));
  EXPECT_FALSE(services->patch->scope_seen.has_value());

  // A system-proxy failure: its code, the whole chain, the operation; the scope says "off".
  const std::string stored = slurp(home_ / "zelto.yaml");
  // The wrapped error carries a cause and a system-proxy code. The checks below need both to
  // survive: the code in its own field, the cause inside the detail text.
  services->patch->proxy_failure = utils::sysproxy_error_over(Error("access denied"), utils::SysproxyError::PrivilegeRequired);
  auto shown = value_of(call("patch_zelto_config", {{"payload", {{"enable_system_proxy", false}}}}));
  EXPECT_EQ(shown.value("code", ""), "SYSPROXY_PRIVILEGE_REQUIRED") << shown;
  EXPECT_NE(shown.value("detail", "").find("access denied"), std::string::npos) << shown;
  EXPECT_EQ(shown.value("operation", ""), "systemProxyDisable");
  // The doubled std::optional matches the member's type: the outer level says the step ran, the
  // inner one that it ran inside a scope.
  EXPECT_EQ(services->patch->scope_seen, std::optional(std::optional(SystemProxyOperation::SystemProxyDisable)));
  // Compared as whole text, so a failed patch may not change even one byte of the stored settings.
  EXPECT_EQ(slurp(home_ / "zelto.yaml"), stored);
  // Cleared so that the failures below come from the tray step and not from the proxy.
  services->patch->proxy_failure.reset();

  // Other failures: no code; the operation only with the key.
  services->patch->failing["tray_menu"] = "tray gone";
  // The language patch names no proxy key, so its error has neither a code nor an operation. The
  // next call fails at the same step but carries enable_system_proxy, and the operation follows
  // the requested value: true gives Enable, false gives Disable.
  EXPECT_EQ(call("patch_zelto_config", {{"payload", {{"language", "en"}}}}), R"(err {"detail":"tray gone"})");
  EXPECT_EQ(call("patch_zelto_config", {{"payload", {{"enable_system_proxy", true}}}}),
            R"(err {"detail":"tray gone","operation":"systemProxyEnable"})");
  EXPECT_EQ(services->patch->scope_seen, std::optional(std::optional(SystemProxyOperation::SystemProxyEnable)));
  services->patch->failing.clear();

  // A patch while another holds the configuration-update lock is refused at once.
  {
    // The lock lives as long as this variable. The surrounding braces release it, which is why the
    // same language patch succeeds right after the block.
    auto held = config::Config::try_update_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(call("patch_zelto_config", {{"payload", {{"language", "en"}}}}),
              R"(err {"detail":"configuration update is already running"})");
    // The operation is reported even though the patch was refused at the lock: it is derived from
    // the payload, not from how far the work got.
    EXPECT_EQ(call("patch_zelto_config", {{"payload", {{"enable_system_proxy", false}}}}),
              R"(err {"detail":"configuration update is already running","operation":"systemProxyDisable"})");
  }
  EXPECT_EQ(call("patch_zelto_config", {{"payload", {{"language", "en"}}}}), "ok null");
  EXPECT_EQ(store()->settings()->committed()->language, std::optional<std::string>("en"));
  EXPECT_NE(slurp(home_ / "zelto.yaml").find("language: en"), std::string::npos);
}

TEST_F(SettingsCoreCommands, ArgumentsThatAreNoRecordAreRefusedBeforeTheBody) {
  // Each row breaks the argument's shape in one way: a number, a text or a list where a record
  // belongs, or a text where a field must be true or false.
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"patch_zelto_config", {{"payload", 5}}},
           {"patch_zelto_config", {{"payload", {{"enable_system_proxy", "yes"}}}}},
           {"patch_clash_config", {{"payload", "mode: global"}}},
           {"save_dns_config", {{"dnsConfig", Json::array()}}},
           {"save_proxy_ports", {{"settings", "7897"}}},
       }) {
    // The opening quote after "err " matters: an argument refusal is a bare JSON text, while a
    // failure inside a command is an object with a detail field.
    auto shown = call(name, args);
    EXPECT_TRUE(shown.starts_with("err \"invalid args `")) << name << ": " << shown;
  }
  // No recorded call and no DNS file show that the refusal came before any side effect.
  EXPECT_EQ(services->patch->calls(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(home_ / "dns_config.yaml"));
}

TEST_F(SettingsCoreCommands, BaseConfigurationPatch) {
  {
    auto held = config::Config::try_update_lock();
    ASSERT_TRUE(held);
    // Unlike a settings patch, this command puts a code of its own on a plain failure, the lock's
    // refusal included.
    EXPECT_EQ(call("patch_clash_config", {{"payload", {{"allow-lan", true}}}}),
              R"(err {"code":"CLASH_CONFIG_UPDATE_FAILED","detail":"configuration update is already running"})");
  }
  // Checked before the successful patch below creates the file, so it proves that the refused one
  // wrote nothing.
  EXPECT_FALSE(fs::exists(home_ / "config.yaml"));
  EXPECT_EQ(call("patch_clash_config", {{"payload", {{"allow-lan", true}}}}), "ok null");
  EXPECT_NE(slurp(home_ / "config.yaml").find("allow-lan: true"), std::string::npos);
  // A system-proxy failure of the transaction answers its code in place of the command's own.
  services->patch->restart = []() -> runtime::Task<Status> {
    co_return std::unexpected(utils::sysproxy_error(utils::SysproxyError::CoreNotReady));
  };
  // This payload reaches the restart step, as the injected failure coming back shows. The same
  // payload is sent again below with a plain error, so the two answers differ only through the
  // kind of error.
  auto shown = value_of(call("patch_clash_config", {{"payload", {{"mode", "global"}, {"secret", "sx1"}}}}));
  EXPECT_EQ(shown.value("code", ""), "SYSPROXY_CORE_NOT_READY") << shown;
  services->patch->restart = []() -> runtime::Task<Status> { co_return fail("core gone"); };
  EXPECT_EQ(call("patch_clash_config", {{"payload", {{"mode", "global"}, {"secret", "sx1"}}}}),
            R"(err {"code":"CLASH_CONFIG_UPDATE_FAILED","detail":"core gone"})");
  // The secret was part of both failed patches. Its absence from the file shows that a failure
  // late in the transaction does not leave the new values stored.
  EXPECT_EQ(slurp(home_ / "config.yaml").find("secret: sx1"), std::string::npos) << slurp(home_ / "config.yaml");
}

// ---- the core's restart and change, refused before the core is touched ----

TEST_F(SettingsCoreCommands, CoreChangeAndRestartRefusals) {
  // Must exist before the command runs, since the checks on the log text below read what it
  // collected.
  logging::ScopedCapture capture;
  auto shown = value_of(call("change_clash_core", {{"clashCore", "foo"}}));
  EXPECT_EQ(shown.value("code", ""), "CORE_CHANGE_FAILED");
  EXPECT_EQ(shown.value("detail", ""), "invalid clash core: foo");
  // The refusal also reaches the user as exactly one notice. The equality with a one-element list
  // would catch a second one.
  EXPECT_EQ(notices(), std::vector<std::string>{"config_core::change_error"});
  EXPECT_NE(store()->settings()->committed()->clash_core, std::optional<std::string>("foo"));
  EXPECT_TRUE(capture->contains("[Config] changing core to foo"));
  EXPECT_TRUE(capture->contains("[Core] failed to change core: invalid clash core: foo"));

  // A restart while a configuration update holds the update flag.
  auto claim = core::manager::FlagClaim::claim(services->core->update_in_progress);
  ASSERT_TRUE(claim);
  EXPECT_EQ(call("restart_core"), R"(err {"code":"CORE_RESTART_FAILED","detail":"configuration update is already running"})");
  // Covers both commands above: neither refusal may tell the page to reload its data.
  EXPECT_EQ(refreshes(), std::vector<notify::RefreshKind>{});
}

// ---- the DNS override file ----

TEST_F(SettingsCoreCommands, DnsFileSavedAtomicallyWithQuotedFilters) {
  EXPECT_EQ(call("save_dns_config", {{"dnsConfig", Json::object()}}), "ok null");
  EXPECT_EQ(slurp(home_ / "dns_config.yaml"), "{}\n");
  // In YAML a plain word cannot start with an asterisk, because that marks an alias, so '*.lan'
  // has to be quoted to be read back as text. The entries starting with a plus or a dot are
  // expected quoted as well, and plain.example stays bare.
  Json dns{{"enable", true}, {"fake-ip-filter", {"*.lan", "+.x", ".y", "plain.example"}}};
  EXPECT_EQ(call("save_dns_config", {{"dnsConfig", dns}}), "ok null");
  const std::string text = slurp(home_ / "dns_config.yaml");
  // With position 0, rfind can match only at the very start, so this says that the file does not
  // begin with a comment line.
  EXPECT_EQ(text.rfind("#", 0), std::string::npos) << text;
  for (const char* quoted : {"- '*.lan'", "- '+.x'", "- '.y'", "- plain.example"})
    EXPECT_NE(text.find(quoted), std::string::npos) << quoted << "\n" << text;
  // A failed write keeps the file as it was.
  fs::permissions(home_, fs::perms::owner_write, fs::perm_options::remove);
  // Without write permission on the directory no new file can be created in it or renamed into
  // place, even though the existing file itself is still writable.
  auto refused = call("save_dns_config", {{"dnsConfig", {{"enable", false}}}});
  // Restored before any check, so that later writes and the removal of the private home work
  // whatever the outcome.
  fs::permissions(home_, fs::perms::owner_write, fs::perm_options::add);
  // Root is not bound by the permission bits, so the write would succeed there and the two checks
  // would not hold.
  if (::geteuid() != 0) {
    EXPECT_TRUE(refused.starts_with("err {\"detail\":")) << refused;
    EXPECT_EQ(slurp(home_ / "dns_config.yaml"), text);
  }
}

TEST_F(SettingsCoreCommands, DnsApplyChecksTheFileBeforeTheCore) {
  logging::ScopedCapture capture;
  // With apply set to true the command needs the file. The three cases that follow go through a
  // missing file, a file that is valid YAML but no mapping, and a file that does not parse.
  EXPECT_EQ(call("apply_dns_config", {{"apply", true}}), R"(err {"detail":"DNS config file not found"})");
  EXPECT_TRUE(capture->contains("[Config] DNS config file not found: " + (home_ / "dns_config.yaml").string()));
  put(home_ / "dns_config.yaml", "- a\n- b\n");
  auto shown = value_of(call("apply_dns_config", {{"apply", true}}));
  EXPECT_EQ(shown.value("detail", ""), "invalid type: sequence, expected a YAML mapping");
  put(home_ / "dns_config.yaml", "enable: [\n");
  shown = value_of(call("apply_dns_config", {{"apply", true}}));
  EXPECT_FALSE(shown.value("detail", "").empty());
  // A parse failure is passed on as detail alone, so a page that looks for a code finds none.
  EXPECT_FALSE(shown.contains("code"));
  EXPECT_TRUE(capture->contains("[Config] Failed to parse DNS config "));
  // None of the three bad files got as far as the core.
  EXPECT_EQ(services->updates.load(), 0);

  // Without the file the core still takes the regenerated configuration; the file is never read.
  EXPECT_EQ(call("apply_dns_config", {{"apply", false}}), "ok null");
  EXPECT_EQ(services->updates.load(), 1);
  EXPECT_TRUE(capture->contains("[Config] Config regenerated successfully"));
  put(home_ / "dns_config.yaml", "enable: true\n");
  EXPECT_EQ(call("apply_dns_config", {{"apply", true}}), "ok null");
  EXPECT_TRUE(capture->contains("[Config] DNS config successfully applied"));
  // Two successful applies, one with false and one with true, give two refreshes. The three
  // refused ones before them added none.
  EXPECT_EQ(refreshes(), (std::vector<notify::RefreshKind>(2, notify::RefreshKind::ClashConfig)));

  // The update's failure: the system-proxy code, or no code.
  update_failure = utils::sysproxy_error(utils::SysproxyError::PrivilegeRequired);
  EXPECT_EQ(value_of(call("apply_dns_config", {{"apply", true}})).value("code", ""), "SYSPROXY_PRIVILEGE_REQUIRED");
  update_failure = Error("core refused");
  EXPECT_EQ(call("apply_dns_config", {{"apply", false}}), R"(err {"detail":"core refused"})");
  EXPECT_TRUE(capture->contains("[Config] failed to apply the regenerated config: core refused"));
}

// ---- the runtime configuration's readers ----

TEST_F(SettingsCoreCommands, RuntimeReadersBeforeAnyGeneration) {
  // Before anything is generated the readers differ: the configuration is null and the logs are an
  // empty object, while the two that must produce YAML text answer with an error.
  EXPECT_EQ(call("get_runtime_config"), "ok null");
  EXPECT_EQ(call("get_runtime_yaml"), R"(err {"detail":"failed to parse config to yaml file"})");
  EXPECT_EQ(call("get_runtime_proxy_chain_config", {{"proxyChainExitNode", "A"}}),
            R"(err {"detail":"failed to parse config to yaml file"})");
  EXPECT_EQ(call("get_runtime_logs"), "ok {}");
}

TEST_F(SettingsCoreCommands, RuntimeReadersTakeTheLatestValue) {
  // The keys are given in an order that is not alphabetical, and the expected answers keep it, so
  // a reader that sorted them would fail here.
  set_runtime("mode: rule\nport: 7890\ndns:\n  fake-ip-filter: ['*.lan']\n", {{"s1", {{"info", "hello"}, {"error", "x"}}}});
  EXPECT_EQ(call("get_runtime_config"), R"(ok {"mode":"rule","port":7890,"dns":{"fake-ip-filter":["*.lan"]}})");
  EXPECT_EQ(call("get_runtime_logs"), R"(ok {"s1":[["info","hello"],["error","x"]]})");
  auto yaml = value_of(call("get_runtime_yaml"));
  // The value is written anew rather than echoed: the list given in brackets comes back in block
  // form, with the asterisk entry still quoted.
  EXPECT_EQ(yaml, "mode: rule\nport: 7890\ndns:\n  fake-ip-filter:\n  - '*.lan'\n");
  // A pending draft is what the readers see.
  store()->runtime()->edit_draft([](config::IRuntime& r) { r.config->insert(yaml::Value("mode"), yaml::Value("global")); });
  // No apply was called after the edit, so "global" can come only from the draft; the committed
  // value still says "rule".
  EXPECT_EQ(value_of(call("get_runtime_config")).value("mode", ""), "global");
  // A key JSON cannot hold answers the writer's text.
  set_runtime("? [a, b]\n: 1\n");
  EXPECT_TRUE(call("get_runtime_config").starts_with("err \"cannot use")) << call("get_runtime_config");
  // Here proxies is a mapping instead of a list, which the chain reader treats like a missing one.
  set_runtime("proxies: {a: 1}\n");
  EXPECT_EQ(call("get_runtime_proxy_chain_config", {{"proxyChainExitNode", "A"}}),
            R"(err {"detail":"failed to get proxies or proxy-groups"})");
}

TEST_F(SettingsCoreCommands, ProxyChainWalksTheLinksBack) {
  struct Case {
    const char* name;
    const char* proxies;
    const char* exit;
    // The expected names in the order of the answer: the hop farthest from the exit first, the
    // exit itself last.
    std::vector<std::string> chain;
  };
  // The walk starts at the exit and follows dialer-proxy. For exit C it finds C, then B, then A,
  // and the answer turns this round to A, B, C. A link that leads to no listed proxy stops the
  // walk but keeps what was found, a proxy already visited is not taken again, and an exit without
  // any link gives an empty list.
  const std::vector<Case> cases = {
      {"C through B through A", "[{name: A}, {name: B, dialer-proxy: A}, {name: C, dialer-proxy: B}]", "C", {"A", "B", "C"}},
      {"exit without a link", "[{name: A}, {name: C}]", "C", {}},
      {"unknown exit", "[{name: A}, {name: B, dialer-proxy: A}]", "Z", {}},
      {"a group ends the chain", "[{name: A}, {name: C, dialer-proxy: G}]", "C", {"C"}},
      {"a ring ends", "[{name: B, dialer-proxy: C}, {name: C, dialer-proxy: B}]", "C", {"B", "C"}},
      {"a proxy naming itself", "[{name: A, dialer-proxy: A}]", "A", {"A"}},
      {"twins: the linked one, then the first", "[{name: A, x: 1}, {name: A, x: 2}, {name: C, dialer-proxy: A}]", "C",
       {"A", "C"}},
      {"a link that is no text", "[{name: A}, {name: C, dialer-proxy: 5}]", "C", {"C"}},
  };
  for (const auto& c : cases) {
    // Replaces the whole runtime mapping, so no proxy of the previous row is left for this one.
    set_runtime(std::string("proxies: ") + c.proxies + "\n");
    auto text = value_of(call("get_runtime_proxy_chain_config", {{"proxyChainExitNode", c.exit}}));
    ASSERT_TRUE(text.is_string()) << c.name << ": " << text;
    // Kept in a named variable because the list pointer below points into it.
    auto read = config::testing::parse_mapping(text.get<std::string>());
    const yaml::Value* list = read.get("proxies");
    ASSERT_TRUE(list && list->is_sequence()) << c.name << ": " << text;
    std::vector<std::string> names;
    for (const auto& e : *list->as_sequence()) names.push_back(*e.get("name")->as_string());
    EXPECT_EQ(names, c.chain) << c.name;
  }
  // The names alone cannot tell the twins apart, so the row above is repeated here to look at the
  // x field: the first of the two is the one in the answer.
  set_runtime("proxies: [{name: A, x: 1}, {name: A, x: 2}, {name: C, dialer-proxy: A}]\n");
  auto text = value_of(call("get_runtime_proxy_chain_config", {{"proxyChainExitNode", "C"}})).get<std::string>();
  EXPECT_NE(text.find("x: 1"), std::string::npos) << text;
}

// ---- remembered selections ----

TEST_F(SettingsCoreCommands, SelectionsAreRecordedAndForgotten) {
  config::IProfiles list;
  list.items = std::vector<config::PrfItem>{item("R1", "remote", "R1.yaml")};
  list.current = "R1";
  commit_list(list);
  // Flattens the stored selections to "group=node" texts in stored order, so a single comparison
  // covers names, values and order. An absent list and an empty one look the same here, which is
  // why the absence is checked directly later.
  auto selected = [&] {
    auto current = committed()->get_item("R1");
    std::vector<std::string> out;
    if (current && (*current)->selected)
      for (const auto& s : *(*current)->selected) out.push_back(s.name.value_or("") + "=" + s.now.value_or(""));
    return out;
  };
  EXPECT_EQ(call("record_selected_node", {{"groupName", "G"}, {"node", "a"}}), "ok null");
  EXPECT_EQ(call("record_selected_node", {{"groupName", "H"}, {"node", "b"}}), "ok null");
  EXPECT_EQ(call("record_selected_node", {{"groupName", "G"}, {"node", "c"}}), "ok null");
  // The second record for G replaced its node in place: G=a became G=c, and G still stands before
  // H instead of moving to the end.
  EXPECT_EQ(selected(), (std::vector<std::string>{"G=c", "H=b"}));
  EXPECT_NE(slurp(home_ / "profiles.yaml").find("now: c"), std::string::npos);
  // The baseline for the calls below: two that must change nothing, then two that must each send
  // one refresh.
  const auto refreshed = refreshes().size();
  // A save replaces the file with a new one, so the same inode means no save, however soon.
  const auto inode = [&] {
    struct stat st {};
    return ::stat((home_ / "profiles.yaml").c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t saved = inode();
  // Recording the node that is already stored is no change. The next call uses a lower-case "g",
  // which must not match the group "G".
  EXPECT_EQ(call("record_selected_node", {{"groupName", "G"}, {"node", "c"}}), "ok null");
  EXPECT_EQ(call("forget_selected_node", {{"groupName", "g"}}), "ok null");
  EXPECT_EQ(refreshes().size(), refreshed);
  EXPECT_EQ(inode(), saved);
  EXPECT_EQ(call("forget_selected_node", {{"groupName", "G"}}), "ok null");
  EXPECT_EQ(call("forget_selected_node", {{"groupName", "H"}}), "ok null");
  auto current = committed()->get_item("R1");
  ASSERT_TRUE(current);
  // Forgetting the last group removes the list itself, not just its entries.
  EXPECT_FALSE((*current)->selected.has_value());
  EXPECT_EQ(refreshes().size(), refreshed + 2);
  // Without a current profile nothing changes.
  list.current.reset();
  commit_list(list);
  EXPECT_EQ(call("record_selected_node", {{"groupName", "G"}, {"node", "a"}}), "ok null");
  EXPECT_FALSE((*committed()->get_item("R1"))->selected.has_value());
  EXPECT_TRUE(call("record_selected_node", {{"groupName", "G"}}).starts_with("err \"invalid args `node`"));
}

// ---- proxy ports ----

TEST_F(SettingsCoreCommands, ProxyPortArguments) {
  // The mixed port is passed as raw JSON so that a value of the wrong type or size can be sent,
  // which an integer parameter would not allow for a text.
  auto ports = [](Json mixed, int socks, bool socks_on) {
    Json toggle{{"enabled", false}, {"port", 7899}};
    return Json{{"settings",
                 {{"mixedPort", std::move(mixed)},
                  {"socks", {{"enabled", socks_on}, {"port", socks}}},
                  {"http", toggle},
                  {"redir", toggle},
                  {"tproxy", toggle}}}};
  };
  EXPECT_EQ(call("save_proxy_ports", ports(0, 7898, true)), R"(err {"detail":"mixed proxy port must be between 1 and 65535"})");
  // The SOCKS port is checked even though its toggle is off.
  EXPECT_EQ(call("save_proxy_ports", ports(7897, 0, false)), R"(err {"detail":"SOCKS proxy port must be between 1 and 65535"})");
  // Zero fits a 16-bit port field and reaches the command's own range check, so it answers with a
  // detail. 70000 is above 65535 and "7897" is a text, so both already fail while the arguments
  // are read.
  for (Json bad : {Json(70000), Json("7897")})
    EXPECT_TRUE(call("save_proxy_ports", ports(bad, 7898, true)).starts_with("err \"invalid args `settings` for command `save_proxy_ports`"));
}

TEST_F(SettingsCoreCommands, ProxyPortsSavedOrAConflict) {
  // Generates the runtime configuration and then commits it, so that saving ports starts from a
  // generated state.
  ASSERT_TRUE(run(config::Config::generate()));
  store()->runtime()->apply();
  // Two free ports of the kernel's choosing.
  auto free_port = [] {
    // Binding to port 0 lets the kernel pick a port, and getsockname then reads it back. The port
    // comes in network byte order, hence the ntohs. The socket is closed again so that the command
    // finds the port free.
    testing_support::LoopbackAddress a("127.0.0.1", 0);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::bind(fd, a.get(), a.len), 0);
    EXPECT_EQ(::getsockname(fd, a.get(), &a.len), 0);
    const auto port = ntohs(reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port);
    ::close(fd);
    return port;
  };
  const std::uint16_t mixed = free_port(), socks = free_port();
  auto ports = [](int mixed, int socks, bool socks_on) {
    Json off{{"enabled", false}, {"port", 7899}};
    return Json{{"settings",
                 {{"mixedPort", mixed}, {"socks", {{"enabled", socks_on}, {"port", socks}}}, {"http", off}, {"redir", off},
                  {"tproxy", off}}}};
  };
  // The mixed and the SOCKS listener ask for the same port, so the request conflicts with itself
  // although no other program holds that port.
  EXPECT_EQ(call("save_proxy_ports", ports(mixed, mixed, true)),
            "ok {\"status\":\"conflict\",\"port\":" + std::to_string(mixed) + ",\"transport\":\"tcp\"}");
  // A conflict is an "ok" answer with its own status, so the missing file is what shows that
  // nothing was saved.
  EXPECT_FALSE(fs::exists(home_ / "config.yaml"));
  EXPECT_EQ(call("save_proxy_ports", ports(mixed, socks, true)), R"(ok {"status":"saved"})");
  EXPECT_EQ(store()->settings()->committed()->zelto_mixed_port, std::optional<std::uint16_t>(mixed));
  EXPECT_NE(slurp(home_ / "config.yaml").find("mixed-port: " + std::to_string(mixed)), std::string::npos);

  // A port another program listens on.
  testing_support::LoopbackAddress a("0.0.0.0", 0);
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(held, a.get(), a.len), 0);
  // The socket stays open and listening during the call, so the port is really in use when the
  // command tests it.
  ASSERT_EQ(::listen(held, 1), 0);
  ASSERT_EQ(::getsockname(held, a.get(), &a.len), 0);
  const int taken = ntohs(reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port);
  // The successful save above has already written this file, so the comparison after the conflict
  // is made against real content.
  const std::string before = slurp(home_ / "config.yaml");
  EXPECT_EQ(call("save_proxy_ports", ports(taken, socks, true)),
            "ok {\"status\":\"conflict\",\"port\":" + std::to_string(taken) + ",\"transport\":\"tcp\"}");
  ::close(held);
  EXPECT_EQ(slurp(home_ / "config.yaml"), before);
}

// ---- the icon cache ----

class SettingsCoreCommandsIcons : public SettingsCoreCommands {
 protected:
  SettingsCoreCommandsIcons() { fs::create_directories(files_); }
  std::string download(const std::string& url, const std::string& name) {
    return call("download_icon_cache", {{"url", url}, {"name", name}});
  }
  fs::path cache() const { return home_ / "icons" / "cache"; }
  // A PNG of one pixel, grown to `size` bytes by a private chunk before its end.
  static std::string png_of_size(std::size_t size) {
    static const unsigned char head[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    // Builds a chunk as PNG lays it out: the length of the data alone, the four-letter type, the
    // data, and a CRC that covers type and data but not the length.
    auto chunk = [](const std::string& type, const std::string& data) {
      std::string c;
      // Writes the highest byte first, as PNG requires: 200 becomes 00 00 00 c8.
      auto be32 = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) c += static_cast<char>((v >> s) & 0xff);
      };
      be32(static_cast<std::uint32_t>(data.size()));
      const std::string body = type + data;
      c += body;
      // The usual CRC-32, bit by bit: it starts with all bits set and is inverted at the end. In
      // the inner loop, 0 minus the lowest bit gives a mask of all ones or all zeros, so the
      // polynomial is applied only when that bit was set.
      std::uint32_t crc = 0xffffffffu;
      for (unsigned char b : body) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
      }
      be32(crc ^ 0xffffffffu);
      return c;
    };
    // The length is given explicitly because the data contains NUL bytes, at which a plain literal
    // would end.
    const std::string ihdr("\0\0\0\1\0\0\0\1\x08\x00\x00\x00\x00", 13);
    // zlib stream of the one row: filter byte 0 and one grey byte.
    const std::string idat("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10);
    std::string out(reinterpret_cast<const char*>(head), sizeof head);
    out += chunk("IHDR", ihdr);
    out += chunk("IDAT", idat);
    const std::string end = chunk("IEND", "");
    // The parts other than the padding data: 8 for the signature, 25 for IHDR, 22 for IDAT, 12 for
    // IEND and 12 for the padding chunk's own length, type and CRC, 79 in all. For a size of 200
    // the padding is 121 bytes. The size must be at least 79, because the subtraction is unsigned.
    const std::size_t fixed = out.size() + end.size() + 12;
    // The lower-case first letter marks the chunk as ancillary, so a reader that does not know it
    // skips it and the picture stays valid at any size.
    out += chunk("prVt", std::string(size - fixed, 'p'));
    out += end;
    return out;
  }
  // Must stay declared before the server, whose arguments are built from this path; members are
  // initialised in declaration order.
  fs::path files_ = root_ / "served";
  testing_support::ServerProcess server_{{"--root", files_.string()}};
};

TEST_F(SettingsCoreCommandsIcons, StoredOnceAndAnsweredByName) {
  put(files_ / "a.png", png_of_size(200));
  put(files_ / "b.svg", "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n");
  // The answer is the path of the cached file as a JSON text, named after the given name and not
  // after the URL.
  const std::string first = download(server_.url("/files/a.png"), "group.png");
  EXPECT_EQ(first, "ok " + Json((cache() / "group.png").string()).dump());
  EXPECT_EQ(slurp(cache() / "group.png"), png_of_size(200));
  // Another URL under the same name: the first file, no request (the server has no such file).
  EXPECT_EQ(download(server_.url("/files/missing.png"), "group.png"), first);
  EXPECT_EQ(download(server_.url("/files/b.svg"), "b.svg"), "ok " + Json((cache() / "b.svg").string()).dump());
  // The suffixed name belongs to a download still in progress and must be gone once the icon is
  // stored.
  EXPECT_FALSE(fs::exists(cache() / "group.png.downloading"));
}

TEST_F(SettingsCoreCommandsIcons, RefusedDownloadsLeaveNoFile) {
  // The blank lines, the indentation and the capitals in the doctype check that an HTML page is
  // recognised without an exact match at the first byte.
  put(files_ / "login.html", "\n\n  <!DOCTYPE HTML><html><body>sign in</body></html>");
  put(files_ / "plain.xml", "<?xml version=\"1.0\"?>\n<note/>\n");
  // Ten times 1024 times 1024 bytes, exactly the limit. The next file is one byte longer, so the
  // pair pins down on which side of the bound a download is refused.
  put(files_ / "exact.png", png_of_size(10'485'760));
  put(files_ / "over.png", png_of_size(10'485'761));
  struct Case {
    // An empty answer means that the row asks for some detail text without fixing its words.
    std::string path, name, answer;
  };
  // The rows with bad names point at exact.png, which is accepted at the end of the test, so their
  // refusal can come only from the name.
  const std::vector<Case> cases = {
      {"/files/login.html", "l.png",
       "Downloaded content is not a valid image: " + server_.url("/files/login.html") + ": the content is an HTML page"},
      {"/files/plain.xml", "p.svg",
       "Downloaded content is not a valid image: " + server_.url("/files/plain.xml") +
           ": not a PNG, ICO or BMP picture or an SVG document"},
      {"/files/over.png", "o.png", "response exceeded the 10485760 byte limit"},
      {"/files/none.png", "n.png", ""},
      {"/files/exact.png", "a/b.png", "invalid icon cache file name"},
      {"/files/exact.png", "a\\b.png", "invalid icon cache file name"},
      {"/files/exact.png", "..", "invalid icon cache file name"},
  };
  for (const auto& c : cases) {
    auto shown = value_of(download(server_.url(c.path), c.name));
    if (!c.answer.empty()) EXPECT_EQ(shown.value("detail", ""), c.answer) << c.path << " " << c.name;
    else EXPECT_FALSE(shown.value("detail", "").empty()) << shown;
  }
  // Looks at the whole directory, so a leftover partial file under any name would be noticed too.
  EXPECT_TRUE(fs::is_empty(cache()));
  EXPECT_TRUE(download(server_.url("/files/exact.png"), "exact.png").starts_with("ok "));
  EXPECT_EQ(fs::file_size(cache() / "exact.png"), 10'485'760u);
}

TEST_F(SettingsCoreCommandsIcons, ASilentServerRunsOutAfterThirtySeconds) {
  testing_support::SilentServer silent;
  // Installed before the caller thread starts, so that the download's deadline is set on this
  // clock and the test need not wait thirty real seconds.
  runtime::ScopedManualClock clock;
  std::string shown;
  std::atomic<bool> finished{false};
  std::thread caller([&] {
    shown = download(silent.url("/icon.png"), "slow.png");
    finished = true;
  });
  // The connection is open from here on, so the time-out tested is that of a server that accepts
  // and then says nothing.
  ASSERT_TRUE(silent.wait_accepted(1));
  // The timer must be registered before the clock moves. A deadline set after the advance would
  // count from the later time and would not be reached by the thirty seconds given here.
  ASSERT_TRUE(test_support::eventually([&] { return clock->pending_timers() >= 1; }));
  clock->advance(29s);
  EXPECT_FALSE(finished.load());
  // 29 and 1 make 30 seconds, the exact deadline, so reaching it is enough and it need not be
  // passed.
  clock->advance(1s);
  // Joining comes before reading the answer, which the other thread writes into a plain string.
  caller.join();
  EXPECT_EQ(shown, R"(err {"detail":"deadline has elapsed"})");
  EXPECT_FALSE(fs::exists(cache() / "slow.png"));
  EXPECT_FALSE(fs::exists(cache() / "slow.png.downloading"));
}

// A small file that describes a huge picture is refused before it is decoded; a name that a NUL
// would cut short is refused before anything is fetched; a failed request answers the client's
// whole text, its cause included.
TEST_F(SettingsCoreCommandsIcons, AuditPicturesNamesAndClientErrors) {
  // 8000 is above the limit of 4096 on a side, while the file itself is small enough to pass the
  // byte limit, so the refusal comes from the dimensions.
  put(files_ / "huge.png", platform::image::samples::grey_png(8000, 8000));
  put(files_ / "fine.png", png_of_size(200));
  const std::string huge = value_of(download(server_.url("/files/huge.png"), "huge.png")).value("detail", "");
  EXPECT_EQ(huge, "Downloaded content is not a valid image: " + server_.url("/files/huge.png") +
                      ": the picture is too large: 8000x8000 (at most 4096 on a side)");
  EXPECT_FALSE(fs::exists(cache() / "huge.png"));

  // The explicit length of 8 keeps the NUL and the ".png" after it; without it the string would
  // end at "nul". The check below looks for a file under that shortened name.
  const std::string nul("nul\0.png", 8);
  EXPECT_EQ(value_of(download(server_.url("/files/fine.png"), nul)).value("detail", ""), "invalid icon cache file name");
  EXPECT_FALSE(fs::exists(cache() / "nul"));

  std::string gone;
  {
    testing_support::SilentServer closed;
    // The address is taken while the server lives and used after the block has destroyed it, so
    // the request goes to a port where this server no longer listens.
    gone = closed.url("/icon.png");
  }
  const std::string refused = value_of(download(gone, "gone.png")).value("detail", "");
  EXPECT_TRUE(refused.starts_with("Request failed: ")) << refused;
  // This server is reachable and answers, so the text gives the HTTP status instead of the
  // failed-request wording above.
  EXPECT_EQ(value_of(download(server_.url("/files/none.png"), "none.png")).value("detail", ""),
            "request failed with status 404 Not Found");
  // Covers every download in this test: the huge picture, the bad name, the closed server and the
  // missing file.
  EXPECT_TRUE(fs::is_empty(cache()));
}

}  // namespace
}  // namespace tolvane::cmd
