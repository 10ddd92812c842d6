// The system proxy on the desktop's own settings: the setter's writes through the desktop calls land
// in GNOME's settings (the real GIO library and Debian's schema, on a keyfile backend in a test home
// or dconf on a private session bus) and in KDE Plasma's kioslaverc, read back by the `gsettings`
// tool as another program reads them; a change made there reads back as a change; and without any
// desktop settings turning the proxy on is an error while turning it off is not.
#include <cstdlib>
#include <fstream>

#include <tuple>

#include <gtest/gtest.h>

#include "libs/files/read-file.h"
#include "libs/test-support/gsettings.h"
#include "libs/test-support/temp-dir.h"
#include "platform/internet-settings/desktop-proxy-api.h"
#include "platform/internet-settings/desktop-proxy.h"
#include "sysproxy/sysproxy.h"

namespace tolvane::platform::internet_settings {
namespace {

namespace fs = std::filesystem;

TEST(DesktopProxyValues, WindowsBypassBecomesTheDesktopsDirectHosts) {
  struct Case {
    const char* bypass;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"", {}},
      {"localhost;127.*;192.168.*;10.*;172.16.*;<local>",
       {"localhost", "127.0.0.0/8", "192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/16", "::1"}},
      {" example.com ; *.corp.example ;;10.1.2.* ", {"example.com", "*.corp.example", "10.1.2.0/24"}},
      {"300.*;1.2.3.4.*;a.*;10.*.*", {"300.*", "1.2.3.4.*", "a.*", "10.*.*"}},  // not ranges: kept as written
      {"localhost;<local>;localhost", {"localhost", "127.0.0.0/8", "::1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_ignore_hosts(c.bypass), c.hosts) << c.bypass;
}

TEST(DesktopProxyValues, ServerTextsSplitIntoHostAndPort) {
  struct Case {
    const char* text;
    ProxyEndpoint endpoint;
    const char* back;
  };
  const Case cases[] = {
      {"127.0.0.1:7897", {"127.0.0.1", 7897}, "127.0.0.1:7897"},
      {"[::1]:7890", {"::1", 7890}, "[::1]:7890"},
      {"proxy.example", {"proxy.example", 0}, "proxy.example:0"},
      {"h:99999", {"h", 0}, "h:0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpoint_of(c.text), c.endpoint) << c.text;
    EXPECT_EQ(server_text(c.endpoint), c.back) << c.text;
  }
}

using test_support::gsettings_get;
using test_support::gsettings_set;

// The setter's writes and reads over the desktop calls on one GSettings backend, read back by the
// `gsettings` tool with the environment `env` that reaches the same backend.
void fixed_pac_and_direct_reach_the_desktop(ProxyApi& api, const std::string& env) {
  const std::string bypass = "localhost;127.*;<local>";
  ASSERT_TRUE(sysproxy::set_system_proxy(api, {"127.0.0.1", bypass, 7897, true}));
  EXPECT_EQ(gsettings_get(env, "org.gnome.system.proxy", "mode"), "'manual'");
  for (const char* child : {"http", "https", "socks"}) {
    EXPECT_EQ(gsettings_get(env, std::string("org.gnome.system.proxy.") + child, "host"), "'127.0.0.1'") << child;
    EXPECT_EQ(gsettings_get(env, std::string("org.gnome.system.proxy.") + child, "port"), "7897") << child;
  }
  EXPECT_EQ(gsettings_get(env, "org.gnome.system.proxy", "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1']");
  // The program's own write reads back as it was written, so the guard sees no change.
  auto read = sysproxy::get_system_proxy(api);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (sysproxy::Sysproxy{"127.0.0.1", bypass, 7897, true}));
  EXPECT_FALSE(sysproxy::get_auto_proxy(api)->enable);

  // Changed from outside: another mode, then another port; each reads as a change.
  ASSERT_EQ(gsettings_set(env, "org.gnome.system.proxy", "mode", "none"), 0);
  EXPECT_FALSE(sysproxy::get_system_proxy(api)->enable);
  ASSERT_EQ(gsettings_set(env, "org.gnome.system.proxy", "mode", "manual"), 0);
  ASSERT_EQ(gsettings_set(env, "org.gnome.system.proxy.http", "port", "8080"), 0);
  read = sysproxy::get_system_proxy(api);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->enable);
  EXPECT_EQ(read->port, 8080);
  ASSERT_EQ(gsettings_set(env, "org.gnome.system.proxy", "ignore-hosts", "['example.com']"), 0);
  EXPECT_EQ(sysproxy::get_system_proxy(api)->bypass, "example.com");

  ASSERT_TRUE(sysproxy::set_auto_proxy(api, {"http://127.0.0.1:33211/commands/pac", true}));
  EXPECT_EQ(gsettings_get(env, "org.gnome.system.proxy", "mode"), "'auto'");
  EXPECT_EQ(gsettings_get(env, "org.gnome.system.proxy", "autoconfig-url"), "'http://127.0.0.1:33211/commands/pac'");
  EXPECT_EQ(*sysproxy::get_auto_proxy(api), (sysproxy::Autoproxy{"http://127.0.0.1:33211/commands/pac", true}));
  EXPECT_FALSE(sysproxy::get_system_proxy(api)->enable);

  ASSERT_TRUE(sysproxy::unset_system_proxy(api));
  EXPECT_EQ(gsettings_get(env, "org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(gsettings_get(env, "org.gnome.system.proxy", "autoconfig-url"), "''");
  EXPECT_FALSE(sysproxy::get_auto_proxy(api)->enable);
  EXPECT_FALSE(sysproxy::get_system_proxy(api)->enable);
  EXPECT_EQ(sysproxy::enumerate_ras_entries(api)->size(), 0u) << "no dial-up or VPN entries";
}

TEST(DesktopProxyGSettings, KeyfileBackendInATestHome) {
  test_support::TempDir tmp("tvn-gsettings");
  const fs::path keyfile = tmp.path / "config" / "glib-2.0" / "settings" / "keyfile";
  std::string why_not;
  auto store = open_gsettings_store(keyfile, why_not);
  ASSERT_TRUE(store) << why_not;
  DesktopProxyApi api(std::move(store), {});
  fixed_pac_and_direct_reach_the_desktop(api, test_support::keyfile_env(tmp.path / "config"));
}

// Under a private session bus with its own configuration folder (the test's CTest command makes
// both): GIO's default backend is dconf, and the same writes reach dconf's database.
TEST(DesktopProxyGSettings, DconfOnAPrivateSessionBus) {
  const char* bus = std::getenv("TOLVANE_DCONF_TEST_BUS");
  if (!bus || !*bus) GTEST_SKIP() << "runs in its own CTest case under dbus-run-session";
  ASSERT_EQ(std::getenv("GSETTINGS_BACKEND"), nullptr);
  std::string why_not;
  auto store = open_gsettings_store(std::nullopt, why_not);
  ASSERT_TRUE(store) << why_not;
  DesktopProxyApi api(std::move(store), {});
  fixed_pac_and_direct_reach_the_desktop(api, "");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(fs::is_regular_file(fs::path(config) / "dconf" / "user")) << "dconf's own database holds them";

  // A manual proxy of the user's own comes back through dconf exactly after the program's on and off.
  ASSERT_EQ(gsettings_set("", "org.gnome.system.proxy.http", "host", "corp.example"), 0);
  ASSERT_EQ(gsettings_set("", "org.gnome.system.proxy", "ignore-hosts", "['intranet.example']"), 0);
  ASSERT_EQ(gsettings_set("", "org.gnome.system.proxy", "mode", "manual"), 0);
  const std::string users = test_support::command_output("gsettings list-recursively org.gnome.system.proxy");
  ASSERT_TRUE(sysproxy::write_proxy_pair(api, {"127.0.0.1", "localhost", 7897, true}, {"http://127.0.0.1:1/commands/pac", false},
                                         sysproxy::PairStep::Autoproxy, sysproxy::PairStep::Sysproxy));
  EXPECT_EQ(gsettings_get("", "org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  ASSERT_TRUE(sysproxy::unset_system_proxy(api));
  EXPECT_EQ(test_support::command_output("gsettings list-recursively org.gnome.system.proxy"), users);
}

// dconf with no session bus takes a write, warns and drops it: the read-back makes that the
// write's failure, in the desktop's terms (the cause and what to do), and a whole one: the off
// before it found nothing of the program's to undo, so nothing at all was applied.
TEST(DesktopProxyGSettings, DconfWithoutItsBusTakesNoWrite) {
  const char* no_bus = std::getenv("TOLVANE_DCONF_TEST_NO_BUS");
  if (!no_bus || !*no_bus) GTEST_SKIP() << "runs in its own CTest case without a session bus";
  std::string why_not;
  auto store = open_gsettings_store(std::nullopt, why_not);
  ASSERT_TRUE(store) << why_not;
  DesktopProxyApi api(std::move(store), {});
  auto on = sysproxy::set_system_proxy(api, {"127.0.0.1", "localhost", 7897, true});
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().kind, sysproxy::SysproxySetterError::Kind::NotSupport);
  const std::string text = on.error().to_error().full();
  EXPECT_TRUE(text.starts_with("failed to set proxy for this environment: GNOME's proxy settings did not take the change")) << text;
  for (const char* says : {"dconf", "session bus", "DBUS_SESSION_BUS_ADDRESS is not set", "desktop session",
                           "GSETTINGS_BACKEND=keyfile"})
    EXPECT_NE(text.find(says), std::string::npos) << says << " in " << text;
  EXPECT_EQ(text.find("Windows"), std::string::npos) << text;
  EXPECT_FALSE(sysproxy::get_system_proxy(api)->enable);

  auto pair = sysproxy::write_proxy_pair(api, {"127.0.0.1", "localhost", 7897, true}, {"http://127.0.0.1:1/commands/pac", false},
                                         sysproxy::PairStep::Autoproxy, sysproxy::PairStep::Sysproxy);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().completed, 0) << "nothing was applied, so nothing was partly applied";
  EXPECT_TRUE(sysproxy::unset_system_proxy(api)) << "nothing of the program's to undo";
}

TEST(DesktopProxyGSettings, TheMemoryBackendIsNoDesktopSettings) {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  std::string why_not;
  EXPECT_EQ(open_gsettings_store(std::nullopt, why_not), nullptr);
  EXPECT_NE(why_not.find("GMemorySettingsBackend"), std::string::npos) << why_not;
  ::unsetenv("GSETTINGS_BACKEND");
}

// Without desktop settings the proxy cannot be turned on: the setter answers its NotSupport error,
// the reads say off, and turning it off (there is nothing to turn off) succeeds.
TEST(DesktopProxyGSettings, WithoutDesktopSettingsOnIsAnErrorAndOffIsNot) {
  DesktopProxyApi api(nullptr, {}, "GSettings has no backend that keeps settings");
  auto on = sysproxy::set_system_proxy(api, {"127.0.0.1", "localhost", 7897, true});
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().kind, sysproxy::SysproxySetterError::Kind::NotSupport);
  EXPECT_EQ(on.error().display(), "failed to set proxy for this environment: GSettings has no backend that keeps settings");
  EXPECT_FALSE(sysproxy::set_auto_proxy(api, {"http://127.0.0.1:1/commands/pac", true}));
  // Either record's on after the other's off, as the apply writes them: the off took nothing, so
  // the failure is whole, not a partly applied proxy.
  const sysproxy::Sysproxy fixed{"127.0.0.1", "localhost", 7897, true}, fixed_off{"127.0.0.1", "localhost", 7897, false};
  const sysproxy::Autoproxy pac{"http://127.0.0.1:1/commands/pac", true}, pac_off{"http://127.0.0.1:1/commands/pac", false};
  for (auto [sys, autop, first, second] :
       {std::tuple{fixed, pac_off, sysproxy::PairStep::Autoproxy, sysproxy::PairStep::Sysproxy},
        std::tuple{fixed_off, pac, sysproxy::PairStep::Sysproxy, sysproxy::PairStep::Autoproxy}}) {
    auto pair = sysproxy::write_proxy_pair(api, sys, autop, first, second);
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().completed, 0);
    EXPECT_EQ(pair.error().error.full(), "failed to set proxy for this environment: GSettings has no backend that keeps settings");
  }
  EXPECT_TRUE(sysproxy::unset_system_proxy(api));
  EXPECT_FALSE(sysproxy::get_system_proxy(api)->enable);
  EXPECT_FALSE(sysproxy::get_auto_proxy(api)->enable);
}

std::string text_of(const fs::path& p) {
  auto t = files::read_whole_file(p, files::ReadRule{1 << 20});
  return t ? *t : "";
}

// Plasma's file: the group's keys as its settings module writes them, each in its place (a missing
// one after the group's last line), every other line kept, and a change made there read back.
TEST(DesktopProxyKioslaverc, WritesTheProxyGroupAndKeepsTheRest) {
  test_support::TempDir tmp("tvn-kioslaverc");
  const fs::path file = tmp.path / "kioslaverc";
  std::ofstream(file) << "[$Version]\nupdate_info=kioslave.upd:kde4.2\n\n[Proxy Settings]\nAuthMode=0\n"
                         "httpProxy[$e]=http://old 1\nReversedException=false\n\n[Cookie Policy]\nCookieGlobalAdvice=Accept\n";
  DesktopProxyApi api(open_kioslaverc_store(file), {});
  ASSERT_TRUE(sysproxy::set_system_proxy(api, {"127.0.0.1", "localhost;127.*", 7897, true}));
  EXPECT_EQ(text_of(file),
            "[$Version]\nupdate_info=kioslave.upd:kde4.2\n\n[Proxy Settings]\nAuthMode=0\nhttpProxy=http://127.0.0.1 7897\n"
            "ReversedException=false\nProxyType=1\nProxy Config Script=\nhttpsProxy=http://127.0.0.1 7897\n"
            "socksProxy=socks://127.0.0.1 7897\nNoProxyFor=localhost,127.0.0.0/8\n\n[Cookie Policy]\nCookieGlobalAdvice=Accept\n");
  EXPECT_EQ(*sysproxy::get_system_proxy(api), (sysproxy::Sysproxy{"127.0.0.1", "localhost;127.*", 7897, true}));

  ASSERT_TRUE(sysproxy::set_auto_proxy(api, {"http://127.0.0.1:1/commands/pac", true}));
  EXPECT_NE(text_of(file).find("ProxyType=2\nProxy Config Script=http://127.0.0.1:1/commands/pac\n"), std::string::npos);
  EXPECT_EQ(*sysproxy::get_auto_proxy(api), (sysproxy::Autoproxy{"http://127.0.0.1:1/commands/pac", true}));

  // Plasma's module switching to automatic detection: PAC with no address, which the guard's
  // record does not match, and the user's setting from then on, which turning off leaves alone.
  std::string text = text_of(file);
  text.replace(text.find("ProxyType=2"), 11, "ProxyType=3");
  std::ofstream(file) << text;
  EXPECT_EQ(*sysproxy::get_auto_proxy(api), (sysproxy::Autoproxy{"", true}));
  ASSERT_TRUE(sysproxy::unset_system_proxy(api));
  EXPECT_EQ(text_of(file), text);
}

// On Plasma both are written: kioslaverc, which the reads follow, and GNOME's settings for the GTK
// programs of the session.
TEST(DesktopProxyKioslaverc, PlasmaAlsoWritesGSettings) {
  test_support::TempDir tmp("tvn-kde-gsettings");
  const fs::path config = tmp.path / "config";
  std::string why_not;
  std::vector<std::unique_ptr<DesktopProxyStore>> also;
  also.push_back(open_gsettings_store(config / "glib-2.0" / "settings" / "keyfile", why_not));
  ASSERT_TRUE(also.back()) << why_not;
  DesktopProxyApi api(open_kioslaverc_store(config / "kioslaverc"), std::move(also));
  EXPECT_EQ(api.store_names(), (std::vector<std::string>{"kioslaverc", "GSettings"}));
  ASSERT_TRUE(sysproxy::set_system_proxy(api, {"127.0.0.1", "localhost", 7897, true}));
  EXPECT_NE(text_of(config / "kioslaverc").find("ProxyType=1\n"), std::string::npos);
  EXPECT_EQ(gsettings_get(test_support::keyfile_env(config), "org.gnome.system.proxy", "mode"), "'manual'");
}

}  // namespace
}  // namespace tolvane::platform::internet_settings
