// The commands built so far, in-process: a private home with its store, a recording shell with a
// "main" window, and the dispatcher behind the program's command handler.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "libs/runtime/task.h"
#include "libs/test-support/held-port.h"
#include "src/cmd/command-table.h"
#include "src/cmd/handlers.h"
#include "src/cmd/tests/command-fixture.h"
#include "src/cmd/tests/services-double.h"
#include "src/config/dns-sync.h"
#include "src/config/tests/store-fixture.h"
#include "src/core/manager/core-manager.h"
#include "src/enhance/managed-keys.h"
#include "src/utils/sysproxy-error.h"
#include "system-info/platform-info.h"
#include "system-info/platform-record.h"
#include "system-info/sysinfo-commands.h"

namespace tolvane::cmd {
namespace {

namespace fs = std::filesystem;
using core::manager::RunningMode;

// Finishes at once. Running it gives the runtime one turn, which a case below uses to let a
// spawned call move on.
runtime::Task<void> noop() { co_return; }

using IpcCommandHandlers = testing::CommandTest;

// ---- application and machine facts ----

TEST_F(IpcCommandHandlers, ClashInfoReadsTheCommittedBaseWithItsDefaults) {
  // A committed base without any of the five keys.
  store()->base()->edit_draft([](config::IClashTemp& t) { t = config::IClashTemp(); });
  // The command reads the committed base, so the emptied draft has to be applied before the
  // defaults can show.
  store()->base()->apply();
  const Json defaults = ok("get_clash_info");
  // The three ports, the server and the null secret are compared as one object, so an extra or
  // missing key fails too.
  EXPECT_EQ(defaults, Json::parse(R"({"mixed_port":7897,"socks_port":7898,"port":7899,"server":"127.0.0.1:9097",
                                      "secret":null})"));

  put(home_ / "config.yaml", "external-controller: 0.0.0.0:9090\nsecret: s3\n");
  renew_store();
  EXPECT_EQ(ok("get_clash_info")["server"], "127.0.0.1:9090");
  // A staged change is not seen until it is committed.
  store()->base()->edit_draft([](config::IClashTemp& t) { t = config::IClashTemp(); });
  EXPECT_EQ(ok("get_clash_info")["server"], "127.0.0.1:9090");
  EXPECT_EQ(ok("get_clash_info")["secret"], "s3");
}

TEST_F(IpcCommandHandlers, EmbeddedServerPortIsANumberOrItsText) {
  // Nothing has set the double's port yet, and that is an error with a detail, not null or 0.
  EXPECT_EQ(call("get_embedded_server_port"), R"(err {"detail":"embedded server port is not initialized"})");
  services_double_.port = 43117;
  EXPECT_EQ(call("get_embedded_server_port"), "ok 43117");
}

TEST_F(IpcCommandHandlers, DevtoolsToggleOnTheMainWindow) {
  EXPECT_EQ(call("open_devtools"), "ok null");
  EXPECT_EQ(call("open_devtools"), "ok null");
  // The same command opened the tools and then closed them, so it goes by the window's present
  // state on each call.
  EXPECT_EQ(main_window_->calls(), (std::vector<std::string>{"open_devtools", "close_devtools"}));
  // A failed question opens them.
  main_window_->fail("is_devtools_open", "gone");
  EXPECT_EQ(call("open_devtools"), "ok null");
  EXPECT_EQ(main_window_->calls().back(), "open_devtools");
  app_->remove_window("main");
  // With no main window left there is nothing to toggle, and the command still answers null
  // instead of failing.
  EXPECT_EQ(call("open_devtools"), "ok null");
}

TEST_F(IpcCommandHandlers, OpenersHandTheirFoldersToTheOpener) {
  EXPECT_EQ(call("open_app_dir"), "ok null");
  EXPECT_EQ(call("open_logs_dir"), "ok null");
  EXPECT_EQ(call("open_core_dir"), "ok null");
  auto opened = app_->opener->opened();
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0], home_.string());
  EXPECT_EQ(opened[1], (home_ / "logs").string());
  // The core's folder is the one that holds the running program, here the test itself. The link
  // under /proc ties this check to Linux.
  EXPECT_EQ(opened[2], fs::read_symlink("/proc/self/exe").parent_path().string());
  // The opener is handed the path as it is; asking for the logs folder does not create it.
  EXPECT_FALSE(fs::exists(home_ / "logs"));
  EXPECT_EQ(ok("get_app_dir"), home_.string());
}

TEST_F(IpcCommandHandlers, HostNameAndInterfaces) {
  EXPECT_TRUE(ok("get_system_hostname").is_string());
  const Json names = ok("get_network_interfaces");
  std::set<std::string> listed;
  for (const auto& n : names) listed.insert(n.get<std::string>());
  // "lo" is the loopback interface's name on Linux, the one interface this case can count on.
  EXPECT_TRUE(listed.contains("lo"));
  const Json info = ok("get_network_interfaces_info");
  bool saw_lo = false;
  for (const auto& i : info) {
    // The detailed list may not name an interface that the plain list lacks.
    EXPECT_TRUE(listed.contains(i["name"].get<std::string>()));
    // Checks both directions: "lo" must be internal, and an interface with another name must not
    // be.
    EXPECT_EQ(i["internal"], i["name"] == "lo");
    if (i["name"] != "lo") continue;
    saw_lo = true;
    EXPECT_GT(i["index"].get<int>(), 0);
    ASSERT_FALSE(i["addr"].empty());
    EXPECT_EQ(i["addr"][0]["V4"]["ip"], "127.0.0.1");
    EXPECT_EQ(i["addr"][0]["V4"]["netmask"], "255.0.0.0");
    // Loopback has no broadcast address and no hardware address, and both are answered as null
    // instead of being left out or made up.
    EXPECT_TRUE(i["addr"][0]["V4"]["broadcast"].is_null());
    EXPECT_TRUE(i["mac_addr"].is_null());
  }
  // Without this the loop would also pass on an empty list, or on one without "lo".
  EXPECT_TRUE(saw_lo);
}

TEST_F(IpcCommandHandlers, SystemInformationFromTheRegisteredRecord) {
  // Must come before the registration below: the record is looked up at the time of the call, and
  // its absence is an ordinary error.
  EXPECT_EQ(call("get_system_info"),
            R"x(err {"detail":"the system information is not registered (command get_system_info)"})x");
  system_info::LinuxPlatformInfo facts;
  ASSERT_TRUE(system_info::register_platform_state(app_->handle(), facts, "2.0.2"));
  auto state = app_->handle().state<system_info::PlatformState>();

  const Json info = ok("get_system_info");
  // The expected value is built from the registered record itself, so the case holds on machines
  // with different facts.
  EXPECT_EQ(info, Json::parse(system_info::sys_info_json_text(state->snapshot())));
  EXPECT_EQ(info["app_core_mode"], "NotRunning");
  EXPECT_TRUE(ok("get_app_uptime").is_number_unsigned());

  EXPECT_EQ(call("export_diagnostic_info"), "ok null");
  // The answer is null because the text goes to the clipboard; it is the diagnostic text of the
  // same record.
  EXPECT_EQ(*app_->clipboard->read_text(), system_info::diagnostic_text(state->snapshot()));
  // From here the clipboard refuses access, and the command passes that failure on as its own
  // detail.
  app_->clipboard->set_held_elsewhere(true);
  EXPECT_EQ(call("export_diagnostic_info"),
            R"(err {"detail":"The native clipboard is not accessible due to being held by another party."})");
}

TEST_F(IpcCommandHandlers, IconCopyReadsItsRecordBeforeTheBody) {
  put(home_ / "pick.png", "\x89PNG");
  const std::string src = (home_ / "pick.png").string();
  const Json info = {{"name", "common"}, {"previous_t", ""}, {"current_t", "1700"}};
  // The file's name is made of the record's name and its current mark, "common" and "1700", with
  // the source's extension: common-1700.png. The answer is the full path of the copy.
  EXPECT_EQ(call("copy_icon_file", Json{{"path", src}, {"iconInfo", info}}),
            "ok " + Json((home_ / "icons" / "common-1700.png").string()).dump());
  EXPECT_TRUE(fs::exists(home_ / "icons" / "common-1700.png"));

  // A record its reader refuses is the call's invalid-arguments answer, and nothing is copied.
  EXPECT_EQ(call("copy_icon_file", Json{{"path", src}, {"iconInfo", Json::array({"tun", "1"})}}),
            "err \"invalid args `iconInfo` for command `copy_icon_file`: invalid length 2, expected struct IconInfo "
            "with 3 elements\"");
  // The record was read by position, as name "tun" and mark "1", but lacked its third element. The
  // refusal came before the copy, so no tun-1.png exists.
  EXPECT_FALSE(fs::exists(home_ / "icons" / "tun-1.png"));
  // Here the record is good and the body itself fails, so the answer is an object with a detail
  // and not the plain text of an argument refusal.
  EXPECT_EQ(call("copy_icon_file", Json{{"path", (home_ / "none.png").string()}, {"iconInfo", info}}),
            R"(err {"detail":"file not found"})");
}

TEST_F(IpcCommandHandlers, ListenerProbeOfATypedAddress) {
  // A port held by a listening socket here is a conflict; once closed it is free.
  test_support::HeldPort held;
  const std::string port = held.text();
  auto probe = [&](Json request) { return call("probe_listener", Json{{"request", std::move(request)}}); };

  // The port stands in the answer as a number, so its text is joined in without quotes.
  EXPECT_EQ(probe(Json{{"address", "127.0.0.1:" + port}, {"transports", {"tcp"}}}),
            R"(ok {"status":"conflict","port":)" + port + R"(,"transport":"tcp"})");
  held.release();
  // The request may also be an array, read by position: first the address, then the transports.
  // Both transports have to be free for "available".
  EXPECT_EQ(probe(Json::array({"127.0.0.1:" + port, {"tcp", "udp"}})), R"(ok {"status":"available"})");
  // An address that cannot be probed is a successful answer with the status "invalid"; the page
  // shows its message. Only a request of the wrong shape is an error.
  EXPECT_EQ(probe(Json{{"address", "127.0.0.1"}, {"transports", {"tcp"}}}),
            R"(ok {"status":"invalid","message":"listener address must include a port"})");

  // A request its reader refuses never reaches the probe.
  const std::pair<Json, std::string> refused[] = {
      {Json{{"address", "127.0.0.1:80"}}, "missing field `transports`"},
      {Json{{"address", "127.0.0.1:80"}, {"transports", {"sctp"}}}, "unknown variant `sctp`, expected one of `tcp`, `udp`"},
      {Json{{"address", 80}, {"transports", Json::array()}}, "invalid type: integer `80`, expected a string"},
      {Json("127.0.0.1:80"), "invalid type: string \"127.0.0.1:80\", expected struct ListenerProbe"},
  };
  // The refusal is a JSON string, and writing it through Json escapes the quotes that the last
  // reason contains.
  for (const auto& [request, why] : refused)
    EXPECT_EQ(probe(request), "err " + Json("invalid args `request` for command `probe_listener`: " + why).dump())
        << request.dump();
}

// ---- run state, failures and notices ----

TEST_F(IpcCommandHandlers, TakeCommandsAnswerOnceThenEmpty) {
  // The published keys come back as one text, joined in the order given.
  services_double_.discarded_keys.publish({"tun", "dns"});
  EXPECT_EQ(call("take_discarded_keys_notice"), R"(ok "tun, dns")");
  EXPECT_EQ(call("take_discarded_keys_notice"), "ok null");
  store()->dns_override_notice().store(true);
  EXPECT_EQ(call("take_dns_override_notice"), "ok true");
  EXPECT_EQ(call("take_dns_override_notice"), "ok false");
  store()->webdav_account_notice().store(true);
  // The second take answers false and not null: the flag notices are booleans, while the text
  // notices fall back to null.
  EXPECT_EQ(call("take_webdav_account_notice"), "ok true");
  EXPECT_EQ(call("take_webdav_account_notice"), "ok false");
  // The repair flag a refused service start raised, from the core manager's service session.
  services_double_.core->service_session().repair_pending = true;
  EXPECT_EQ(call("take_service_repair_notice"), "ok true");
  EXPECT_EQ(call("take_service_repair_notice"), "ok false");
  // No owner notice was published in this case, so the first take is already null.
  EXPECT_EQ(call("take_service_owner_notice"), "ok null");
}

TEST(IpcCommandNotice, FallbackKinds) {
  struct Case {
    std::optional<std::string> text;
    const char* answer;
  };
  // The text after the prefix is free; the whole of it has to come back as the reason.
  const std::string rejected = "approved core was rejected: digest differs";
  // The last two rows guard the edges: a capital letter breaks the prefix, and an empty text is
  // still a notice, so it gives "unavailable" where a missing one gives null.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "null"},
           {rejected, R"({"kind":"coreRejected","reason":"approved core was rejected: digest differs"})"},
           {"service check: the Windows service is stopped and no longer starts with Windows",
            R"({"kind":"notAutoStarted"})"},
           {"Approved core was rejected: x", R"({"kind":"unavailable"})"},
           {"", R"({"kind":"unavailable"})"},
       })
    EXPECT_EQ(service_fallback_answer(c.text).dump(), c.answer) << c.text.value_or("none");
}

TEST_F(IpcCommandHandlers, PendingAndSidecarFailuresAndStartupError) {
  auto& core = services_double_.core_manager();
  EXPECT_EQ(call("get_pending_failures"), "ok []");
  core.pending_failures().record("SYSPROXY_GUARD_STOPPED", "g", notify::SystemProxyOperation::SystemProxyGuard);
  core.pending_failures().record("SYSPROXY_CORE_NOT_READY", "c", notify::SystemProxyOperation::SystemProxyEnable);
  const Json failures = ok("get_pending_failures");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0]["code"], "SYSPROXY_GUARD_STOPPED");
  // The sequence numbers have to grow in the order of recording; their actual values are left
  // open.
  EXPECT_LT(failures[0]["sequence"].get<int>(), failures[1]["sequence"].get<int>());
  // The number is taken from the answer itself for the same reason, so the rest of the object can
  // be compared whole.
  EXPECT_EQ(failures[1], Json::parse(R"({"code":"SYSPROXY_CORE_NOT_READY","detail":"c","operation":"systemProxyEnable",
                                         "sequence":)" + failures[1]["sequence"].dump() + "}"));

  EXPECT_EQ(call("get_sidecar_failure"), R"(ok {"revision":0,"detail":null})");
  core.sidecar_failure().record(Error("spawn failed"));
  EXPECT_EQ(call("get_sidecar_failure"), R"(ok {"revision":1,"detail":"spawn failed"})");
  core.sidecar_failure().clear();
  // Clearing counts as a change too: the revision goes 0, 1, 2 while the detail returns to null,
  // so a reader can tell "cleared" from "not failed yet".
  EXPECT_EQ(call("get_sidecar_failure"), R"(ok {"revision":2,"detail":null})");
  // A system-proxy failure has its own registry and is not recorded here.
  core.sidecar_failure().record(utils::sysproxy_error(utils::SysproxyError::CoreNotReady));
  // The revision stays at 2, which shows that the record was turned away and not stored and
  // cleared again.
  EXPECT_EQ(call("get_sidecar_failure"), R"(ok {"revision":2,"detail":null})");

  EXPECT_EQ(call("get_core_startup_error"), "ok null");
  core.record_core_startup_error({"startFailed", "no core"});
  EXPECT_EQ(call("get_core_startup_error"), R"(ok {"kind":"startFailed","detail":"no core"})");
  // Asked twice with the same answer: the startup error is read, not taken, unlike the notices
  // above.
  EXPECT_EQ(call("get_core_startup_error"), R"(ok {"kind":"startFailed","detail":"no core"})");
}

TEST_F(IpcCommandHandlers, RuntimeStateWaitsForTheServiceOperation) {
  auto& state = services_double_.core_manager().run_state();
  // The operation has to be open before the call starts; otherwise the call would find the state
  // idle and answer at once.
  auto op = state.begin_operation();
  ASSERT_TRUE(op);
  CommandCall c{"get_runtime_state", Json::object(), "main", nullptr};
  auto start = invoke_handler(services_double_, std::move(c));
  ASSERT_TRUE(start);
  // Spawned and not run to its end here, because this thread still has to end the operation that
  // the call waits for.
  auto answer = runtime::spawn(*rt_, std::move(*start));
  // Nothing is answered while the operation runs; its end wakes the waiting call.
  for (int i = 0; i < 20; ++i) discard(run(noop()), "one turn of the runtime");
  // Twenty turns gave the call the chance to finish early, and it is still waiting.
  EXPECT_FALSE(answer.is_finished());
  op->end();
  auto r = run(answer.join());
  // Two separate results: the task was joined, and the command inside it succeeded.
  ASSERT_TRUE(r && *r);
  // The command answers with text in a fixed key order; it is turned back into a tree so that
  // single keys can be read.
  const Json state_answer = platform::shell::answer_tree(**r);
  // False shows that the state was read after the operation ended, not when the call came in.
  EXPECT_EQ(state_answer["opInFlight"], false);
  EXPECT_EQ(state_answer["mode"], "NotRunning");
  EXPECT_EQ(state_answer["serviceNeedsAttention"], false);
}

TEST_F(IpcCommandHandlers, ProviderSyncOnlyInServiceMode) {
  auto& core = services_double_.core_manager();
  core.run_state().set_running_mode(RunningMode::Sidecar);
  // The answer is null in either mode, so the double's record of requests is what tells the two
  // apart.
  EXPECT_EQ(body::sync_runtime_providers(services_double_, Args{}), Json());
  EXPECT_TRUE(services_double_.syncs().empty());
  core.run_state().set_running_mode(RunningMode::Service);
  EXPECT_EQ(body::sync_runtime_providers(services_double_, Args{}), Json());
  // Exactly one request, with two seconds: the call made in sidecar mode added nothing.
  EXPECT_EQ(services_double_.syncs(), std::vector<std::chrono::seconds>{std::chrono::seconds(2)});
}

// ---- settings and the DNS file ----

TEST_F(IpcCommandHandlers, SettingsObjectLeavesOutItsAbsentKeys) {
  const Json settings = ok("get_zelto_config");
  ASSERT_TRUE(settings.is_object());
  for (const char* key : {"webdav_url", "webdav_username", "webdav_password", "profile_dns_settings", "hotkeys"})
    EXPECT_FALSE(settings.contains(key)) << key;
  // A key with a value is present, so the absences above are not due to an empty object.
  EXPECT_TRUE(settings.contains("zelto_mixed_port"));
  store()->settings()->edit_draft([](config::IZelto& z) { z.webdav_url = "https://dav.example/"; });
  // Staged only: the committed settings answer.
  EXPECT_FALSE(ok("get_zelto_config").contains("webdav_url"));
  // The same draft that was invisible a moment ago is answered once it is committed.
  store()->settings()->apply();
  EXPECT_EQ(ok("get_zelto_config")["webdav_url"], "https://dav.example/");
}

using AsWrittenSettingsAnswer = testing::CommandTest;

TEST_F(AsWrittenSettingsAnswer, WritesAMissingDnsConfirmationAsNull) {
  store()->settings()->edit_draft([](config::IZelto& z) {
    // The entries go in as plain, policy, off and are expected back sorted by name: off, plain,
    // policy.
    z.profile_dns_settings["plain"] = {true, std::nullopt};
    z.profile_dns_settings["policy"] = {true, "f00d"};
    z.profile_dns_settings["off"] = {false, std::nullopt};
  });
  store()->settings()->apply();
  // The raw text is kept, since parsing it could lose the key order that the comparison below
  // checks, "enabled" before "confirmation".
  const std::string answer = call("get_zelto_config");
  EXPECT_NE(answer.find(R"("profile_dns_settings":{"off":{"enabled":false,"confirmation":null},)"
                        R"("plain":{"enabled":true,"confirmation":null},)"
                        R"("policy":{"enabled":true,"confirmation":"f00d"}})"),
            std::string::npos)
      << answer;
  // The settings file keeps leaving it out.
  const auto yaml = store()->settings()->committed()->serialize_yaml();
  ASSERT_TRUE(yaml);
  EXPECT_EQ(yaml->find("confirmation: null"), std::string::npos) << *yaml;
  // A confirmation that exists is written, so the check above does not pass merely because the
  // field is dropped altogether.
  EXPECT_NE(yaml->find("confirmation: f00d"), std::string::npos) << *yaml;
}

TEST_F(IpcCommandHandlers, DnsFileMissingEmptyAndPresent) {
  // A missing file is a finding and not a failure: the call succeeds and says "invalid" with the
  // kind "fileMissing".
  EXPECT_EQ(call("validate_dns_config"),
            R"(ok {"status":"invalid","kind":"fileMissing","message":"DNS config file not found"})");
  EXPECT_EQ(call("get_dns_config_content"), "ok null");
  put(home_ / "dns_config.yaml", "");
  // An empty file gives an empty text, which the page can tell from the null of a missing file.
  EXPECT_EQ(call("get_dns_config_content"), R"(ok "")");
  put(home_ / "dns_config.yaml", "dns:\n  enable: true\n");
  EXPECT_EQ(call("get_dns_config_content"), R"(ok "dns:\n  enable: true\n")");
  // The byte 0xff cannot occur in UTF-8, so the content is refused as a whole and not answered
  // with replacement characters.
  put(home_ / "dns_config.yaml", "\xff\xfe");
  EXPECT_EQ(call("get_dns_config_content"), R"(err {"detail":"stream did not contain valid UTF-8"})");
}

// ---- the system proxy's reads, over their interface ----

TEST_F(IpcCommandHandlers, SystemProxyReads) {
  services_double_.system_proxy = SystemProxyReading{true, "127.0.0.1", 7897, "localhost;127.*"};
  services_double_.auto_proxy = AutoProxyReading{false, "http://127.0.0.1:33331/commands/pac"};
  // Their keys in the answer's own order, not sorted.
  EXPECT_EQ(platform::shell::answer_text(run(body::get_sys_proxy(services_double_, Args{}))->value()),
            R"({"enable":true,"server":"127.0.0.1:7897","bypass":"localhost;127.*"})");
  EXPECT_EQ(platform::shell::answer_text(run(body::get_auto_proxy(services_double_, Args{}))->value()),
            R"({"enable":false,"url":"http://127.0.0.1:33331/commands/pac"})");
  services_double_.system_proxy = fail("The system cannot find the file specified. (os error 2)");
  // The system's own message becomes the detail unchanged, with no code added.
  EXPECT_EQ(run(body::get_sys_proxy(services_double_, Args{}))->error(),
            Json::parse(R"x({"detail":"The system cannot find the file specified. (os error 2)"})x"));
  // Their rows answer through the dispatcher.
  EXPECT_EQ(call("get_sys_proxy"), R"x(err {"detail":"The system cannot find the file specified. (os error 2)"})x");
  // The two reads are independent: the failure set for the system proxy does not touch this one.
  EXPECT_EQ(call("get_auto_proxy"), R"(ok {"enable":false,"url":"http://127.0.0.1:33331/commands/pac"})");
}

}  // namespace
}  // namespace tolvane::cmd
