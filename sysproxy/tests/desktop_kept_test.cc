// The desktop's proxy setting stays the user's: the setter's writes over the desktop calls, in the
// order the apply and the clear make them, against the real stores (GSettings on a keyfile backend,
// read by the `gsettings` tool as another program reads it; Plasma's kioslaverc with GSettings beside
// it). The user's own proxy outlives every off-write; the program's on then off gives back the
// user's keys exactly; a change the user made since the program's write stays; a new run finds a
// crashed run's write and undoes it; and the kept file is believed only when it is the user's own.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/test-support/gsettings.h"
#include "libs/test-support/temp-dir.h"
#include "platform/internet-settings/desktop-proxy-api.h"
#include "platform/internet-settings/kept-proxy-values.h"
#include "sysproxy/sysproxy.h"

namespace tolvane::platform::internet_settings {
namespace {

namespace fs = std::filesystem;
using sysproxy::PairStep;

constexpr const char* kPac = "http://127.0.0.1:33211/commands/pac";
constexpr const char* kBypass = "localhost;127.*;<local>";

// The writes of an apply: the record switched off first, then the one switched on.
void apply_fixed(ProxyApi& api, const std::string& bypass = kBypass) {
  auto written = sysproxy::write_proxy_pair(api, {"127.0.0.1", bypass, 7897, true}, {kPac, false}, PairStep::Autoproxy, PairStep::Sysproxy);
  ASSERT_TRUE(written) << written.error().error.full();
}
void apply_pac(ProxyApi& api) {
  auto written = sysproxy::write_proxy_pair(api, {"127.0.0.1", kBypass, 7897, false}, {kPac, true}, PairStep::Sysproxy, PairStep::Autoproxy);
  ASSERT_TRUE(written) << written.error().error.full();
}
void apply_off(ProxyApi& api) {
  auto written = sysproxy::write_proxy_pair(api, {"127.0.0.1", kBypass, 7897, false}, {kPac, false}, PairStep::Sysproxy, PairStep::Autoproxy);
  ASSERT_TRUE(written) << written.error().error.full();
}
// The writes of a clear: the fixed record off, then the PAC record off.
void clear(ProxyApi& api) {
  ASSERT_TRUE(sysproxy::set_system_proxy(api, {"127.0.0.1", kBypass, 7897, false}));
  ASSERT_TRUE(sysproxy::unset_system_proxy(api));
}

// One desktop in a test home: its stores, the user's own proxy set as the user's tools set it, and
// the whole setting as the desktop's other programs read it.
struct Desktop {
  const char* name;
  bool plasma;
};
void PrintTo(const Desktop& d, std::ostream* os) { *os << d.name; }

class DesktopKeptStores : public ::testing::TestWithParam<Desktop> {
 protected:
  std::unique_ptr<DesktopProxyApi> api(const std::optional<fs::path>& kept_at) const {
    std::string why_not;
    auto gsettings = open_gsettings_store(config / "glib-2.0" / "settings" / "keyfile", why_not);
    EXPECT_TRUE(gsettings) << why_not;
    if (!GetParam().plasma) return std::make_unique<DesktopProxyApi>(std::move(gsettings), std::vector<std::unique_ptr<DesktopProxyStore>>{},
                                                                     "", kept_at);
    std::vector<std::unique_ptr<DesktopProxyStore>> also;
    also.push_back(std::move(gsettings));
    return std::make_unique<DesktopProxyApi>(open_kioslaverc_store(config / "kioslaverc"), std::move(also), "", kept_at);
  }

  void set_users_own() const {
    for (const auto& [schema, key, value] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"", "mode", "manual"},
             {"", "autoconfig-url", "http://wpad.example/wpad.dat"},
             {"", "ignore-hosts", "['intranet.example', 'localhost']"},
             {"", "use-same-proxy", "false"},
             {".http", "host", "corp.example"},
             {".http", "port", "3128"},
             {".https", "host", "corp.example"},
             {".https", "port", "3129"},
             {".socks", "host", "socks.example"},
             {".socks", "port", "1080"}})
      ASSERT_EQ(test_support::gsettings_set(env, "org.gnome.system.proxy" + schema, key, value), 0) << key;
    if (GetParam().plasma)
      std::ofstream(config / "kioslaverc") << "[$Version]\nupdate_info=kioslave.upd:kde4.2\n\n[Proxy Settings]\nAuthMode=0\n"
                                              "NoProxyFor=intranet.example,localhost\nProxy Config Script=\nProxyType=1\n"
                                              "ReversedException=false\nhttpProxy=http://corp.example:3128\n"
                                              "httpsProxy=http://corp.example:3129\nsocksProxy[$e]=socks://socks.example 1080\n\n"
                                              "[Cookie Policy]\nCookieGlobalAdvice=Accept\n";
  }

  // Every key of GNOME's proxy schema and its children, and on Plasma the whole kioslaverc.
  std::string view() const {
    std::string out = test_support::command_output("env " + env + " gsettings list-recursively org.gnome.system.proxy");
    if (GetParam().plasma) out += "\n--- kioslaverc\n" + test_support::read_file(config / "kioslaverc");
    return out;
  }

  std::string mode() const { return test_support::gsettings_get(env, "org.gnome.system.proxy", "mode"); }

  test_support::TempDir tmp{"tvn-kept"};
  fs::path config = tmp.path / "config";
  fs::path kept = tmp.path / "home" / std::string(kKeptProxyFile);
  std::string env = test_support::keyfile_env(config);
};

// Off-writes of the apply and the clear leave the user's proxy as it is; the program's fixed proxy,
// a second apply over it, its PAC and then off give back exactly what the user had, and nothing is
// kept once it is back.
TEST_P(DesktopKeptStores, TheUsersProxyOutlivesTheOffWritesAndComesBackAfterTheProgramsOnAndOff) {
  set_users_own();
  const std::string users = view();
  auto desktop = api(kept);
  apply_off(*desktop);
  clear(*desktop);
  EXPECT_EQ(view(), users) << "nothing of the program's was there to undo";
  EXPECT_FALSE(fs::exists(kept));

  apply_fixed(*desktop);
  EXPECT_EQ(mode(), "'manual'");
  EXPECT_EQ(test_support::gsettings_get(env, "org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  EXPECT_EQ(test_support::gsettings_get(env, "org.gnome.system.proxy", "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1']");
  if (GetParam().plasma) {
    EXPECT_NE(test_support::read_file(config / "kioslaverc").find("httpProxy=http://127.0.0.1 7897\n"), std::string::npos);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  apply_fixed(*desktop, "localhost;10.*");  // a settings change while it is on
  apply_pac(*desktop);
  EXPECT_EQ(mode(), "'auto'");
  apply_off(*desktop);
  EXPECT_EQ(view(), users);
  EXPECT_FALSE(fs::exists(kept));

  // The same through the clear at a core's stop or the quit.
  apply_pac(*desktop);
  clear(*desktop);
  EXPECT_EQ(view(), users);
  EXPECT_FALSE(fs::exists(kept));
}

// A change the user makes while the program's proxy is on (the guard off) is the user's: turning
// off leaves it and forgets the kept keys, so a later off changes nothing either. The guard's
// put-back over a change keeps the keys from before the program's first write.
TEST_P(DesktopKeptStores, AChangeTheUserMadeSinceTheProgramsWriteStays) {
  set_users_own();
  const std::string users = view();
  auto desktop = api(kept);

  apply_fixed(*desktop);
  ASSERT_EQ(test_support::gsettings_set(env, "org.gnome.system.proxy.http", "port", "8080"), 0);
  if (GetParam().plasma) {
    std::string text = test_support::read_file(config / "kioslaverc");
    text.replace(text.find("httpProxy=http://127.0.0.1 7897"), 31, "httpProxy=http://127.0.0.1 8080");
    std::ofstream(config / "kioslaverc") << text;
  }
  const std::string changed = view();
  clear(*desktop);
  EXPECT_EQ(view(), changed);
  EXPECT_FALSE(fs::exists(kept));
  apply_off(*desktop);
  EXPECT_EQ(view(), changed);

  // The guard writes the program's record back over a drift while the proxy is on; the user's keys
  // from before the first write are what comes back at the end, not the drifted ones.
  ASSERT_EQ(test_support::gsettings_set(env, "org.gnome.system.proxy", "mode", "none"), 0);
  set_users_own();
  apply_fixed(*desktop);
  ASSERT_EQ(test_support::gsettings_set(env, "org.gnome.system.proxy", "mode", "none"), 0);
  if (GetParam().plasma) {
    std::string text = test_support::read_file(config / "kioslaverc");
    text.replace(text.find("ProxyType=1"), 11, "ProxyType=0");
    std::ofstream(config / "kioslaverc") << text;
  }
  ASSERT_FALSE(sysproxy::get_system_proxy(*desktop)->enable);
  ASSERT_TRUE(sysproxy::set_system_proxy(*desktop, {"127.0.0.1", kBypass, 7897, true}));
  EXPECT_EQ(mode(), "'manual'");
  clear(*desktop);
  EXPECT_EQ(view(), users);
}

// The program's proxy on when the run ends without an off (a crash, a kill), also in the middle of a
// write: the next run's first off-write finds the program's write still in place and gives back the
// user's keys.
TEST_P(DesktopKeptStores, ANewRunUndoesTheWriteACrashedRunLeft) {
  set_users_own();
  const std::string users = view();
  {
    auto crashed = api(kept);
    apply_fixed(*crashed);
  }
  EXPECT_EQ(mode(), "'manual'");
  auto next = api(kept);
  apply_off(*next);
  EXPECT_EQ(view(), users);
  EXPECT_FALSE(fs::exists(kept));

  // Ended between keeping a new write and making it: the store still holds the write before it.
  {
    auto crashed = api(kept);
    apply_fixed(*crashed);
    auto values = read_kept_values(kept);
    ASSERT_TRUE(values);
    for (auto& [name, entry] : *values) {
      EXPECT_FALSE(entry.written_before) << "nothing under way once the write landed";
      entry.written_before = entry.written;
      entry.written.http.port = 7898;
    }
    ASSERT_TRUE(write_kept_values(kept, *values));
  }
  apply_off(*api(kept));
  EXPECT_EQ(view(), users);
  EXPECT_FALSE(fs::exists(kept));
}

INSTANTIATE_TEST_SUITE_P(DesktopKept, DesktopKeptStores, ::testing::Values(Desktop{"Gnome", false}, Desktop{"Plasma", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Plasma's file comes back line for line after the program's on and off, whatever the user's group
// held: no file at all, no group, the environment's variables as the proxy (type 4) with a key's
// flags, keys the program does not write, a group the program's write had to fill in.
TEST(DesktopKeptKioslaverc, TheUsersFileComesBackLineForLine) {
  const std::optional<std::string> cases[] = {
      std::nullopt,
      "[General]\nName=x\n",
      "[Proxy Settings]\nProxyType=4\nhttpProxy[$e]=HTTP_PROXY\nhttpsProxy=HTTPS_PROXY\nNoProxyFor=NO_PROXY\n"
      "ReversedException=false\n\n[Cookie Policy]\nCookieGlobalAdvice=Accept\n",
      "# the user's note\n[Proxy Settings]\nAuthMode=0\n",
      "[Proxy Settings]\nProxyType=1\nhttpProxy=http://corp.example:3128\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.value_or("(no file)"));
    test_support::TempDir tmp("tvn-kept-kde");
    const fs::path file = tmp.path / "kioslaverc";
    if (text) std::ofstream(file) << *text;
    DesktopProxyApi api(open_kioslaverc_store(file), {});
    apply_fixed(api);
    EXPECT_NE(test_support::read_file(file).find("ProxyType=1\n"), std::string::npos);
    apply_pac(api);
    clear(api);
    EXPECT_EQ(fs::exists(file), text.has_value());
    if (text) { EXPECT_EQ(test_support::read_file(file), *text); }
  }
}

// The kept file is believed only when it is a regular file of the user's own within its bound that
// reads as kept values. Each other one reads as nothing kept: the off-write leaves the desktop, which
// holds what that file says the program wrote, as it is, and says why; the next on-write puts a file
// of its own in its place (a link's target stays untouched).
TEST(DesktopKeptFile, OnlyTheUsersOwnRegularFileIsBelieved) {
  test_support::TempDir tmp("tvn-kept-file");
  const fs::path config = tmp.path / "config", kept = tmp.path / "home" / std::string(kKeptProxyFile);
  const std::string env = test_support::keyfile_env(config);
  auto api = [&] {
    std::string why_not;
    return std::make_unique<DesktopProxyApi>(open_gsettings_store(config / "glib-2.0" / "settings" / "keyfile", why_not),
                                             std::vector<std::unique_ptr<DesktopProxyStore>>{}, "", kept);
  };
  // A good file, as a run that is on leaves it.
  ASSERT_EQ(test_support::gsettings_set(env, "org.gnome.system.proxy", "mode", "auto"), 0);
  apply_fixed(*api());
  const std::string good = test_support::read_file(kept);
  ASSERT_FALSE(good.empty());
  fs::create_directories(tmp.path / "elsewhere");
  const fs::path target = tmp.path / "elsewhere" / "kept.json";
  std::ofstream(target) << good;

  struct Case {
    const char* name;
    std::function<void()> make;
    const char* says;
  };
  const Case cases[] = {
      {"a link", [&] { fs::create_symlink(target, kept); }, "is a symbolic link"},
      {"another user's", [&] {
         std::ofstream(kept) << good;
         ASSERT_EQ(::chown(kept.c_str(), 65534, 65534), 0);
       }, "belongs to another user"},
      {"a folder", [&] { fs::create_directories(kept); }, "is not a regular file"},
      {"too large", [&] {
         std::ofstream(kept) << good;
         fs::resize_file(kept, kKeptMaxBytes + 1);
       }, "is larger than 4 MiB"},
      {"no JSON", [&] { std::ofstream(kept) << good.substr(0, good.size() / 2); }, "cannot be read"},
      {"too deep", [&] { std::ofstream(kept) << std::string(200, '[') << std::string(200, ']'); }, "recursion limit"},
      {"another shape", [&] {
         std::string text = good;
         text.replace(text.find("\"manual\""), 8, "\"sideways\"");
         std::ofstream(kept) << text;
       }, "\"mode\" is not what this program writes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "another user's" && ::geteuid() != 0) continue;  // only root hands a file to another user
    std::error_code ec;
    fs::remove_all(kept, ec);
    c.make();
    logging::ScopedCapture log;
    auto desktop = api();
    ASSERT_TRUE(sysproxy::unset_system_proxy(*desktop));
    EXPECT_EQ(test_support::gsettings_get(env, "org.gnome.system.proxy", "mode"), "'manual'") << "the program's write stays";
    EXPECT_TRUE(log->contains(c.says)) << "the warning says why";
    EXPECT_TRUE(log->contains("nothing of the user's proxy settings is taken as kept"));
    if (std::string_view(c.name) == "a folder") continue;
    apply_fixed(*desktop);
    struct stat st {};
    ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test_support::read_file(target), good) << "a link's target is never written";
  }
}

// Kept keys are put back only as keys of the program's own writes; a file that names any other key
// (a password among them) or a line of another key changes nothing.
TEST(DesktopKeptFile, KeysTheProgramDoesNotWriteAreNeverPutBack) {
  test_support::TempDir tmp("tvn-kept-keys");
  const fs::path config = tmp.path / "config";
  const std::string env = test_support::keyfile_env(config);
  std::string why_not;
  auto gsettings = open_gsettings_store(config / "glib-2.0" / "settings" / "keyfile", why_not);
  ASSERT_TRUE(gsettings) << why_not;
  auto kioslaverc = open_kioslaverc_store(config / "kioslaverc");
  fs::create_directories(config);
  std::ofstream(config / "kioslaverc") << "[Proxy Settings]\nProxyType=0\n";
  struct Case {
    DesktopProxyStore* store;
    StoreKeys keys;
  };
  const Case cases[] = {
      {gsettings.get(), {{"mode", "'manual'"}, {"http/authentication-password", "'secret'"}}},
      {gsettings.get(), {{"mode", "'manual'"}, {"use-same-proxy", "true"}}},
      {kioslaverc.get(), {{"ProxyType", "ProxyType=1"}, {"AuthMode", "AuthMode=1"}}},
      {kioslaverc.get(), {{"ProxyType", "ProxyType=1"}, {"httpProxy", "NoProxyFor=x"}}},
      {kioslaverc.get(), {{"ProxyType", "ProxyType=1"}, {"httpProxy", "httpProxy=a\n[Other]"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.back().first);
    EXPECT_FALSE(c.store->put_back(c.keys));
    EXPECT_EQ(test_support::gsettings_get(env, "org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_EQ(test_support::read_file(config / "kioslaverc"), "[Proxy Settings]\nProxyType=0\n");
  }
}

// A write that cannot land leaves the user's setting and keeps nothing: a kept file that cannot be
// written stops the program's write before it touches the desktop, and a store that refuses the
// write takes back what was kept for it. Neither speaks of a Windows call.
TEST(DesktopKeptFile, AWriteThatCannotLandKeepsNothing) {
  test_support::TempDir tmp("tvn-kept-fail");
  const fs::path config = tmp.path / "config";
  fs::create_directories(config);
  const std::string users = "[Proxy Settings]\nProxyType=1\nhttpProxy=http://corp.example 3128\n";
  std::ofstream(config / "kioslaverc") << users;
  std::ofstream(tmp.path / "a-file") << "in the way";

  DesktopProxyApi unkeepable(open_kioslaverc_store(config / "kioslaverc"), {}, "", tmp.path / "a-file" / "kept.json");
  auto on = sysproxy::set_system_proxy(unkeepable, {"127.0.0.1", kBypass, 7897, true});
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().display().starts_with("the desktop's proxy settings were left as they are: the user's own could not be kept first"))
      << on.error().display();
  EXPECT_EQ(test_support::read_file(config / "kioslaverc"), users);

  const fs::path kept = tmp.path / "kept.json";
  DesktopProxyApi unwritable(open_kioslaverc_store(tmp.path / "a-file" / "kioslaverc"), {}, "", kept);
  on = sysproxy::set_system_proxy(unwritable, {"127.0.0.1", kBypass, 7897, true});
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().kind, sysproxy::SysproxySetterError::Kind::SystemCall);
  EXPECT_TRUE(on.error().display().starts_with("the desktop's proxy settings (kioslaverc) were not written")) << on.error().display();
  EXPECT_EQ(on.error().display().find("Windows"), std::string::npos) << on.error().display();
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace tolvane::platform::internet_settings
