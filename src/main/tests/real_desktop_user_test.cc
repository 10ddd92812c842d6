// The program as an ordinary user of a desktop runs it: started through scripts/as-test-user.sh as
// the machine's unprivileged test user, in a new home of that user's with the default runtime
// folder below its XDG_RUNTIME_DIR. Root, who runs the other tests, passes every permission check;
// here the private folders, the Sidecar's socket and the files the program writes meet the kernel's
// checks as they do on a user's computer. The core-execution lock, the temporary folder and the
// process list are the test's own (given to the user), as is the empty service manager, which is
// root's: the service is not installed.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/test-support/process-gone.h"
#include "libs/test-support/temp-dir.h"
#include "libs/test-support/test-user.h"
#include "src/main/tests/program-page.h"
#include "src/main/tests/program-process.h"
#include "src/main/tests/test-user-folders.h"
#include "src/utils/network/tests/loopback-server.h"

namespace tolvane::main {
namespace {

namespace fs = std::filesystem;
namespace ts = test_support;
using namespace std::chrono_literals;
using Json = nlohmann::json;

class RealDesktopUser : public ::testing::Test {
 protected:
  [[nodiscard]] std::unique_ptr<ts::Program> start() const {
    return std::make_unique<ts::Program>(base, std::vector<std::string>{}, ts::Stdout::Read, false, ts::as_test_user(base));
  }

  // The page's reading of the core manager once its core runs in `mode`, for a minute at most.
  static Json runtime_state_once(ts::Page& page, const std::string& mode) {
    Json state;
    for (int i = 0; i < 600; ++i) {
      state = page.invoke("get_runtime_state", Json::object())["value"];
      if (state.is_object() && state.value("mode", "") == mode) break;
      std::this_thread::sleep_for(100ms);
    }
    return state;
  }

  // The names of the proxies the running core serves.
  static std::string proxy_names(ts::Page& page) {
    const Json answer = page.invoke("plugin:mihomo|get_proxies", Json::object());
    std::string names;
    if (answer["value"].is_object() && answer["value"]["proxies"].is_object())
      for (const auto& [name, _] : answer["value"]["proxies"].items()) names += name + " ";
    return names.empty() ? answer.dump() : names;
  }

  static std::optional<uid_t> process_uid(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
    return std::nullopt;
  }

  std::optional<ts::TestUser> user = ts::test_user();
  ts::TempDir tmp{"tvn-real-user"};
  ts::TestUserFolders folders{tmp.path};
  fs::path base = tmp.path / "user";
  fs::path home = base / "home" / ".local" / "share" / "net.tolvane.vpn.desktop";
  fs::path runtime_dir = base / "run" / "tolvanevpn";
};

// A first start in a new home: the Sidecar core runs as the user behind a socket only the user
// reaches, the proxies command answers, the home is the user's, and the quit ends both processes.
TEST_F(RealDesktopUser, SidecarAFirstStartRunsTheCoreInTheUsersPrivateFolders) {
  ASSERT_TRUE(user) << "no test user: scripts/install-deps.sh makes it";
  auto program = start();
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto page_of = ts::open_page(*program, *rt);
    ASSERT_TRUE(page_of);
    ts::Page& page = **page_of;
    const Json state = runtime_state_once(page, "Sidecar");
    ASSERT_EQ(state.value("mode", ""), "Sidecar") << state.dump() << ts::home_logs(home);
    EXPECT_EQ(state["isAdmin"], false);
    EXPECT_EQ(state["tunCapable"], false) << "without the service an ordinary user has no TUN";
    EXPECT_NE(proxy_names(page).find("DIRECT"), std::string::npos) << proxy_names(page);

    EXPECT_EQ(process_uid(program->pid()), user->uid);
    auto core = ts::child_named(program->pid(), "zelto-mihomo", "-ext-ctl-pipe", 30s);
    ASSERT_TRUE(core);
    EXPECT_EQ(process_uid(*core), user->uid);

    struct stat st {};
    ASSERT_EQ(::stat(runtime_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::size_t sockets = 0;
    for (const auto& e : fs::directory_iterator(runtime_dir)) {
      if (!e.is_socket()) continue;
      ++sockets;
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, user->uid) << e.path();
      EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    }
    EXPECT_EQ(sockets, 1u);
    for (const auto& e : fs::recursive_directory_iterator(home)) {
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, user->uid) << e.path();
      EXPECT_EQ(st.st_mode & 002, 0u) << e.path() << " is writable by everyone";
    }

    const Json quit = page.invoke("exit_app", Json::object());
    EXPECT_TRUE(quit == Json("the bridge closed") || quit["value"].is_null()) << quit.dump();
    EXPECT_EQ(program->wait(30s), 0) << program->out();
    EXPECT_TRUE(ts::process_gone_within(*core, 10s));
  }
  rt->shutdown();
}

// What a user does first, as the user: two subscriptions imported, a switch between them and a
// reload reach the running core, the system proxy goes on and off, a local backup is made and
// restored, and the page's quit ends the program.
TEST_F(RealDesktopUser, SidecarAnImportASwitchTheSystemProxyAndABackup) {
  ASSERT_TRUE(user) << "no test user: scripts/install-deps.sh makes it";
  const fs::path served = tmp.path / "served";
  fs::create_directories(served);
  for (const char* node : {"alpha", "beta"})
    std::ofstream(served / (std::string(node) + ".yaml"))
        << "proxies:\n  - {name: " << node << ", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: x}\n"
        << "proxy-groups:\n  - {name: Proxy, type: select, proxies: [" << node << ", DIRECT]}\nrules:\n  - MATCH,Proxy\n";
  testing_support::ServerProcess server({"--root", served.string()});

  auto program = start();
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto page_of = ts::open_page(*program, *rt);
    ASSERT_TRUE(page_of);
    ts::Page& page = **page_of;
    ASSERT_EQ(runtime_state_once(page, "Sidecar").value("mode", ""), "Sidecar") << ts::home_logs(home);
    ASSERT_TRUE(ts::home_logged(home, "[Setup] start-up sequence done", 60s)) << ts::home_logs(home);

    std::map<std::string, std::string> uids;
    for (const char* node : {"alpha", "beta"}) {
      const Json imported = ts::invoke_past_startup(page, "import_profile", {{"url", server.url(std::string("/files/") + node + ".yaml")}});
      ASSERT_EQ(imported.value("ok", false), true) << imported.dump();
    }
    const Json listed = page.invoke("get_profiles", Json::object());
    for (const auto& item : listed["value"]["items"])
      if (item.value("type", "") == "remote") uids[item["url"].get<std::string>().find("alpha") != std::string::npos ? "alpha" : "beta"] = item["uid"];
    ASSERT_EQ(uids.size(), 2u) << listed.dump();
    for (const char* node : {"alpha", "beta", "alpha"}) {
      SCOPED_TRACE(node);
      const Json switched = page.invoke("patch_profiles_config", {{"profiles", {{"current", uids[node]}}}});
      ASSERT_EQ(switched.value("ok", false), true) << switched.dump();
      const std::string names = proxy_names(page);
      EXPECT_NE(names.find(node), std::string::npos) << names;
      EXPECT_EQ(names.find(std::string(node) == "alpha" ? "beta" : "alpha"), std::string::npos) << names;
    }
    const Json reloaded = page.invoke("enhance_profiles", Json::object());
    EXPECT_EQ(reloaded.value("ok", false), true) << reloaded.dump();
    EXPECT_NE(proxy_names(page).find("alpha"), std::string::npos);

    // The system proxy as the page reads it back, and as another program of the user's reads the
    // desktop's settings.
    const auto desktop_mode = [&] {
      return ts::run_to_end(ts::as_test_user(base, "/usr/bin/gsettings", {"get", "org.gnome.system.proxy", "mode"})).out;
    };
    for (bool on : {true, false}) {
      SCOPED_TRACE(on);
      const Json patched = page.invoke("patch_zelto_config", {{"payload", {{"enable_system_proxy", on}}}});
      ASSERT_EQ(patched.value("ok", false), true) << patched.dump();
      const Json proxy = page.invoke("get_sys_proxy", Json::object());
      EXPECT_EQ(proxy["value"].value("enable", !on), on) << proxy.dump();
      if (on) { EXPECT_TRUE(proxy["value"].value("server", "").starts_with("127.0.0.1:")) << proxy.dump(); }
      EXPECT_EQ(desktop_mode(), on ? "'manual'\n" : "'none'\n");
    }

    const Json backed_up = page.invoke("create_local_backup", Json::object());
    ASSERT_EQ(backed_up.value("ok", false), true) << backed_up.dump();
    const Json backups = page.invoke("list_local_backup", Json::object());
    ASSERT_EQ(backups["value"].size(), 1u) << backups.dump();
    const std::string before = ts::read_file(home / "profiles.yaml");
    ASSERT_FALSE(before.empty());
    std::ofstream(home / "profiles.yaml", std::ios::trunc) << "# changed after the backup\n" << before;
    const Json restored = page.invoke("restore_local_backup", {{"filename", backups["value"][0]["filename"]}});
    EXPECT_EQ(restored.value("ok", false), true) << restored.dump() << ts::home_logs(home);
    EXPECT_EQ(ts::read_file(home / "profiles.yaml"), before);
    struct stat st {};
    ASSERT_EQ(::stat((home / "profiles.yaml").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->uid);

    const Json quit = page.invoke("exit_app", Json::object());
    EXPECT_TRUE(quit == Json("the bridge closed") || quit["value"].is_null()) << quit.dump();
    EXPECT_EQ(program->wait(30s), 0) << program->out();
  }
  rt->shutdown();
}

// The desktop's own settings as the user's other programs find them: the program is the user's
// handler of its two link schemes (its entry and icon in the user's data folder, the default in the
// user's mimeapps.list, as xdg-mime and GIO read them), also before another client the user had, and
// start with the system on writes one valid autostart entry of the user's that starts the program;
// off removes it.
TEST_F(RealDesktopUser, SidecarTheLinksAndTheLoginStartAreTheUsersDesktops) {
  ASSERT_TRUE(user) << "no test user: scripts/install-deps.sh makes it";
  const fs::path config = base / "home" / ".config", data = base / "home" / ".local" / "share";
  const fs::path entry = data / "applications" / "tolvanevpn.desktop";
  const fs::path autostart = config / "autostart" / "tolvane-task-clash-zelto.desktop";
  const auto as_user = [&](const fs::path& program, const std::vector<std::string>& args) {
    return ts::run_to_end(ts::as_test_user(base, program, args));
  };
  const auto owner = [](const fs::path& p) -> std::optional<uid_t> {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
  };

  // Another client the user had before handles "clash" links, beside the user's other defaults.
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  std::ofstream(data / "applications" / "other-client.desktop")
      << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\nMimeType=x-scheme-handler/clash;\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/clash=other-client.desktop\n"
                                          << "text/html=firefox.desktop\n";

  auto program = start();
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto page_of = ts::open_page(*program, *rt);
    ASSERT_TRUE(page_of);
    ts::Page& page = **page_of;
    ASSERT_TRUE(ts::home_logged(home, "[Setup] start-up sequence done", 60s)) << ts::home_logs(home);

    EXPECT_EQ(owner(entry), user->uid) << entry;
    EXPECT_NE(ts::read_file(entry).find("MimeType=x-scheme-handler/clash;x-scheme-handler/clash-zelto;\n"), std::string::npos)
        << ts::read_file(entry);
    const std::string binary = (fs::path(TOLVANE_BINARY_DIR) / "bin" / "tolvanevpn").string();
    EXPECT_NE(ts::read_file(entry).find("Exec=" + binary + " %u\n"), std::string::npos) << ts::read_file(entry);
    EXPECT_EQ(owner(config / "mimeapps.list"), user->uid);
    EXPECT_NE(ts::read_file(config / "mimeapps.list").find("text/html=firefox.desktop\n"), std::string::npos)
        << ts::read_file(config / "mimeapps.list");
    for (const char* scheme : {"x-scheme-handler/clash", "x-scheme-handler/clash-zelto"}) {
      const auto handler = as_user("/usr/bin/xdg-mime", {"query", "default", scheme});
      EXPECT_EQ(handler.out, "tolvanevpn.desktop\n") << scheme << ": " << handler.out;
      // GIO, as the desktop's programs ask it, has the entry registered too.
      const auto gio = as_user("/usr/bin/gio", {"mime", scheme});
      EXPECT_NE(gio.out.find("Registered applications:\n\ttolvanevpn.desktop"), std::string::npos) << gio.out;
    }
    // The client the user had stays the next choice.
    EXPECT_NE(ts::read_file(config / "mimeapps.list").find("x-scheme-handler/clash=tolvanevpn.desktop;other-client.desktop\n"),
              std::string::npos)
        << ts::read_file(config / "mimeapps.list");
    // The entry names the program's icon, which is the user's, in the user's theme.
    EXPECT_NE(ts::read_file(entry).find("\nIcon=tolvanevpn\n"), std::string::npos) << ts::read_file(entry);
    EXPECT_EQ(owner(data / "icons" / "hicolor" / "32x32" / "apps" / "tolvanevpn.png"), user->uid);
    EXPECT_EQ(owner(data / "icons" / "hicolor" / "scalable" / "apps" / "tolvanevpn.svg"), user->uid);

    const Json on = page.invoke("patch_zelto_config", {{"payload", {{"enable_auto_launch", true}}}});
    ASSERT_EQ(on.value("ok", false), true) << on.dump() << ts::home_logs(home);
    ASSERT_TRUE(fs::is_regular_file(autostart)) << ts::home_logs(home);
    EXPECT_EQ(owner(autostart), user->uid);
    const std::string text = ts::read_file(autostart);
    EXPECT_NE(text.find("Exec=" + binary), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=tolvanevpn\n"), std::string::npos) << text;
    const auto valid = as_user("/usr/bin/desktop-file-validate", {autostart.string()});
    EXPECT_EQ(valid.code, 0) << valid.out;
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(autostart.parent_path())) entries += e.path().extension() == ".desktop";
    EXPECT_EQ(entries, 1u);

    const Json off = page.invoke("patch_zelto_config", {{"payload", {{"enable_auto_launch", false}}}});
    ASSERT_EQ(off.value("ok", false), true) << off.dump();
    EXPECT_FALSE(fs::exists(autostart));

    const Json quit = page.invoke("exit_app", Json::object());
    EXPECT_TRUE(quit == Json("the bridge closed") || quit["value"].is_null()) << quit.dump();
    EXPECT_EQ(program->wait(30s), 0) << program->out();
  }
  rt->shutdown();
}

// The settings survive their key as an ordinary user meets it: an account and settings saved
// through the page, then the key deleted, and later cut short. Each next start keeps every other
// setting, the page's notice comes once, the log holds the warning the settings' load wrote
// before the log existed, and the file as it was is kept aside; the account entered again is
// saved under a private key that the next start reads.
class KeptRealDesktopUser : public RealDesktopUser {
 protected:
  fs::path key() const { return home / ".encryption_key"; }
  std::size_t times_logged(const std::string& text) const {
    const std::string logs = ts::home_logs(home);
    std::size_t n = 0;
    for (auto at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++n;
    return n;
  }
  // Starts the program, runs `step` on its page once the start-up is done, then quits it.
  void with_page(const std::function<void(ts::Page&)>& step) const {
    const std::string done = "[Setup] start-up sequence done";
    const std::size_t starts_before = times_logged(done);
    auto program = start();
    auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
    {
      auto page_of = ts::open_page(*program, *rt);
      ASSERT_TRUE(page_of);
      ts::Page& page = **page_of;
      // This start's line, not an earlier start's (real time: the program is another process).
      for (int i = 0; i < 600 && times_logged(done) == starts_before; ++i) std::this_thread::sleep_for(100ms);
      ASSERT_GT(times_logged(done), starts_before) << ts::home_logs(home);
      step(page);
      Json quit = page.invoke("exit_app", Json::object());
      EXPECT_TRUE(quit == Json("the bridge closed") || quit["value"].is_null()) << quit.dump();
      EXPECT_EQ(program->wait(30s), 0) << program->out();
    }
    rt->shutdown();
  }
  static void save_account(ts::Page& page) {
    const Json saved = ts::invoke_past_startup(
        page, "save_webdav_config", {{"url", "https://dav.example.test/b"}, {"username", "ana"}, {"password", "s3cret"}});
    ASSERT_EQ(saved.value("ok", false), true) << saved.dump();
  }
  // The user's settings (which `expect_kept_without_account` looks for) and account.
  static void choose_settings_and_account(ts::Page& page) {
    const Json patched = ts::invoke_past_startup(
        page, "patch_zelto_config",
        {{"payload", {{"language", "de"}, {"theme_mode", "dark"}, {"auto_backup_interval_hours", 6}}}});
    ASSERT_EQ(patched.value("ok", false), true) << patched.dump();
    save_account(page);
  }
  // The settings the user chose survive; the account is gone and the notice comes once.
  void expect_kept_without_account(ts::Page& page) const {
    Json settings = page.invoke("get_zelto_config", Json::object())["value"];
    EXPECT_EQ(settings.value("language", ""), "de") << settings.dump();
    EXPECT_EQ(settings.value("theme_mode", ""), "dark") << settings.dump();
    EXPECT_EQ(settings.value("auto_backup_interval_hours", 0), 6) << settings.dump();
    for (const char* field : {"webdav_url", "webdav_username", "webdav_password"})
      EXPECT_TRUE(settings[field].is_null()) << field << ": " << settings.dump();
    EXPECT_EQ(page.invoke("take_webdav_account_notice", Json::object())["value"], true);
    EXPECT_EQ(page.invoke("take_webdav_account_notice", Json::object())["value"], false);
  }
  void expect_private_to_the_user(const fs::path& p) const {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, user->uid) << p;
    EXPECT_EQ(st.st_mode & 077, 0u) << p << " is open to others";
  }
};

TEST_F(KeptRealDesktopUser, TheSettingsSurviveADeletedAndATruncatedKey) {
  ASSERT_TRUE(user) << "no test user: scripts/install-deps.sh makes it";
  const std::string warning = "[Config] the WebDAV fields webdav_url, webdav_username, webdav_password of " +
                              (home / "zelto.yaml").string() + " could not be deciphered";
  with_page([&](ts::Page& page) {
    choose_settings_and_account(page);
    EXPECT_EQ(page.invoke("take_webdav_account_notice", Json::object())["value"], false);
  });
  ASSERT_EQ(ts::read_file(key()).size(), 32u);
  EXPECT_EQ(times_logged(warning), 0u);

  fs::remove(key());
  with_page([&](ts::Page& page) {
    expect_kept_without_account(page);
    EXPECT_EQ(times_logged(warning), 1u) << ts::home_logs(home);
    save_account(page);  // entered again, under the new key
  });
  std::size_t copies = 0;
  for (const auto& e : fs::directory_iterator(home)) copies += e.path().filename().string().starts_with("zelto.yaml.bad-");
  EXPECT_EQ(copies, 1u);
  expect_private_to_the_user(key());

  std::ofstream(key(), std::ios::binary | std::ios::trunc) << std::string(16, 'k');
  with_page([&](ts::Page& page) {
    expect_kept_without_account(page);
    EXPECT_EQ(times_logged(warning), 2u) << ts::home_logs(home);
    save_account(page);
  });
  // The account's save put a new key in place of the short one, which is kept aside.
  EXPECT_EQ(ts::read_file(key()).size(), 32u);
  expect_private_to_the_user(key());
  std::optional<fs::path> short_key;
  for (const auto& e : fs::directory_iterator(home))
    if (e.path().filename().string().starts_with(".encryption_key.bad-")) short_key = e.path();
  ASSERT_TRUE(short_key);
  EXPECT_EQ(ts::read_file(*short_key), std::string(16, 'k'));
  expect_private_to_the_user(*short_key);

  with_page([&](ts::Page& page) {
    const Json settings = page.invoke("get_zelto_config", Json::object())["value"];
    EXPECT_EQ(settings.value("language", ""), "de") << settings.dump();
    EXPECT_EQ(settings.value("webdav_username", ""), "ana") << settings.dump();
    EXPECT_EQ(page.invoke("take_webdav_account_notice", Json::object())["value"], false);
  });
  EXPECT_EQ(times_logged(warning), 2u);
}

// A key file that is a symbolic link, dangling or naming a key elsewhere, is not believed: the
// account it would decipher is treated as lost, and the next save of the account keeps the link
// aside and makes a private key, so that save and every later one work.
using WholeKeyFile = KeptRealDesktopUser;

TEST_F(WholeKeyFile, ALinkInTheKeysPlaceIsKeptAsideAndEverySaveAfterWorks) {
  ASSERT_TRUE(user) << "no test user: scripts/install-deps.sh makes it";
  with_page([&](ts::Page& page) {
    choose_settings_and_account(page);
  });
  const std::string good_key = ts::read_file(key());
  ASSERT_EQ(good_key.size(), 32u);
  // The same key kept elsewhere: followed, it would decipher the account.
  const fs::path elsewhere = home.parent_path() / "elsewhere-key";
  std::ofstream(elsewhere, std::ios::binary | std::ios::trunc) << good_key;
  ASSERT_EQ(::chown(elsewhere.c_str(), user->uid, user->gid), 0);
  std::size_t round = 0;
  for (const fs::path& target : {home / "gone-key", elsewhere}) {
    SCOPED_TRACE(target.string());
    ++round;
    fs::remove(key());
    fs::create_symlink(target, key());
    with_page([&](ts::Page& page) {
      expect_kept_without_account(page);
      save_account(page);
      save_account(page);
    });
    struct stat st {};
    ASSERT_EQ(::lstat(key().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ts::read_file(key()).size(), 32u);
    expect_private_to_the_user(key());
    std::size_t kept_links = 0;
    for (const auto& e : fs::directory_iterator(home))
      kept_links += e.path().filename().string().starts_with(".encryption_key.bad-") && fs::is_symlink(e.path());
    EXPECT_EQ(kept_links, round);
    EXPECT_EQ(times_logged("was a symbolic link to " + target.string() + ", which is not used as a key"), 1u)
        << ts::home_logs(home);
    with_page([&](ts::Page& page) {
      const Json settings = page.invoke("get_zelto_config", Json::object())["value"];
      EXPECT_EQ(settings.value("webdav_username", ""), "ana") << settings.dump();
      EXPECT_EQ(page.invoke("take_webdav_account_notice", Json::object())["value"], false);
    });
  }
  EXPECT_EQ(ts::read_file(elsewhere), good_key);
}

}  // namespace
}  // namespace tolvane::main
