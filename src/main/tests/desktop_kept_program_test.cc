// A proxy the user set on the desktop stays the user's while the program runs as an ordinary user
// (scripts/as-test-user.sh) in a home of that user's, through its page's calls over the headless
// bridge: on GNOME (GSettings on the keyfile backend, read by the user's own `gsettings`) and on
// Plasma (kioslaverc, with GSettings beside it). A start and a quit with the program's proxy off
// leave the user's proxy; the program's on then off, and its quit, give it back exactly; a change
// the user makes while the program's proxy is on stays at the quit; a kill while it is on is put
// right by the next start. Without a session bus for dconf, turning the proxy on answers the
// desktop's cause and what to do. At the edges: Plasma's file kept as the user keeps it (a link to
// a dotfile, its own mode, read-only), a first start by a link, and a second start in a home that
// has the program's desktop files already.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/test-support/fixed-address-bus.h"
#include "libs/test-support/held-port.h"
#include "libs/test-support/process-gone.h"
#include "libs/test-support/temp-dir.h"
#include "libs/test-support/test-user.h"
#include "libs/test-support/untrusted-file.h"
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

struct KeptDesktop {
  const char* name;
  bool plasma;
};
void PrintTo(const KeptDesktop& d, std::ostream* os) { *os << d.name; }

// What the start-up's first apply of the system proxy logs, once the core is ready: the guard's
// settling after it, which says whether the proxy is off or on (with the guard off).
constexpr const char* kAppliedOff = "System proxy is disabled.";
constexpr const char* kAppliedOn = "System proxy guard is disabled.";

// The test user's folders and the program's, and the user's own tools, for one desktop.
class DesktopKeptUser : public ::testing::Test {
 protected:
  explicit DesktopKeptUser(bool plasma = false) : plasma_(plasma) {
    if (plasma_) ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    else ::unsetenv("XDG_CURRENT_DESKTOP");
    // A mixed port of the test's own: other programs on this machine may hold the default one.
    ts::HeldPort free;
    free.release();
    fs::create_directories(home);
    std::ofstream(home / "config.yaml") << "mixed-port: " << free.text() << "\n";
    std::ofstream(home / "zelto.yaml") << "zelto_mixed_port: " << free.text() << "\n";
  }
  ~DesktopKeptUser() override { ::unsetenv("XDG_CURRENT_DESKTOP"); }

  // The program as the test user; `launcher` goes between the user's switch and the program.
  [[nodiscard]] bool plasma() const { return plasma_; }

  [[nodiscard]] std::unique_ptr<ts::Program> start(std::vector<std::string> launcher = {},
                                                  std::vector<std::string> args = {}) const {
    auto line = ts::as_test_user(base);
    line.insert(line.end(), launcher.begin(), launcher.end());
    return std::make_unique<ts::Program>(base, std::move(args), ts::Stdout::Read, false, line);
  }

  // The user's own `gsettings`, on the user's backend (`user_env` changes it).
  [[nodiscard]] std::vector<std::string> gsettings_line(std::vector<std::string> args) const {
    if (user_env.empty()) return ts::as_test_user(base, "/usr/bin/gsettings", args);
    std::vector<std::string> line = user_env;
    line.push_back("/usr/bin/gsettings");
    line.insert(line.end(), args.begin(), args.end());
    return ts::as_test_user(base, "/usr/bin/env", line);
  }
  std::string gsettings(std::vector<std::string> args) const {
    std::string out = ts::run_to_end(gsettings_line(std::move(args))).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // A manual proxy of the user's own, with hosts that go direct.
  void set_users_own() const {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"org.gnome.system.proxy", "mode", "manual"},
             {"org.gnome.system.proxy", "ignore-hosts", "['intranet.example', 'localhost']"},
             {"org.gnome.system.proxy.http", "host", "corp.example"},
             {"org.gnome.system.proxy.http", "port", "3128"},
             {"org.gnome.system.proxy.https", "host", "corp.example"},
             {"org.gnome.system.proxy.https", "port", "3128"}}) {
      args.insert(args.begin(), "set");
      ASSERT_EQ(ts::run_to_end(gsettings_line(args)).code, 0) << args[2];
    }
    if (plasma_)
      std::ofstream(config / "kioslaverc") << "[Proxy Settings]\nNoProxyFor=intranet.example,localhost\nProxyType=1\n"
                                              "httpProxy=http://corp.example:3128\nhttpsProxy=http://corp.example:3128\n"
                                              "socksProxy=\n\n[Cookie Policy]\nCookieGlobalAdvice=Accept\n";
  }

  // The whole proxy setting as the user's other programs read it.
  std::string view() const {
    std::string out = gsettings({"list-recursively", "org.gnome.system.proxy"});
    if (plasma_) out += "\n--- kioslaverc\n" + ts::read_file(config / "kioslaverc");
    return out;
  }

  // Whether the desktop points at the program's mixed port on loopback.
  bool programs_proxy_on() const {
    const bool gnome = gsettings({"get", "org.gnome.system.proxy", "mode"}) == "'manual'" &&
                       gsettings({"get", "org.gnome.system.proxy.http", "host"}) == "'127.0.0.1'";
    if (!plasma_) return gnome;
    return gnome && ts::read_file(config / "kioslaverc").find("httpProxy=http://127.0.0.1 ") != std::string::npos;
  }

  // How often the home's logs say `text`, and the wait until they say it more often than `before`:
  // the logs of every run of the home are read, so a run's line is told by the count.
  std::size_t logged(const std::string& text) const {
    const std::string all = ts::home_logs(home);
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }
  // After a wait that failed, the next ones fail at once: their minutes would add up past the test's
  // own limit.
  void wait_logged(const std::string& text, std::size_t before) const {
    if (::testing::Test::HasFatalFailure()) FAIL() << "not waited for after an earlier failure: " << text;
    for (int i = 0; i < 600 && logged(text) <= before; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_GT(logged(text), before) << text << "\n" << ts::home_logs(home);
  }

  // A started program whose start-up has applied the system proxy (`applied`, one of the two lines
  // above) once its core was ready; the page that reaches it.
  struct Started {
    std::unique_ptr<ts::Program> program;
    std::unique_ptr<ts::Page> page;
  };
  Started start_past_first_apply(runtime::Runtime& rt, const char* applied, std::vector<std::string> launcher = {}) const {
    const std::size_t before = logged(applied);
    Started s{start(std::move(launcher)), nullptr};
    auto page_of = ts::open_page(*s.program, rt);
    EXPECT_TRUE(page_of);
    if (!page_of) return s;
    s.page = std::move(*page_of);
    wait_logged(applied, before);
    return s;
  }

  static void switch_proxy(ts::Page& page, bool on) {
    const Json patched = ts::invoke_past_startup(page, "patch_zelto_config", {{"payload", {{"enable_system_proxy", on}}}});
    ASSERT_TRUE(patched.is_object()) << patched.dump();
    ASSERT_EQ(patched.value("ok", false), true) << patched.dump();
  }

  // A run started past its first apply, its proxy turned on, then killed: its write and the kept
  // values stay behind.
  void killed_with_the_proxy_on(runtime::Runtime& rt, const char* applied) const {
    auto run = start_past_first_apply(rt, applied);
    ASSERT_TRUE(run.page);
    switch_proxy(*run.page, true);
    ASSERT_TRUE(programs_proxy_on()) << view();
    ASSERT_EQ(::kill(run.program->pid(), SIGKILL), 0);
    ASSERT_TRUE(run.program->wait(10s));
    EXPECT_TRUE(programs_proxy_on()) << "nothing undid the write";
    EXPECT_TRUE(fs::is_regular_file(kept));
  }

  static void quit(ts::Page& page, ts::Program& program) {
    const Json quit = page.invoke("exit_app", Json::object());
    EXPECT_TRUE(quit == Json("the bridge closed") || quit["value"].is_null()) << quit.dump();
    EXPECT_EQ(program.wait(30s), 0) << program.out();
  }

  // What goes before the user's tools and the program (`env` arguments): none keeps the keyfile.
  std::vector<std::string> user_env;
  std::optional<ts::TestUser> user = ts::test_user();
  ts::TempDir tmp{"tvn-kept-user"};
  ts::TestUserFolders folders{tmp.path};
  fs::path base = tmp.path / "user";
  fs::path config = base / "home" / ".config";
  fs::path home = base / "home" / ".local" / "share" / "net.tolvane.vpn.desktop";
  fs::path kept = home / "desktop-proxy-kept.json";

 private:
  bool plasma_;
};

class DesktopKeptProgram : public DesktopKeptUser, public ::testing::WithParamInterface<KeptDesktop> {
 protected:
  DesktopKeptProgram() : DesktopKeptUser(GetParam().plasma) {}
};

// A start and the core's apply with the program's proxy off leave the user's proxy; on, then off,
// gives it back exactly; on again and the quit give it back too; so do a start and a quit with the
// program's proxy off again.
TEST_P(DesktopKeptProgram, TheUsersProxyOutlivesAStartAQuitAndTheProgramsOnAndOff) {
  ASSERT_TRUE(user) << "no test user: scripts/install-deps.sh makes it";
  set_users_own();
  const std::string users = view();
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto run = start_past_first_apply(*rt, kAppliedOff);
    ASSERT_TRUE(run.page);
    ts::Page& page = *run.page;
    EXPECT_EQ(view(), users) << "a start with the program's proxy off";

    switch_proxy(page, true);
    EXPECT_TRUE(programs_proxy_on()) << view();
    const Json read = page.invoke("get_sys_proxy", Json::object());
    EXPECT_TRUE(read["value"].value("server", "").starts_with("127.0.0.1:")) << read.dump();
    struct stat st {};
    ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->uid);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    switch_proxy(page, false);
    EXPECT_EQ(view(), users) << "the program's on then off";
    EXPECT_FALSE(fs::exists(kept));
    // The page reads the user's proxy as it is, which is not the program's.
    const Json users_read = page.invoke("get_sys_proxy", Json::object());
    EXPECT_EQ(users_read["value"], (Json{{"enable", true}, {"server", "corp.example:3128"}, {"bypass", "intranet.example;localhost"}}))
        << users_read.dump();

    switch_proxy(page, true);
    EXPECT_TRUE(programs_proxy_on()) << view();
    switch_proxy(page, false);
    switch_proxy(page, true);
    quit(page, *run.program);
  }
  EXPECT_EQ(view(), users) << "the quit with the program's proxy on";
  EXPECT_FALSE(fs::exists(kept));

  std::string settings = ts::read_file(home / "zelto.yaml");
  settings.replace(settings.find("enable_system_proxy: true"), 25, "enable_system_proxy: false");
  std::ofstream(home / "zelto.yaml", std::ios::trunc) << settings;
  {
    auto run = start_past_first_apply(*rt, kAppliedOff);
    ASSERT_TRUE(run.page);
    quit(*run.page, *run.program);
  }
  EXPECT_EQ(view(), users) << "a start and a quit with the program's proxy off";
  rt->shutdown();
}

// A change the user makes while the program's proxy is on, with the guard off, is the user's:
// the quit leaves it.
TEST_P(DesktopKeptProgram, AChangeTheUserMadeWhileTheProgramsProxyIsOnStaysAtTheQuit) {
  ASSERT_TRUE(user) << "no test user: scripts/install-deps.sh makes it";
  set_users_own();
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto run = start_past_first_apply(*rt, kAppliedOff);
    ASSERT_TRUE(run.page);
    switch_proxy(*run.page, true);
    ASSERT_TRUE(programs_proxy_on()) << view();
    ASSERT_EQ(gsettings({"set", "org.gnome.system.proxy.http", "host", "other.example"}), "");
    if (plasma()) {
      std::string text = ts::read_file(config / "kioslaverc");
      const auto at = text.find("httpProxy=http://127.0.0.1 ");
      ASSERT_NE(at, std::string::npos) << text;
      text.replace(at, 27, "httpProxy=http://other.example ");
      std::ofstream(config / "kioslaverc", std::ios::trunc) << text;
    }
    const std::string changed = view();
    quit(*run.page, *run.program);
    EXPECT_EQ(view(), changed);
  }
  EXPECT_FALSE(fs::exists(kept)) << "the kept values are forgotten";
  rt->shutdown();
}

// Killed with its proxy on, the program leaves its write and the kept values behind; the next start
// finds its own write and gives the user's proxy back: at the quit after it turned the proxy on
// again as its settings ask, and at once when they have it off.
TEST_P(DesktopKeptProgram, AKillWithTheProxyOnIsPutRightByTheNextStart) {
  ASSERT_TRUE(user) << "no test user: scripts/install-deps.sh makes it";
  set_users_own();
  const std::string users = view();
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));

  killed_with_the_proxy_on(*rt, kAppliedOff);
  {
    auto run = start_past_first_apply(*rt, kAppliedOn);
    ASSERT_TRUE(run.page);
    EXPECT_TRUE(programs_proxy_on()) << "on again, as the settings ask";
    quit(*run.page, *run.program);
  }
  EXPECT_EQ(view(), users);
  EXPECT_FALSE(fs::exists(kept));

  killed_with_the_proxy_on(*rt, kAppliedOn);
  std::string settings = ts::read_file(home / "zelto.yaml");
  settings.replace(settings.find("enable_system_proxy: true"), 25, "enable_system_proxy: false");
  std::ofstream(home / "zelto.yaml", std::ios::trunc) << settings;
  {
    auto run = start_past_first_apply(*rt, kAppliedOff);
    ASSERT_TRUE(run.page);
    EXPECT_EQ(view(), users) << "the start gave the user's proxy back";
    EXPECT_FALSE(fs::exists(kept));
    quit(*run.page, *run.program);
  }
  rt->shutdown();
}

INSTANTIATE_TEST_SUITE_P(DesktopKept, DesktopKeptProgram,
                         ::testing::Values(KeptDesktop{"Gnome", false}, KeptDesktop{"Plasma", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// GIO's default backend is dconf, which writes through the session bus; run without one (the
// test user's switch drops the caller's), turning the proxy on answers the desktop's cause and what
// to do, in the command's error shape, as a failure that applied nothing: the page reads the proxy
// off and the setting is not stored.
class DesktopKeptNoBus : public DesktopKeptUser {};

TEST_F(DesktopKeptNoBus, TurningTheProxyOnSaysWhyAndWhatToDo) {
  ASSERT_TRUE(user) << "no test user: scripts/install-deps.sh makes it";
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto run = start_past_first_apply(*rt, kAppliedOff, {"/usr/bin/env", "-u", "GSETTINGS_BACKEND", "-u", "DBUS_SESSION_BUS_ADDRESS"});
    ASSERT_TRUE(run.page);
    ts::Page& page = *run.page;
    const Json on = ts::invoke_past_startup(page, "patch_zelto_config", {{"payload", {{"enable_system_proxy", true}}}});
    ASSERT_EQ(on.value("ok", true), false) << on.dump();
    const std::string detail = on["value"].value("detail", "");
    EXPECT_TRUE(detail.starts_with("failed to set proxy for this environment: GNOME's proxy settings did not take the change")) << detail;
    for (const char* says : {"dconf", "session bus", "desktop session", "GSETTINGS_BACKEND=keyfile"})
      EXPECT_NE(detail.find(says), std::string::npos) << says << " in " << detail;
    for (const char* never : {"partly", "Windows"}) EXPECT_EQ(detail.find(never), std::string::npos) << never << " in " << detail;
    EXPECT_EQ(on["value"].value("operation", ""), "systemProxyEnable") << on.dump();
    const Json read = page.invoke("get_sys_proxy", Json::object());
    EXPECT_EQ(read["value"].value("enable", true), false) << read.dump();
    EXPECT_EQ(ts::read_file(home / "zelto.yaml").find("enable_system_proxy: true"), std::string::npos);
    EXPECT_FALSE(fs::exists(kept));
    quit(page, *run.program);
  }
  rt->shutdown();
}

constexpr const char* kRegistered = "the desktop knows the program as the handler of its links";

struct KioslavercCase {
  const char* name;
  bool linked;
  unsigned mode;
  bool refused;
};
void PrintTo(const KioslavercCase& c, std::ostream* os) { *os << c.name; }

class DesktopEdgeKioslaverc : public DesktopKeptUser, public ::testing::WithParamInterface<KioslavercCase> {
 protected:
  DesktopEdgeKioslaverc() : DesktopKeptUser(true) {}
};

// Plasma's file as the user keeps it: a link to a dotfile stays a link and the file it names takes
// the writes; the user's mode stays; a read-only file is refused with its cause, left as it was, and
// the proxy stays off.
TEST_P(DesktopEdgeKioslaverc, TheFileStaysAsTheUserKeepsIt) {
  ASSERT_TRUE(user) << "no test user: scripts/install-deps.sh makes it";
  const KioslavercCase& c = GetParam();
  const std::string users = "[Proxy Settings]\nProxyType=0\n\n[Cookie Policy]\nCookieGlobalAdvice=Accept\n";
  const fs::path rc = config / "kioslaverc";
  const fs::path file = c.linked ? base / "home" / "dotfiles" / "kioslaverc" : rc;
  fs::create_directories(config);
  fs::create_directories(file.parent_path());
  std::ofstream(file) << users;
  if (c.linked) fs::create_symlink("../dotfiles/kioslaverc", rc);
  fs::permissions(file, fs::perms(c.mode));
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto run = start_past_first_apply(*rt, kAppliedOff);
    ASSERT_TRUE(run.page);
    auto& page = run.page;
    const Json on = ts::invoke_past_startup(*page, "patch_zelto_config", {{"payload", {{"enable_system_proxy", true}}}});
    const std::string written = ts::read_file(file);
    if (c.refused) {
      EXPECT_EQ(on.value("ok", true), false) << on.dump();
      const std::string detail = on["value"].value("detail", "");
      EXPECT_NE(detail.find("is read-only"), std::string::npos) << detail;
      EXPECT_NE(detail.find(rc.string()), std::string::npos) << detail;
      EXPECT_EQ(written, users);
      EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'none'") << "the desktop is left as it was";
      const Json read = page->invoke("get_sys_proxy", Json::object());
      EXPECT_EQ(read["value"].value("enable", true), false) << read.dump();
    } else {
      EXPECT_EQ(on.value("ok", false), true) << on.dump();
      EXPECT_NE(written.find("httpProxy=http://127.0.0.1 "), std::string::npos) << written;
      const Json off = ts::invoke_past_startup(*page, "patch_zelto_config", {{"payload", {{"enable_system_proxy", false}}}});
      EXPECT_EQ(off.value("ok", false), true) << off.dump();
      EXPECT_EQ(ts::read_file(file), users);
    }
    quit(*page, *run.program);
  }
  EXPECT_EQ(fs::is_symlink(rc), c.linked);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, c.mode);
  EXPECT_EQ(st.st_uid, user->uid);
  EXPECT_EQ(ts::read_file(file), users);
  rt->shutdown();
}

INSTANTIATE_TEST_SUITE_P(DesktopEdge, DesktopEdgeKioslaverc,
                         ::testing::Values(KioslavercCase{"Linked", true, 0600, false},
                                           KioslavercCase{"Mode0644", false, 0644, false},
                                           KioslavercCase{"ReadOnly", false, 0444, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The program's files on the desktop, by what tells a write: the inode (a write renames a new file
// into place) and the modification time (the test user's switch changes each file's owner, and so
// its change time, at every start).
std::map<std::string, std::pair<ino_t, std::int64_t>> desktop_files(const fs::path& data, const fs::path& config) {
  std::map<std::string, std::pair<ino_t, std::int64_t>> out;
  std::vector<fs::path> files = {config / "mimeapps.list"};
  for (const fs::path& folder : {data / "applications", data / "icons"})
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file()) files.push_back(entry.path());
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0) out[f.string()] = {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

// The program the desktop's opener started for this home: by its executable and its data folder.
std::optional<pid_t> opened_program(const fs::path& data) {
  const fs::path exe = fs::path(std::string(TOLVANE_BINARY_DIR) + "/bin/tolvanevpn");
  const std::string wanted = "XDG_DATA_HOME=" + data.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::read_symlink(entry.path() / "exe", ec) != exe) continue;
    const std::string environ = ts::read_file(entry.path() / "environ");
    for (std::size_t at = 0; at < environ.size(); at = environ.find('\0', at) + 1) {
      if (environ.compare(at, wanted.size() + 1, wanted + '\0') == 0) return static_cast<pid_t>(std::stoi(name));
      if (environ.find('\0', at) == std::string::npos) break;
    }
  }
  return std::nullopt;
}

// A link opened on the desktop with the program not running, as `gio open` does it: GIO starts the
// handler an earlier start registered, with the link. The subscription is imported and the start
// logs no error; it is a second start in a home that has the program's desktop files, and writes
// none of them.
class DesktopEdge : public DesktopKeptUser {
 protected:
  fs::path data = base / "home" / ".local" / "share";
};

TEST_F(DesktopEdge, AnOpenedLinkStartsTheProgramWhichImportsItWithoutAnErrorOrADesktopWrite) {
  ASSERT_TRUE(user) << "no test user: scripts/install-deps.sh makes it";
  testing_support::ServerProcess server({"--root", std::string(TOLVANE_SOURCE_DIR) + "/src/config/tests/fixtures/import"});
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto program = start();
    auto page = ts::open_page(*program, *rt);
    ASSERT_TRUE(page);
    wait_logged(kRegistered, 0);
    quit(**page, *program);
  }
  const auto registered = desktop_files(data, config);
  ASSERT_GE(registered.size(), 4u) << "the entry, the cache, the list and an icon";
  {
    // The program's output goes where the opener's does, so the page is found as for any start; the
    // shell waits on beside it (its first argument is the program, which GIO finds by itself).
    auto line = ts::as_test_user(base);
    for (const char* part : {"/bin/sh", "-c", "/usr/bin/gio open \"$2\" && exec sleep 120", "sh"}) line.emplace_back(part);
    ts::Program opener(base, {"clash://install-config?name=Opened&url=" + server.url("/files/sub.yaml")}, ts::Stdout::Read,
                       false, line);
    auto page = ts::open_page(opener, *rt);
    ASSERT_TRUE(page) << opener.err();
    wait_logged("Deep link import set current profile; refreshing core config", 0);
    wait_logged(kRegistered, 1);
    const auto pid = opened_program(data);
    ASSERT_TRUE(pid);
    const Json quit = (*page)->invoke("exit_app", Json::object());
    EXPECT_TRUE(quit == Json("the bridge closed") || quit["value"].is_null()) << quit.dump();
    EXPECT_TRUE(ts::process_gone_within(*pid, 30s));
  }
  const std::string logs = ts::home_logs(home);
  EXPECT_EQ(logs.find(" ERROR "), std::string::npos) << logs;
  EXPECT_NE(ts::read_file(home / "profiles.yaml").find("name: Opened\n"), std::string::npos) << logs;
  EXPECT_EQ(desktop_files(data, config), registered);
  rt->shutdown();
}

// The test user's session bus at a fixed address, with dconf's writer activated behind it as in a
// desktop session.
class UsersBus : public ts::FixedAddressBus {
 public:
  explicit UsersBus(const fs::path& base) : FixedAddressBus(base / "run" / "bus", ts::as_test_user(base)) {}
  void start() { ASSERT_TRUE(FixedAddressBus::start()) << "the bus listens"; }
};

// GIO's default backend, dconf, over the test user's own session bus: what a logout does to it.
class DesktopEdgeBus : public DesktopKeptUser {
 protected:
  DesktopEdgeBus() { user_env = {"-u", "GSETTINGS_BACKEND", "DBUS_SESSION_BUS_ADDRESS=" + bus.address()}; }
  [[nodiscard]] std::vector<std::string> launcher() const {
    std::vector<std::string> line{"/usr/bin/env"};
    line.insert(line.end(), user_env.begin(), user_env.end());
    return line;
  }
  UsersBus bus{base};
};

// The proxy on, then the session bus gone, then SIGTERM (as a logout ends the session): the program
// and its core end within 5 s and say why the user's proxy was not put back; the kept values stay,
// and the next start with a bus puts the user's values back (its quit too, after the core's apply
// turned the proxy on again).
TEST_F(DesktopEdgeBus, ASigtermAfterTheBusWentAwayEndsTheProgramAndItsCore) {
  ASSERT_TRUE(user) << "no test user: scripts/install-deps.sh makes it";
  bus.start();
  set_users_own();
  const std::string users = view();
  ASSERT_NE(users.find("corp.example"), std::string::npos) << users;
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto run = start_past_first_apply(*rt, kAppliedOff, launcher());
    ASSERT_TRUE(run.page);
    switch_proxy(*run.page, true);
    ASSERT_TRUE(programs_proxy_on()) << view();
    const auto core = ts::child_named(run.program->pid(), "zelto-mihomo", "-ext-ctl-pipe", 10s);
    ASSERT_TRUE(core);

    bus.stop();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(run.program->pid(), SIGTERM), 0);
    EXPECT_TRUE(run.program->wait(5s)) << "the program is still running 5 s after SIGTERM\n" << ts::home_logs(home);
    const auto left = 5s - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    EXPECT_TRUE(ts::process_gone_within(*core, std::max<std::chrono::milliseconds>(left, 0ms))) << "and so is its core";
    const std::string logs = ts::home_logs(home);
    EXPECT_NE(logs.find("the kept values stay for the next run"), std::string::npos) << logs;
    EXPECT_NE(logs.find("the desktop session's bus, which is gone"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("a system call failed"), std::string::npos) << logs;
  }
  EXPECT_TRUE(programs_proxy_on()) << "nothing could undo the write without the bus";
  EXPECT_TRUE(fs::is_regular_file(kept));

  bus.start();
  {
    const std::size_t before = logged("the user's own proxy settings (GSettings) are back");
    auto run = start_past_first_apply(*rt, kAppliedOn, launcher());
    ASSERT_TRUE(run.page);
    EXPECT_GT(logged("the user's own proxy settings (GSettings) are back"), before) << "the start put the user's back first";
    EXPECT_TRUE(programs_proxy_on()) << "then on again, as the settings ask";
    quit(*run.page, *run.program);
  }
  EXPECT_EQ(view(), users);
  EXPECT_FALSE(fs::exists(kept));
  rt->shutdown();
}

// The proxy on, then the session bus gone: the switch off answers that the bus is gone and the
// program runs on, its kept values kept. The bus back at the same address, the next switch off
// reaches it and the desktop holds exactly the user's values again.
TEST_F(DesktopEdgeBus, ABusThatCameBackIsUsedAgainAndTheProgramLivesOn) {
  ASSERT_TRUE(user) << "no test user: scripts/install-deps.sh makes it";
  bus.start();
  set_users_own();
  const std::string users = view();
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto run = start_past_first_apply(*rt, kAppliedOff, launcher());
    ASSERT_TRUE(run.page);
    switch_proxy(*run.page, true);
    ASSERT_TRUE(programs_proxy_on()) << view();

    bus.stop();
    const Json off = ts::invoke_past_startup(*run.page, "patch_zelto_config", {{"payload", {{"enable_system_proxy", false}}}});
    EXPECT_EQ(off.value("ok", true), false) << off.dump();
    const std::string detail = off["value"].value("detail", "");
    EXPECT_NE(detail.find("the desktop session's bus, which is gone"), std::string::npos) << off.dump();
    const Json read = run.page->invoke("get_sys_proxy", Json::object());
    EXPECT_TRUE(read["value"].value("server", "").starts_with("127.0.0.1:")) << read.dump();
    EXPECT_TRUE(run.program->running()) << "the bus's end ended the program\n" << ts::home_logs(home);
    EXPECT_TRUE(fs::is_regular_file(kept));

    bus.start();
    switch_proxy(*run.page, false);
    EXPECT_EQ(view(), users);
    EXPECT_FALSE(fs::exists(kept));
    quit(*run.page, *run.program);
  }
  EXPECT_EQ(view(), users);
  rt->shutdown();
}

// A run started while its session bus is down: turning the proxy on answers that the bus is gone;
// once the bus is up the same run turns it on and off through it.
TEST_F(DesktopEdgeBus, ARunStartedBeforeItsBusReachesItOnceItIsUp) {
  ASSERT_TRUE(user) << "no test user: scripts/install-deps.sh makes it";
  bus.start();
  set_users_own();
  const std::string users = view();
  bus.stop();
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto run = start_past_first_apply(*rt, kAppliedOff, launcher());
    ASSERT_TRUE(run.page);
    const Json on = ts::invoke_past_startup(*run.page, "patch_zelto_config", {{"payload", {{"enable_system_proxy", true}}}});
    EXPECT_EQ(on.value("ok", true), false) << on.dump();
    EXPECT_NE(on["value"].value("detail", "").find("the desktop session's bus, which is gone"), std::string::npos) << on.dump();
    EXPECT_FALSE(fs::exists(kept));

    bus.start();
    switch_proxy(*run.page, true);
    EXPECT_TRUE(programs_proxy_on()) << view();
    switch_proxy(*run.page, false);
    EXPECT_EQ(view(), users);
    EXPECT_FALSE(fs::exists(kept));
    quit(*run.page, *run.program);
  }
  rt->shutdown();
}

// The program as the test user on its keyfile backend, at the desktop's edges.
class DesktopEdgeProgram : public DesktopKeptUser {};

// After a kill -9 with the proxy on, a start whose core never gets ready puts the earlier run's
// write right at once, and its quit ends with the user's proxy on the desktop.
TEST_F(DesktopEdgeProgram, AStartWhoseCoreNeverGetsReadyPutsTheLeftoverRight) {
  ASSERT_TRUE(user) << "no test user: scripts/install-deps.sh makes it";
  set_users_own();
  const std::string users = view();
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  killed_with_the_proxy_on(*rt, kAppliedOff);
  {
    const std::size_t before = logged("the user's own proxy settings (GSettings) are back");
    auto program = start({"/usr/bin/env", "TOLVANE_CORE_VERSION_FROM=never"});
    auto page = ts::open_page(*program, *rt);
    ASSERT_TRUE(page);
    wait_logged("the user's own proxy settings (GSettings) are back", before);
    EXPECT_EQ(view(), users) << "while the core is not ready";
    EXPECT_FALSE(fs::exists(kept));
    quit(**page, *program);
  }
  EXPECT_EQ(view(), users);
  EXPECT_FALSE(fs::exists(kept));
  rt->shutdown();
}

// Killed with its proxy on, then the kept file damaged in every way it is not believed: the next
// run turns the proxy on and off and quits, and the desktop ends at its defaults, never at the
// loopback proxy that nothing serves.
TEST_F(DesktopEdgeProgram, AnUntrustedKeptFileAfterAKillEndsAtTheDesktopsDefaults) {
  ASSERT_TRUE(user) << "no test user: scripts/install-deps.sh makes it";
  const std::string defaults = view();
  const fs::path elsewhere = home / "elsewhere.json";
  // Root's file in the user's home is another user's to the program.
  const auto kinds = ts::untrusted_file_kinds(elsewhere, 0, std::uint64_t{4} << 20);
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  for (const auto& c : kinds) {
    SCOPED_TRACE(c.name);
    killed_with_the_proxy_on(*rt, kAppliedOff);
    c.make(kept, ts::read_file(kept));
    {
      auto run = start_past_first_apply(*rt, kAppliedOn);
      ASSERT_TRUE(run.page);
      EXPECT_TRUE(programs_proxy_on()) << view();
      switch_proxy(*run.page, false);
      EXPECT_EQ(view(), defaults);
      switch_proxy(*run.page, true);
      switch_proxy(*run.page, false);
      quit(*run.page, *run.program);
    }
    EXPECT_EQ(view(), defaults);
    EXPECT_EQ(view().find("127.0.0.1"), std::string::npos) << view();
    std::error_code ec;
    fs::remove(kept, ec);
    fs::remove(elsewhere, ec);
  }
  rt->shutdown();
}

}  // namespace
}  // namespace tolvane::main
