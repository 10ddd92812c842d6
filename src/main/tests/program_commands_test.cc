// The program in a temporary home reaching the stand-in core through its own controller pipe: calls
// sent over the headless shell's WebSocket bridge, as its page sends them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core-controller/client/tests/standin-process.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/test-support/held-port.h"
#include "libs/test-support/gsettings.h"
#include "libs/test-support/temp-dir.h"
#include "libs/transport/websocket.h"
#include "platform/updater/tests/update-endpoint.h"
#include "src/config/clash-temp.h"
#include "src/main/tests/program-page.h"
#include "src/main/tests/program-process.h"
#include "src/utils/network/tests/loopback-server.h"
#include "sysproxy/sysproxy.h"

namespace tolvane::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Json = nlohmann::json;
using test_support::invoke_past_startup;
using test_support::open_page;
using test_support::Page;

// The core-execution lock, process list and service manager folders of one program, in `root`,
// for as long as this lives.
class PrivateCoreFolders {
 public:
  explicit PrivateCoreFolders(const fs::path& root) {
    for (const char* name : kNames) {
      const fs::path folder = root / name;
      fs::create_directories(folder);
      // Private, as the program's own are: the core's controller socket is refused in a folder
      // others can enter, and every change would then wait for a core restart instead.
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
      ::setenv(name, folder.c_str(), 1);
    }
  }
  ~PrivateCoreFolders() {
    for (const char* name : kNames) ::unsetenv(name);
  }
  PrivateCoreFolders(const PrivateCoreFolders&) = delete;
  PrivateCoreFolders& operator=(const PrivateCoreFolders&) = delete;

 private:
  static constexpr const char* kNames[] = {"TOLVANE_RUNTIME_DIR", "TOLVANE_LOCK_DIR", "TOLVANE_TEMP_DIR",
                                           "TOLVANE_PROC_DIR", "TOLVANE_SERVICE_MANAGER_DIR"};
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The application home of a program started with its data folder in `tmp` ("data") and its
// runtime folder beside it ("rt"); both are handed to the program through its environment.
fs::path program_home(const test_support::TempDir& tmp) {
  const fs::path data = tmp.path / "data";
  const fs::path home = data / "net.tolvane.vpn.desktop";
  fs::create_directories(home);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("TOLVANE_RUNTIME_DIR", (tmp.path / "rt").c_str(), 1);
  return home;
}

TEST(ControllerCommandsProgram, ThePageReachesTheRunningCore) {
  test_support::TempDir tmp("tvn-cmd-program");
  const fs::path data = tmp.path / "data", runtime_dir = tmp.path / "rt";
  fs::create_directories(data);
  // The program and this test derive the same pipe name from the same home and user.
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("TOLVANE_RUNTIME_DIR", runtime_dir.c_str(), 1);
  const std::string pipe = config::IClashTemp::controller_pipe_name();
  ASSERT_TRUE(pipe.starts_with("\\\\.\\pipe\\")) << pipe;
  core_controller::testing::StandInProcess core(tmp.path / "core", runtime_dir, pipe);
  ASSERT_TRUE(core.ready());

  test_support::Program program(data, {});
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto page_of = open_page(program, *rt);
    ASSERT_TRUE(page_of);
    Page& page = **page_of;
    auto version = page.invoke("plugin:mihomo|get_version", Json::object());
    EXPECT_EQ(version.value("ok", false), true) << version.dump();
    EXPECT_EQ(version["value"], (Json{{"meta", true}, {"version", "v1.19.0-standin"}}));

    auto refused = page.invoke("plugin:mihomo|close_connection", {{"connectionId", "a/b"}});
    EXPECT_EQ(refused.value("ok", true), false);
    EXPECT_TRUE(refused["value"].get<std::string>().starts_with("invalid args `connectionId` for command `close_connection`"))
        << refused.dump();

    // A stream's channel stays open after its id is answered: its later frames reach the page.
    auto opened = page.invoke("plugin:mihomo|ws_traffic", {{"onMessage", "__CHANNEL__:5"}});
    ASSERT_EQ(opened.value("ok", false), true) << opened.dump();
    std::uint64_t highest = 0;
    bool ended = false;
    for (int frames = 0; frames < 20 && highest < 2 && !ended; ++frames) {
      auto f = page.next_frame();
      if (!f.is_object() || f.value("kind", "") != "channel" || f.value("id", 0ull) != 5u) continue;
      ended = f["frame"].contains("end");
      highest = std::max<std::uint64_t>(highest, f["frame"].value("index", 0ull));
    }
    EXPECT_FALSE(ended);
    EXPECT_GE(highest, 2u) << "three traffic frames, the later ones after the answer";
    auto closed = page.invoke("plugin:mihomo|ws_disconnect", {{"id", opened["value"]}});
    EXPECT_EQ(closed.value("ok", false), true) << closed.dump();
  }
  // The page's two requests; the tray reads the proxy view beside them.
  std::vector<std::string> page_requests;
  for (const auto& r : core.requests())
    if (r.target.starts_with("/version") || r.target.starts_with("/traffic")) page_requests.push_back(r.target);
  EXPECT_EQ(page_requests.size(), 2u) << "the version and the stream";
  rt->shutdown();
}

// The page's own commands through the headless bridge of a real program: the table's names, the
// not-available answer, the embedded server's port, the DNS file's check by the stand-in core and the
// machine's system information.
TEST(IpcCommandProgram, PageCommandsThroughTheBridge) {
  test_support::TempDir tmp("tvn-ipc-program");
  const fs::path data = tmp.path / "data";
  const fs::path home = program_home(tmp);
  ::setenv("TOLVANE_CORE_TEST_VERDICT", "invalid", 1);
  std::ofstream(home / "dns_config.yaml") << "dns:\n  enable: true\n";

  test_support::Program program(data, {});
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto page_of = open_page(program, *rt);
    ASSERT_TRUE(page_of);
    Page& page = **page_of;
    EXPECT_EQ(page.invoke("Exit_app", Json::object())["value"], "Command Exit_app not found");
    auto port = page.invoke("get_embedded_server_port", Json::object());
    ASSERT_TRUE(port["value"].is_number()) << port.dump();
    std::ifstream record(home / "singleton-instance.json");
    const Json written = Json::parse(record, nullptr, false);
    EXPECT_EQ(port["value"], written["port"]);
    auto checked = page.invoke("validate_dns_config", Json::object());
    EXPECT_EQ(checked.value("ok", false), true) << checked.dump();
    EXPECT_EQ(checked["value"]["status"], "invalid") << checked.dump();
    auto text = page.invoke("get_dns_config_content", Json::object());
    EXPECT_EQ(text["value"], "dns:\n  enable: true\n");
    // The system information of this machine, from the record the plugin registered at set-up.
    auto info = page.invoke("get_system_info", Json::object());
    ASSERT_EQ(info.value("ok", false), true) << info.dump();
    EXPECT_EQ(info["value"]["system_name"], "Linux");
    EXPECT_EQ(info["value"]["app_core_mode"], "NotRunning");
    EXPECT_EQ(info["value"].size(), 7u) << info.dump();
    EXPECT_TRUE(page.invoke("get_app_uptime", Json::object())["value"].is_number_unsigned());

    // The settings page's DNS file: its filters single-quoted, no header line.
    const Json dns{{"dns", {{"enable", true}, {"fake-ip-filter", {"*.lan"}}}}};
    auto dns_saved = page.invoke("save_dns_config", {{"dnsConfig", dns}});
    EXPECT_EQ(dns_saved.value("ok", false), true) << dns_saved.dump();
    EXPECT_TRUE(dns_saved["value"].is_null()) << dns_saved.dump();
    const std::string dns_text = read_text(home / "dns_config.yaml");
    EXPECT_NE(dns_text.find("- '*.lan'"), std::string::npos) << dns_text;
    EXPECT_FALSE(dns_text.starts_with("#")) << dns_text;
    // A settings patch, stored in "zelto.yaml"; a payload that is no settings record is refused.
    auto patched = invoke_past_startup(page, "patch_zelto_config", {{"payload", {{"theme_mode", "dark"}}}});
    EXPECT_EQ(patched.value("ok", false), true) << patched.dump();
    EXPECT_NE(read_text(home / "zelto.yaml").find("theme_mode: dark"), std::string::npos);
    auto refused = page.invoke("patch_zelto_config", {{"payload", {{"theme_mode", 5}}}});
    EXPECT_TRUE(refused["value"].is_string() &&
                refused["value"].get<std::string>().starts_with("invalid args `payload` for command `patch_zelto_config`"))
        << refused.dump();
  }
  rt->shutdown();
}

// The streaming checks' commands answer through the bridge of a real program: the pending list, and an
// unknown service's plain text once the program's check client is built.
TEST(MediaUnlockProgram, ThePendingListAndAnUnknownService) {
  test_support::TempDir tmp("tvn-unlock-program");
  const fs::path data = tmp.path / "data";
  fs::create_directories(data / "net.tolvane.vpn.desktop");
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("TOLVANE_RUNTIME_DIR", (tmp.path / "rt").c_str(), 1);

  test_support::Program program(data, {});
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto page_of = open_page(program, *rt);
    ASSERT_TRUE(page_of);
    Page& page = **page_of;
    auto pending = page.invoke("get_unlock_items", Json::object());
    ASSERT_EQ(pending.value("ok", false), true) << pending.dump();
    ASSERT_EQ(pending["value"].size(), 12u);
    EXPECT_EQ(pending["value"][0]["name"], "哔哩哔哩大陆");
    EXPECT_EQ(pending["value"][0]["status"], "Pending");
    EXPECT_TRUE(pending["value"][0]["check_time"].is_null());
    auto unknown = page.invoke("check_media_unlock_item", {{"name", "YouTube"}});
    EXPECT_EQ(unknown.value("ok", true), false);
    EXPECT_EQ(unknown["value"], "未知的流媒体检测项目: YouTube");
  }
  rt->shutdown();
}

// The profiles page's first steps in an empty home: a local profile made, listed, read and deleted.
TEST(IpcCommandProgram, ProfileCommandsThroughTheBridge) {
  test_support::TempDir tmp("tvn-ipc-profiles");
  const fs::path data = tmp.path / "data";
  const fs::path home = data / "net.tolvane.vpn.desktop";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::unsetenv("TOLVANE_CORE_TEST_VERDICT");
  // The program's own core-execution lock, process list and service manager: a core another test
  // of the machine runs is none of its business, and the deletion of the current profile needs its
  // own Sidecar.
  const PrivateCoreFolders folders(tmp.path);

  test_support::Program program(data, {});
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto page_of = open_page(program, *rt);
    ASSERT_TRUE(page_of);
    Page& page = **page_of;
    auto created = page.invoke("create_profile", {{"item", {{"type", "local"}}}});
    ASSERT_EQ(created.value("ok", false), true) << created.dump();
    EXPECT_TRUE(created["value"].is_null());
    auto listed = page.invoke("get_profiles", Json::object());
    ASSERT_EQ(listed.value("ok", false), true) << listed.dump();
    Json local;
    for (const auto& item : listed["value"]["items"])
      if (item["type"] == "local") local = item;
    ASSERT_TRUE(local.is_object()) << listed.dump();
    const std::string uid = local["uid"].get<std::string>();
    EXPECT_EQ(uid.front(), 'L');
    EXPECT_EQ(local["name"], "Local File");
    EXPECT_EQ(listed["value"]["current"], uid);
    auto text = page.invoke("read_profile_file", {{"index", uid}});
    ASSERT_TRUE(text["value"].is_string()) << text.dump();
    EXPECT_EQ(text["value"].get<std::string>().size(), 77u);
    EXPECT_TRUE(text["value"].get<std::string>().starts_with("# Profile Template for Clash Zelto\n")) << text.dump();
    const fs::path file = home / "profiles" / local["file"].get<std::string>();
    EXPECT_TRUE(fs::exists(file));

    // The start-up's core start holds the core's update flag and the runtime layer for a while:
    // until it ends, a deletion of the current profile is refused as busy and changes nothing.
    const auto busy = [](const Json& answer) {
      const std::string detail = answer["value"].is_object() ? answer["value"].value("detail", "") : "";
      return detail == "Configuration validation is already running" ||
             detail.find(" is being changed elsewhere") != std::string::npos;
    };
    Json deleted;
    for (int i = 0; i < 300; ++i) {
      deleted = page.invoke("delete_profile", {{"index", uid}});
      if (!busy(deleted)) break;
      EXPECT_TRUE(fs::exists(file));
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(deleted.value("ok", false), true) << deleted.dump() << program.out();
    EXPECT_FALSE(fs::exists(file));
    auto after = page.invoke("get_profiles", Json::object());
    EXPECT_EQ(after["value"]["current"], nullptr) << after.dump();
    for (const auto& item : after["value"]["items"]) EXPECT_NE(item["uid"], uid);
    auto unknown = page.invoke("read_profile_file", {{"index", uid}});
    EXPECT_EQ(unknown.value("ok", true), false);
    EXPECT_EQ(unknown["value"]["code"], "PROFILE_READ_FAILED") << unknown.dump();
  }
  rt->shutdown();
}

// The WebDAV account saved through the headless bridge of a real program: the answer is null and
// the settings file holds the three values, none of them in plain text.
TEST(FeatureCommandsProgram, TheSavedWebDavAccountIsStoredEnciphered) {
  test_support::TempDir tmp("tvn-webdav-program");
  const fs::path data = tmp.path / "data";
  const fs::path home = program_home(tmp);

  test_support::Program program(data, {});
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto page_of = open_page(program, *rt);
    ASSERT_TRUE(page_of);
    Page& page = **page_of;
    const Json account{{"url", "https://dav.example.test/remote.php/dav"},
                       {"username", "alice.example"},
                       {"password", "correct-horse-battery"}};
    const Json saved = invoke_past_startup(page, "save_webdav_config", account);
    EXPECT_EQ(saved.value("ok", false), true) << saved.dump();
    EXPECT_TRUE(saved["value"].is_null()) << saved.dump();
  }
  const std::string file = read_text(home / "zelto.yaml");
  for (const char* key : {"webdav_url: ", "webdav_username: ", "webdav_password: "})
    EXPECT_NE(file.find(key), std::string::npos) << key << "\n" << file;
  for (const char* plain : {"correct-horse-battery", "alice.example", "dav.example.test"})
    EXPECT_EQ(file.find(plain), std::string::npos) << plain << "\n" << file;
  rt->shutdown();
}

// The local backup folder through the headless bridge of a real program: a backup made, listed,
// restored over the program's own restore services after the files changed, and deleted; the
// updater's cancel with nothing to cancel; and the page's quit, which ends the program.
TEST(LocalBackupCommandsProgram, ABackupMadeListedRestoredAndDeleted) {
  test_support::TempDir tmp("tvn-backup-program");
  const fs::path data = tmp.path / "data";
  const fs::path home = program_home(tmp);
  // The program's own core-execution lock, process list and service manager, so that its Sidecar
  // neither waits for nor stops another test's core.
  const PrivateCoreFolders folders(tmp.path);

  test_support::Program program(data, {});
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto page_of = open_page(program, *rt);
    ASSERT_TRUE(page_of);
    Page& page = **page_of;
    // The start-up writes the home's files first; the backup is of what it left.
    ASSERT_TRUE(test_support::home_logged(home, "[Setup] start-up sequence done", 60s)) << program.out();
    EXPECT_EQ(page.invoke("cancel_update_download", Json::object())["value"], nullptr);
    auto created = page.invoke("create_local_backup", Json::object());
    ASSERT_EQ(created.value("ok", false), true) << created.dump();
    auto listed = page.invoke("list_local_backup", Json::object());
    ASSERT_EQ(listed["value"].size(), 1u) << listed.dump();
    const std::string name = listed["value"][0]["filename"];
    EXPECT_TRUE(name.starts_with("windows-backup-")) << name;
    EXPECT_EQ(listed["value"][0]["path"], (home / "clash-zelto-tam-backup" / name).string());

    // A file the backup holds changes; the restore puts it back.
    std::string before;
    {
      std::ifstream in(home / "profiles.yaml");
      before.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(before.empty());
    std::ofstream(home / "profiles.yaml", std::ios::trunc) << "# changed after the backup\n" << before;
    auto restored = page.invoke("restore_local_backup", {{"filename", name}});
    EXPECT_EQ(restored.value("ok", false), true) << restored.dump() << program.out();
    std::string after;
    {
      std::ifstream in(home / "profiles.yaml");
      after.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(after, before);

    EXPECT_EQ(page.invoke("delete_local_backup", {{"filename", name}})["value"], nullptr);
    EXPECT_EQ(page.invoke("list_local_backup", Json::object())["value"], Json::array());
    auto refused = page.invoke("restore_local_backup", {{"filename", "../zelto.yaml"}});
    EXPECT_EQ(refused["value"], (Json{{"detail", "Invalid backup file name"}})) << refused.dump();

    // The page's quit: the core stops and the program ends with 0, the answer null if it is sent
    // before the bridge closes.
    const Json quit = page.invoke("exit_app", Json::object());
    EXPECT_TRUE(quit == Json("the bridge closed") || quit["value"].is_null()) << quit.dump();
    EXPECT_EQ(program.wait(20s), 0) << program.out();
  }
  rt->shutdown();
}

// The members of the object at `pointer` in a frame's text, in the order the text gives them.
std::vector<std::string> keys_in_text(const std::string& frame, const std::string& pointer) {
  const auto tree = nlohmann::ordered_json::parse(frame, nullptr, false);
  std::vector<std::string> out;
  if (tree.is_discarded() || !tree.contains(nlohmann::ordered_json::json_pointer(pointer))) return out;
  const auto& object = tree.at(nlohmann::ordered_json::json_pointer(pointer));
  if (!object.is_object()) return out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// The top-level keys of a YAML text written block style, in the text's order.
std::vector<std::string> yaml_top_keys(const std::string& text) {
  std::vector<std::string> out;
  const std::regex key(R"(^([A-Za-z0-9_-]+):)", std::regex::multiline);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), key); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

// The answers and the run-state event reach the page with their members in the records' own order,
// as the bridge's raw frames show; none is sorted on its way through the shell.
TEST(AuditAnswerOrder, TheBridgeFramesKeepTheRecordsKeyOrder) {
  test_support::TempDir tmp("tvn-answer-order");
  const fs::path data = tmp.path / "data";
  const fs::path home = program_home(tmp);
  const PrivateCoreFolders folders(tmp.path);

  test_support::Program program(data, {});
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto page_of = open_page(program, *rt);
    ASSERT_TRUE(page_of);
    Page& page = **page_of;
    ASSERT_TRUE(test_support::home_logged(home, "[Setup] start-up sequence done", 60s)) << program.out();

    const std::string info = page.invoke_text("get_system_info", Json::object());
    EXPECT_EQ(keys_in_text(info, "/value"),
              (std::vector<std::string>{"system_name", "system_version", "system_kernel_version", "system_arch",
                                        "app_version", "app_core_mode", "app_is_admin"}))
        << info;
    const std::vector<std::string> state_keys{"mode",       "service",       "serviceUnavailableReason",
                                              "pendingAction", "sidecarAllowed", "isAdmin",
                                              "opInFlight",    "serviceUsable",  "tunCapable",
                                              "serviceNeedsAttention"};
    const std::string state = page.invoke_text("get_runtime_state", Json::object());
    EXPECT_EQ(keys_in_text(state, "/value"), state_keys) << state;
    const std::string failure = page.invoke_text("get_sidecar_failure", Json::object());
    EXPECT_EQ(keys_in_text(failure, "/value"), (std::vector<std::string>{"revision", "detail"})) << failure;
    const std::string unlock = page.invoke_text("get_unlock_items", Json::object());
    EXPECT_EQ(keys_in_text(unlock, "/value/0"), (std::vector<std::string>{"name", "status", "region", "check_time"}))
        << unlock;
    ASSERT_EQ(page.invoke("create_local_backup", Json::object()).value("ok", false), true);
    const std::string backups = page.invoke_text("list_local_backup", Json::object());
    EXPECT_EQ(keys_in_text(backups, "/value/0"),
              (std::vector<std::string>{"filename", "path", "last_modified", "content_length"}))
        << backups;

    // The runtime configuration in the order it is stored, which its YAML text shows too.
    const std::string yaml = page.invoke("get_runtime_yaml", Json::object())["value"].get<std::string>();
    const std::vector<std::string> stored = yaml_top_keys(yaml);
    ASSERT_GT(stored.size(), 3u) << yaml;
    const std::string config = page.invoke_text("get_runtime_config", Json::object());
    EXPECT_EQ(keys_in_text(config, "/value"), stored) << config.substr(0, 400);
    auto sorted = stored;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NE(stored, sorted) << "a stored order that differs from the sorted one shows the difference";

    // The run-state event of a restart, read as the page receives it.
    ASSERT_EQ(page.invoke("plugin:event|listen", {{"event", "zelto://run-state-changed"}}).value("ok", false), true);
    ASSERT_TRUE(page.send("restart_core", Json::object()));
    std::string event;
    for (int frames = 0; frames < 50 && event.empty(); ++frames) {
      std::string f = page.next_frame_text();
      if (f.empty()) break;
      if (f.find(R"("event":"zelto://run-state-changed")") != std::string::npos) event = f;
    }
    ASSERT_FALSE(event.empty()) << program.out();
    EXPECT_EQ(keys_in_text(event, "/payload"), state_keys) << event;

    // The quit ends the core with the program, so the next program finds the mixed port free.
    const Json quit = page.invoke("exit_app", Json::object());
    EXPECT_TRUE(quit == Json("the bridge closed") || quit["value"].is_null()) << quit.dump();
    EXPECT_EQ(program.wait(20s), 0) << program.out();
  }
  rt->shutdown();
}

// The page reads the desktop's proxy setting, here written by another program of the user's (the
// `gsettings` tool on the keyfile backend of the program's configuration folder).
TEST(SystemProxyProgramProcess, ThePageReadsTheProxySetting) {
  test_support::TempDir tmp("tvn-sysproxy-program");
  const fs::path data = tmp.path / "data", config = tmp.path / "config";
  fs::create_directories(data / "net.tolvane.vpn.desktop");
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("TOLVANE_RUNTIME_DIR", (tmp.path / "rt").c_str(), 1);
  const std::string env = test_support::keyfile_env(config);
  ASSERT_EQ(test_support::gsettings_set(env, "org.gnome.system.proxy.http", "host", "127.0.0.1"), 0);
  ASSERT_EQ(test_support::gsettings_set(env, "org.gnome.system.proxy.http", "port", "7977"), 0);
  ASSERT_EQ(test_support::gsettings_set(env, "org.gnome.system.proxy", "ignore-hosts", "['localhost', '127.0.0.0/8']"), 0);
  ASSERT_EQ(test_support::gsettings_set(env, "org.gnome.system.proxy", "mode", "manual"), 0);

  test_support::Program program(data, {});
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto page_of = open_page(program, *rt);
    ASSERT_TRUE(page_of);
    Page& page = **page_of;
    auto fixed = page.invoke("get_sys_proxy", Json::object());
    EXPECT_EQ(fixed["value"], (Json{{"enable", true}, {"server", "127.0.0.1:7977"}, {"bypass", "localhost;127.0.0.0/8"}}))
        << fixed.dump();
    auto pac = page.invoke("get_auto_proxy", Json::object());
    EXPECT_EQ(pac["value"], (Json{{"enable", false}, {"url", ""}})) << pac.dump();
  }
  rt->shutdown();
}

// The core-execution lock, the temporary, process list and service manager folders of the test's
// own, and the configuration folder (with the desktop's settings) below the data folder, for a program that runs its own
// Sidecar; the process's environment as it was once it goes.
class PrivateSidecar {
 public:
  explicit PrivateSidecar(const test_support::TempDir& tmp) {
    for (const char* name : kFolders) {
      const fs::path dir = tmp.path / name;
      fs::create_directories(dir);
      ::setenv(name, dir.c_str(), 1);
    }
    ::setenv("XDG_CONFIG_HOME", (tmp.path / "data" / "config").c_str(), 1);
  }
  ~PrivateSidecar() {
    for (const char* name : kFolders) ::unsetenv(name);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  PrivateSidecar(const PrivateSidecar&) = delete;
  PrivateSidecar& operator=(const PrivateSidecar&) = delete;

 private:
  static constexpr const char* kFolders[] = {"TOLVANE_LOCK_DIR", "TOLVANE_TEMP_DIR", "TOLVANE_PROC_DIR",
                                             "TOLVANE_SERVICE_MANAGER_DIR"};
};

// A headless program whose settings ask for the system proxy points the system at its mixed port
// once its Sidecar core is ready: the desktop's settings say so as any other program of the user's
// reads them (`gsettings` on the program's keyfile backend), a download that follows the system proxy goes through the core's mixed port, and
// the quit turns the proxy off again. The core-execution lock, the process list and the service
// manager are the test's own.
TEST(SystemProxyProgramProcess, AReadyCorePointsTheSystemAtItsMixedPortUntilTheQuit) {
  test_support::TempDir tmp("tvn-sysproxy-ready");
  const fs::path data = tmp.path / "data";
  const fs::path home = program_home(tmp);
  PrivateSidecar sidecar(tmp);
  const fs::path mixed_log = tmp.path / "mixed.jsonl";
  ::setenv("TOLVANE_CORE_MIXED_LOG", mixed_log.c_str(), 1);
  test_support::HeldPort free_port;
  free_port.release();
  std::ofstream(home / "config.yaml") << "mixed-port: " << free_port.text() << "\n";
  std::ofstream(home / "zelto.yaml") << "enable_system_proxy: true\n";
  const std::string env = test_support::keyfile_env(data / "config");
  auto mode = [&] { return test_support::gsettings_get(env, "org.gnome.system.proxy", "mode"); };

  test_support::Program program(data, {});
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    bool on = false;
    for (int i = 0; i < 600 && !on; ++i) {
      on = mode() == "'manual'";
      if (!on) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(on) << test_support::home_logs(home);
    EXPECT_EQ(test_support::gsettings_get(env, "org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    EXPECT_EQ(test_support::gsettings_get(env, "org.gnome.system.proxy.http", "port"), free_port.text());
    EXPECT_EQ(test_support::gsettings_get(env, "org.gnome.system.proxy", "autoconfig-url"), "''");

    testing_support::ServerProcess server({"--root", std::string(TOLVANE_SOURCE_DIR) + "/src/config/tests/fixtures/import"});
    auto page_of = open_page(program, *rt);
    ASSERT_TRUE(page_of);
    Page& page = **page_of;
    const std::string sub = server.url("/files/sub.yaml");
    auto imported = page.invoke("import_profile", {{"url", sub}, {"option", {{"with_proxy", true}}}});
    EXPECT_EQ(imported.value("ok", false), true) << imported.dump();
    std::ifstream heads(mixed_log);
    const std::string seen((std::istreambuf_iterator<char>(heads)), {});
    EXPECT_NE(seen.find("GET " + sub), std::string::npos) << "the download went through the core: " << seen;
  }
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  ASSERT_TRUE(program.wait(60s)) << test_support::home_logs(home);
  EXPECT_EQ(mode(), "'none'") << "the quit's core stop clears it";
  rt->shutdown();
  ::unsetenv("TOLVANE_CORE_MIXED_LOG");
}

// The page's copy of the proxy environment reaches the shell's clipboard with the port the running
// core serves; the page's restart starts the program again in place: the same process, a new run
// that finds no lock of the old one and serves a new page, with the core running again.
TEST(ProxyModesProgramProcess, ThePageCopiesTheEnvironmentAndRestartsTheProgramInPlace) {
  test_support::TempDir tmp("tvn-modes-program");
  const fs::path data = tmp.path / "data";
  const fs::path home = program_home(tmp);
  PrivateSidecar sidecar(tmp);
  test_support::HeldPort free_port;
  free_port.release();
  std::ofstream(home / "config.yaml") << "mixed-port: " << free_port.text() << "\n";

  test_support::Program program(data, {});
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  auto addresses = [&] {
    const std::string out = program.out();
    int n = 0;
    for (auto at = out.find("token="); at != std::string::npos; at = out.find("token=", at + 1)) ++n;
    return n;
  };
  {
    auto page_of = open_page(program, *rt);
    ASSERT_TRUE(page_of);
    Page& page = **page_of;
    bool core_up = false;
    for (int i = 0; i < 600 && !core_up; ++i) {
      core_up = page.invoke("plugin:mihomo|get_version", Json::object()).value("ok", false);
      if (!core_up) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(core_up) << test_support::home_logs(home);
    EXPECT_EQ(page.invoke("copy_clash_env", Json::object())["value"], nullptr);
    const std::string http = "http://127.0.0.1:" + free_port.text();
    EXPECT_EQ(page.invoke("plugin:clipboard-manager|read_text", Json::object())["value"],
              "$env:HTTP_PROXY=\"" + http + "\"; $env:HTTPS_PROXY=\"" + http + "\"");

    ASSERT_EQ(addresses(), 1);
    EXPECT_EQ(page.invoke("restart_app", Json::object()), "the bridge closed") << "the old run never answers";
  }
  bool again = false;
  for (int i = 0; i < 1200 && !again && program.running(); ++i) {
    again = addresses() == 2;
    if (!again) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(again) << program.err() << test_support::home_logs(home);
  EXPECT_TRUE(program.running()) << "the same process goes on";
  const std::string logs = test_support::home_logs(home);
  EXPECT_NE(logs.find("启动重启应用流程"), std::string::npos);
  EXPECT_NE(logs.find("资源清理完成，退出代码: 0"), std::string::npos);
  auto page_of = open_page(program, *rt);
  ASSERT_TRUE(page_of) << "the new run serves its page";
  EXPECT_EQ((**page_of).invoke("get_clash_mode", Json::object())["value"], "rule");
  bool core_again = false;
  for (int i = 0; i < 600 && !core_again; ++i) {
    core_again = (**page_of).invoke("plugin:mihomo|get_version", Json::object()).value("ok", false);
    if (!core_again) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(core_again) << "the new run starts its core" << test_support::home_logs(home);
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  EXPECT_TRUE(program.wait(60s)) << test_support::home_logs(home);
  rt->shutdown();
}

// The page's update check reaches the shell's updater facility, built from the manifest's entry: as
// built, its endpoint on this machine answers nothing, and the page gets the facility's transport
// error; started against a loopback endpoint of the test, an offered release comes as a record whose
// resource the page then releases.
TEST(UpdaterProgram, ThePageChecksThroughTheShellsUpdater) {
  test_support::TempDir tmp("tvn-updater-program");
  const fs::path data = tmp.path / "data";
  fs::create_directories(data / "net.tolvane.vpn.desktop");
  ::setenv("TOLVANE_RUNTIME_DIR", (tmp.path / "rt").c_str(), 1);
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    test_support::Program program(data, {});
    auto page_of = open_page(program, *rt);
    ASSERT_TRUE(page_of);
    auto checked = (**page_of).invoke("plugin:updater|check", Json::object());
    EXPECT_EQ(checked.value("ok", true), false) << checked.dump();
    ASSERT_TRUE(checked["value"].is_string()) << checked.dump();
    EXPECT_NE(checked["value"].get<std::string>().find("error sending request for url (https://127.0.0.1:8443/v2/update.php)"),
              std::string::npos) << checked.dump();
  }

  test_support::UpdateEndpoint endpoint;
  endpoint.answer(200, Json{{"version", "2.0.3"}, {"notes", "what changed"}, {"pub_date", "2025-03-04T05:06:07Z"},
                            {"platforms", {{"windows-x86_64", {{"url", endpoint.url("/pkg")}, {"signature", "s"}}}}}});
  ::setenv("TOLVANE_UPDATER_ENDPOINT", endpoint.endpoint().c_str(), 1);
  ::setenv("TOLVANE_UPDATER_CA_FILE", endpoint.ca_file().c_str(), 1);
  ::setenv("TOLVANE_HEADLESS_TEST_SWITCH", "1", 1);
  {
    test_support::Program program(data, {});
    auto page_of = open_page(program, *rt);
    ASSERT_TRUE(page_of);
    Page& page = **page_of;
    auto found = page.invoke("plugin:updater|check", Json::object());
    ASSERT_EQ(found.value("ok", false), true) << found.dump();
    const Json& record = found["value"];
    EXPECT_EQ(record["version"], "2.0.3");
    EXPECT_EQ(record["currentVersion"], "2.0.2");
    EXPECT_EQ(record["notes"], "what changed");
    EXPECT_EQ(record["date"], "2025-03-04T05:06:07Z");
    EXPECT_EQ(record["rawJson"]["notes"], "what changed");
    ASSERT_TRUE(record["rid"].is_number_unsigned()) << record.dump();
    EXPECT_EQ(page.invoke("plugin:resources|close", {{"rid", record["rid"]}})["ok"], true);
    auto again = page.invoke("plugin:resources|close", {{"rid", record["rid"]}});
    EXPECT_EQ(again["ok"], false) << "the release is gone once closed";

    endpoint.answer(204);
    EXPECT_EQ(page.invoke("plugin:updater|check", Json::object())["value"], nullptr);
  }
  ::unsetenv("TOLVANE_UPDATER_ENDPOINT");
  ::unsetenv("TOLVANE_UPDATER_CA_FILE");
  ::unsetenv("TOLVANE_HEADLESS_TEST_SWITCH");
  rt->shutdown();
}

// The updater's test setting is a test knob: without the headless test switch a program whose
// environment names another endpoint, key and trust store still asks the manifest's endpoint.
TEST(AuditUpdaterTestSetting, WithoutTheTestSwitchTheEnvironmentChangesNothing) {
  // The page's check goes to the manifest's endpoint, the test's own sees nothing.
  test_support::TempDir tmp("tvn-updater-gate");
  const fs::path data = tmp.path / "data";
  fs::create_directories(data / "net.tolvane.vpn.desktop");
  ::setenv("TOLVANE_RUNTIME_DIR", (tmp.path / "rt").c_str(), 1);
  test_support::UpdateEndpoint endpoint;
  endpoint.answer(200, Json{{"version", "9.9.9"}, {"platforms", Json::object()}});
  ::setenv("TOLVANE_UPDATER_ENDPOINT", endpoint.endpoint().c_str(), 1);
  ::setenv("TOLVANE_UPDATER_CA_FILE", endpoint.ca_file().c_str(), 1);
  ::setenv("TOLVANE_UPDATER_PUBKEY", "c29tZW9uZSBlbHNlJ3Mga2V5", 1);
  ::unsetenv("TOLVANE_HEADLESS_TEST_SWITCH");
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    test_support::Program program(data, {});
    auto page_of = open_page(program, *rt);
    ASSERT_TRUE(page_of);
    auto checked = (**page_of).invoke("plugin:updater|check", Json::object());
    EXPECT_EQ(checked.value("ok", true), false) << checked.dump();
    EXPECT_NE(checked.dump().find("https://127.0.0.1:8443/v2/update.php"), std::string::npos) << checked.dump();
  }
  EXPECT_TRUE(endpoint.requests().empty()) << endpoint.requests().dump();
  ::unsetenv("TOLVANE_UPDATER_ENDPOINT");
  ::unsetenv("TOLVANE_UPDATER_CA_FILE");
  ::unsetenv("TOLVANE_UPDATER_PUBKEY");
  rt->shutdown();
}

}  // namespace
}  // namespace tolvane::main
