// The desktop's proxy setting at its edges, through the real stores: a kept file that cannot be
// believed never makes the program's own write the user's, one kept value no key takes falls back
// to that key's default while the others come back, and a key the administrator locked is named as
// locked (dconf, in a CTest case of its own under a private session bus). The desktop settings
// helper, which runs GNOME's store on GIO's default backend, answers as the store in this process
// does, and its own failures (not there, not a program, silent, stuck) are its own.
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/test-support/command-output.h"
#include "libs/test-support/fixed-address-bus.h"
#include "libs/test-support/gsettings.h"
#include "libs/test-support/scoped-env.h"
#include "libs/test-support/temp-dir.h"
#include "libs/test-support/untrusted-file.h"
#include "platform/internet-settings/desktop-proxy-api.h"
#include "platform/internet-settings/desktop-settings-wire.h"
#include "platform/internet-settings/kept-proxy-values.h"
#include "sysproxy/sysproxy.h"

namespace tolvane::platform::internet_settings {
namespace {
namespace edge {

namespace fs = std::filesystem;
using sysproxy::PairStep;

constexpr const char* kPac = "http://127.0.0.1:33211/commands/pac";
const sysproxy::Sysproxy kOwn{"127.0.0.1", "localhost;127.*;<local>", 7897, true};

void on(ProxyApi& api) {
  auto written = sysproxy::write_proxy_pair(api, kOwn, {kPac, false}, PairStep::Autoproxy, PairStep::Sysproxy);
  ASSERT_TRUE(written) << written.error().error.full();
}
void off(ProxyApi& api) {
  sysproxy::Sysproxy was = kOwn;
  was.enable = false;
  auto global = sysproxy::set_system_proxy(api, was);
  ASSERT_TRUE(global) << global.error().display();
  auto pac = sysproxy::unset_system_proxy(api);
  ASSERT_TRUE(pac) << pac.error().display();
}

class DesktopEdgeStores : public ::testing::Test {
 protected:
  // GNOME's store alone, or on Plasma kioslaverc first with GNOME's beside it.
  std::unique_ptr<DesktopProxyApi> api(bool plasma = false) const {
    std::string why_not;
    auto store = open_gsettings_store(config / "glib-2.0" / "settings" / "keyfile", why_not);
    EXPECT_TRUE(store) << why_not;
    std::vector<std::unique_ptr<DesktopProxyStore>> also;
    if (!plasma) return std::make_unique<DesktopProxyApi>(std::move(store), std::move(also), "", kept);
    also.push_back(std::move(store));
    return std::make_unique<DesktopProxyApi>(open_kioslaverc_store(config / "kioslaverc"), std::move(also), "", kept);
  }
  std::string view() const {
    return test_support::command_output("env " + env + " gsettings list-recursively org.gnome.system.proxy");
  }
  void set(const std::string& schema, const std::string& key, const std::string& value) const {
    ASSERT_EQ(test_support::gsettings_set(env, "org.gnome.system.proxy" + schema, key, value), 0) << key;
  }

  test_support::TempDir tmp{"tvn-edge"};
  fs::path config = tmp.path / "config";
  fs::path kept = tmp.path / "home" / std::string(kKeptProxyFile);
  std::string env = test_support::keyfile_env(config);
};

// Killed with its proxy on, a run leaves its write and a kept file; the file is then damaged. The
// next run, which knows its own writes, turns its proxy on and off, or only starts and puts right
// what the earlier one left: either way the desktop ends at its defaults, never at the loopback
// proxy, on GNOME and on Plasma (kioslaverc's other groups stay). A proxy of the user's own over
// the same damaged file is never touched.
TEST_F(DesktopEdgeStores, AnUntrustedKeptFileNeverMakesTheProgramsOwnWriteTheUsers) {
  const std::string defaults = view();
  const auto kinds = test_support::untrusted_file_kinds(tmp.path / "elsewhere.json", 65534, kKeptMaxBytes);
  enum class NextRun { OnAndOff, StartOnly };
  for (const auto& c : kinds) {
    for (NextRun next : {NextRun::OnAndOff, NextRun::StartOnly}) {
      for (bool plasma : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (next == NextRun::OnAndOff ? ", on and off" : ", a start") + (plasma ? ", Plasma" : ""));
        if (c.needs_root && ::geteuid() != 0) continue;
        std::error_code ec;
        fs::remove_all(config, ec);
        fs::remove_all(kept, ec);
        fs::create_directories(config);
        if (plasma) std::ofstream(config / "kioslaverc") << "[Cookie Policy]\nCookieGlobalAdvice=Accept\n";
        { on(*api(plasma)); }  // and killed
        ASSERT_NE(view(), defaults);
        c.make(kept, test_support::read_file(kept));
        logging::ScopedCapture log;
        auto run = api(plasma);
        if (next == NextRun::OnAndOff) {
          on(*run);
          off(*run);
        } else {
          ASSERT_TRUE(sysproxy::put_back_leftover(*run, kOwn, sysproxy::Autoproxy{kPac, false}));
        }
        EXPECT_EQ(view(), defaults);
        EXPECT_EQ(view().find("127.0.0.1"), std::string::npos) << view();
        if (plasma) {
          const std::string kde = test_support::read_file(config / "kioslaverc");
          EXPECT_EQ(kde.find("127.0.0.1"), std::string::npos) << kde;
          EXPECT_EQ(kde.find("ProxyType"), std::string::npos) << kde;
          EXPECT_NE(kde.find("[Cookie Policy]\nCookieGlobalAdvice=Accept\n"), std::string::npos) << kde;
        }
        EXPECT_TRUE(log->contains("nothing of the user's proxy settings is taken as kept")) << "the file is not believed";
      }
    }
  }

  // The user's own proxy over a damaged file is the user's.
  std::error_code ec;
  fs::remove_all(config, ec);
  fs::remove_all(kept, ec);
  set("", "mode", "manual");
  set("", "ignore-hosts", "['intranet.example']");
  set(".http", "host", "corp.example");
  set(".http", "port", "3128");
  const std::string users = view();
  fs::create_directories(kept.parent_path());
  std::ofstream(kept) << "{\"GSettings\": {\"user\": [";
  auto run = api();
  ASSERT_TRUE(sysproxy::put_back_leftover(*run, kOwn, sysproxy::Autoproxy{kPac, false}));
  off(*run);
  EXPECT_EQ(view(), users);
}

// A run's PAC write left behind with nothing believable kept goes back to the desktop's "none"; the
// user's other keys, which a PAC write leaves alone, stay.
TEST_F(DesktopEdgeStores, ALeftoverPacWriteGoesBackToNoneAndLeavesTheRest) {
  set("", "ignore-hosts", "['intranet.example']");
  set(".http", "host", "corp.example");
  const std::string users = view();
  {
    auto crashed = api();
    auto written = sysproxy::write_proxy_pair(*crashed, {"127.0.0.1", "localhost", 7897, false}, {kPac, true}, PairStep::Sysproxy,
                                              PairStep::Autoproxy);
    ASSERT_TRUE(written) << written.error().error.full();
  }
  EXPECT_EQ(test_support::gsettings_get(env, "org.gnome.system.proxy", "mode"), "'auto'");
  fs::remove(kept);
  // Its server's port differs from run to run: the loopback PAC address is the program's all the same.
  ASSERT_TRUE(sysproxy::put_back_leftover(*api(), kOwn, sysproxy::Autoproxy{"http://127.0.0.1:40000/commands/pac", false}));
  EXPECT_EQ(view(), users);
}

// A kept file with one value no key takes (an older or edited one: mode 'bogus') is no reason to
// refuse the off: that key goes back to its default, every other kept key comes back as it was.
TEST_F(DesktopEdgeStores, OneInvalidKeptValueFallsBackToItsDefaultAndTheOthersComeBack) {
  set("", "mode", "manual");
  set("", "ignore-hosts", "['intranet.example']");
  set(".http", "host", "corp.example");
  set(".http", "port", "3128");
  const std::string users = view();
  on(*api());
  std::string text = test_support::read_file(kept);
  const auto at = text.find("\"'manual'\"");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 10, "\"'bogus'\"");
  std::ofstream(kept, std::ios::trunc) << text;

  logging::ScopedCapture log;
  off(*api());
  EXPECT_EQ(test_support::gsettings_get(env, "org.gnome.system.proxy", "mode"), "'none'");
  std::string expected = users;
  expected.replace(expected.find("mode 'manual'"), 13, "mode 'none'");
  EXPECT_EQ(view(), expected);
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(log->contains("the kept value 'bogus' of mode is no value of that key: the key goes back to its default"));

  // Straight on the store: a port out of range and a text of another type are refused alone.
  std::string why_not;
  auto store = open_gsettings_store(config / "glib-2.0" / "settings" / "keyfile", why_not);
  ASSERT_TRUE(store->put_back({{"mode", "'manual'"}, {"http/port", "70000"}, {"https/port", "'not a number'"}, {"socks/host", "'s.example'"}}));
  EXPECT_EQ(test_support::gsettings_get(env, "org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(test_support::gsettings_get(env, "org.gnome.system.proxy.http", "port"), "8080");
  EXPECT_EQ(test_support::gsettings_get(env, "org.gnome.system.proxy.https", "port"), "0");
  EXPECT_EQ(test_support::gsettings_get(env, "org.gnome.system.proxy.socks", "host"), "'s.example'");
}

// An administrator's dconf lock (a profile with a file-db and a lock, as `dconf compile` makes it),
// with the session bus there: the write and the put-back answer that the key is locked and name it,
// and speak of no bus; the desktop is as it was.
TEST(DesktopEdgeLocked, ALockedKeyIsNamedAsTheAdministratorsLock) {
  const char* bus = std::getenv("TOLVANE_DCONF_TEST_BUS");
  if (!bus || !*bus) GTEST_SKIP() << "runs in its own CTest case under dbus-run-session";
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config_home, nullptr);
  const fs::path site = fs::path(config_home) / "site";
  fs::create_directories(site / "db.d" / "locks");
  std::ofstream(site / "db.d" / "00-proxy") << "[system/proxy]\nmode='none'\n";
  std::ofstream(site / "db.d" / "locks" / "proxy") << "/system/proxy/mode\n";
  ASSERT_EQ(std::system(("dconf compile '" + (site / "db").string() + "' '" + (site / "db.d").string() + "'").c_str()), 0);
  std::ofstream(site / "profile") << "user-db:user\nfile-db:" << (site / "db").string() << "\n";
  // Before GIO makes its backend, which reads the profile once.
  ::setenv("DCONF_PROFILE", (site / "profile").c_str(), 1);
  EXPECT_EQ(test_support::command_output("gsettings writable org.gnome.system.proxy mode"), "false");

  std::string why_not;
  auto store = open_gsettings_store(std::nullopt, why_not);
  ASSERT_TRUE(store) << why_not;
  DesktopProxyStore& gsettings = *store;
  DesktopProxyApi api(std::move(store), {});
  auto written = sysproxy::set_system_proxy(api, kOwn);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, sysproxy::SysproxySetterError::Kind::NotSupport);
  const std::string text = written.error().to_error().full();
  EXPECT_NE(text.find("GNOME's proxy setting org.gnome.system.proxy mode is locked by the system's administrator"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("bus"), std::string::npos) << text;
  EXPECT_TRUE(written.error().to_error().is(ErrorKind::Unavailable));
  EXPECT_EQ(test_support::gsettings_get("", "org.gnome.system.proxy.http", "host"), "''") << "nothing was written";

  Status put = gsettings.put_back({{"mode", "'manual'"}});
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().full().find("org.gnome.system.proxy mode is locked by the system's administrator"), std::string::npos)
      << put.error().full();
  EXPECT_TRUE(sysproxy::unset_system_proxy(api)) << "nothing of the program's to undo";
}

using namespace std::chrono_literals;

fs::path installed_helper() { return fs::path(TOLVANE_BINARY_DIR) / "bin" / std::string(kDesktopSettingsProgram); }

// The helper on GIO's default backend made the keyfile one by the environment it inherits: its
// write, read, keep and put-back are the in-process store's, its texts too, and a warning it gives
// (a kept value no key takes) reaches this process's log.
TEST(DesktopEdgeBusHelper, TheHelperAnswersAsTheStoreInThisProcessDoes) {
  test_support::TempDir tmp("tvn-helper");
  const fs::path config = tmp.path / "config";
  test_support::ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  test_support::ScopedEnv config_home("XDG_CONFIG_HOME", config.string());
  std::string why_not;
  auto helper = open_gsettings_helper_store(installed_helper().string(), 4s, why_not);
  ASSERT_TRUE(helper) << why_not;
  auto here = open_gsettings_store(config / "glib-2.0" / "settings" / "keyfile", why_not);
  ASSERT_TRUE(here) << why_not;

  DesktopProxySettings s;
  s.mode = DesktopProxyMode::Manual;
  s.ignore_hosts = {"localhost", "10.0.0.0/8", "n\u00e4he.example"};
  s.http = {"127.0.0.1", 7897};
  s.https = {"::1", 7898};
  s.socks = {"socks.example", 1080};
  ASSERT_TRUE(helper->write(s));
  EXPECT_EQ(here->read(), helper->read());
  EXPECT_EQ(*here->read(), s);
  const auto kept = helper->keep();
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *here->keep());

  logging::ScopedCapture log;
  StoreKeys back = *kept;
  back[0].second = "'bogus'";
  ASSERT_TRUE(helper->put_back(back));
  EXPECT_TRUE(log->contains("the kept value 'bogus' of mode is no value of that key: the key goes back to its default"));
  EXPECT_EQ(here->read()->mode, DesktopProxyMode::None);
  for (const StoreKeys& refused : {StoreKeys{{"nope", "'x'"}}, StoreKeys{{"mode", std::nullopt}, {"http/enabled", "true"}}}) {
    Status by_helper = helper->put_back(refused), by_here = here->put_back(refused);
    ASSERT_FALSE(by_helper);
    ASSERT_FALSE(by_here);
    EXPECT_EQ(by_helper.error().full(), by_here.error().full());
    EXPECT_EQ(by_helper.error().kind(), by_here.error().kind());
  }

  // The memory backend keeps nothing: the helper's check says so, as the store's own did.
  test_support::ScopedEnv memory("GSETTINGS_BACKEND", "memory");
  EXPECT_EQ(open_gsettings_helper_store(installed_helper().string(), 4s, why_not), nullptr);
  EXPECT_NE(why_not.find("GSettings has no backend that keeps settings (only GMemorySettingsBackend)"), std::string::npos)
      << why_not;
}

struct HelperCase {
  const char* name;
  const char* script;  // none: no file at all
  unsigned mode;
  const char* says;
  bool blames_the_bus;  // only a helper that did run and got no answer may
};

// A helper that is not there, is no program, ends without an answer, answers what is no answer, or
// never answers: each read and write answers the helper's own failure as an unavailable store, with
// its cause (the desktop's only as the likely cause of a helper stuck past its limit, which is
// stopped there); the check at the open is no verdict: the store is made, and every operation tries
// again.
TEST(DesktopEdgeBusHelper, TheHelpersOwnFailuresAreItsOwn) {
  const HelperCase cases[] = {
      {"missing", nullptr, 0, "did not start: No such file or directory (os error 2)", false},
      {"not a program", "#!/bin/sh\n", 0644, "did not start: Permission denied (os error 13)", false},
      {"silent", "#!/bin/sh\nexit 3\n", 0755, "ended with exit code 3 without an answer", false},
      {"garbled", "#!/bin/sh\nprintf '\\005\\000\\000\\000\\000\\000\\000\\000hello'\nexec sleep 30\n", 0755,
       "answered malformed desktop settings answer", false},
      {"stuck", "#!/bin/sh\nexec sleep 30\n", 0755,
       "was stopped after 300 ms without an answer (dconf or the session bus did not answer in time)", true},
  };
  for (const HelperCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp("tvn-helper");
    const fs::path helper = tmp.path / std::string(kDesktopSettingsProgram);
    if (c.script) {
      std::ofstream(helper) << c.script;
      fs::permissions(helper, fs::perms(c.mode));
    }
    logging::ScopedCapture log;
    std::string why_not;
    const auto started = std::chrono::steady_clock::now();
    auto store = open_gsettings_helper_store(helper.string(), 300ms, why_not);
    ASSERT_TRUE(store) << why_not;
    EXPECT_TRUE(log->contains(c.says));
    auto read = store->read();
    Status written = store->write(DesktopProxySettings{});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    for (const Error& e : {read.error(), written.error()}) {
      EXPECT_TRUE(e.is(ErrorKind::Unavailable)) << e.full();
      EXPECT_EQ(e.message(), "GNOME's proxy settings could not be reached: the program's desktop settings helper " +
                                 helper.string() + " " + c.says);
      if (!c.blames_the_bus) {
        EXPECT_EQ(e.full().find("bus"), std::string::npos) << e.full();
      }
    }
  }
}

// What comes back from a helper is read within its bounds: a record cut short, of another kind or
// of garbage is refused, never read past.
TEST(DesktopEdgeBusHelper, AnAnswerThatIsNoRecordIsRefused) {
  SettingsAnswer answer;
  answer.fail_with(Error(ErrorKind::Unavailable, "inner").context("outer"));
  answer.warnings = {"w"};
  answer.keys = {{"mode", "'manual'"}, {"http/host", std::nullopt}};
  const std::string bytes = encode_settings_answer(answer);
  auto back = decode_settings_answer(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->error().chain(), (std::vector<std::string>{"outer", "inner"}));
  EXPECT_TRUE(back->error().is(ErrorKind::Unavailable));
  EXPECT_EQ(back->keys, answer.keys);
  for (const std::string& bad : {bytes.substr(0, bytes.size() - 3), std::string(), std::string("garbage"),
                                 encode_settings_request(SettingsRequest{}), bytes + "x"})
    EXPECT_FALSE(decode_settings_answer(bad)) << bad.size();
}

// Counts KIO's reparse notices on the bus at `address` on a connection of its own, under a context
// of its own.
class KioNoticeListener {
 public:
  explicit KioNoticeListener(const std::string& address) {
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_)
      g_dbus_connection_signal_subscribe(
          bus_, nullptr, "org.kde.KIO.Scheduler", "reparseSlaveConfiguration", "/KIO/Scheduler", nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer seen) {
            ++*static_cast<int*>(seen);
          },
          &seen_, nullptr);
    // The bus has the match rule once it answered a later call on the same connection.
    if (bus_)
      if (GVariant* id = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                     G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr))
        g_variant_unref(id);
    g_main_context_pop_thread_default(context_);
  }
  ~KioNoticeListener() {
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
  KioNoticeListener(const KioNoticeListener&) = delete;
  KioNoticeListener& operator=(const KioNoticeListener&) = delete;
  [[nodiscard]] bool connected() const { return bus_ != nullptr; }
  // Whether a notice came within 10 s; the default context runs meanwhile too, as the desktop
  // shell's loop runs it.
  bool heard() {
    for (int i = 0; i < 1000 && seen_ == 0; ++i) {
      while (g_main_context_iteration(context_, FALSE) || g_main_context_iteration(nullptr, FALSE)) {
      }
      if (seen_ == 0) std::this_thread::sleep_for(10ms);
    }
    return seen_ > 0;
  }

 private:
  GMainContext* context_ = g_main_context_new();
  GDBusConnection* bus_ = nullptr;
  int seen_ = 0;
};

// Plasma's store tells KIO to read its file again over the session bus, on a connection of its own
// each time: a bus that closed ends nothing, and one that came back at the same address hears the
// next notice.
TEST(DesktopEdgeBus, TheKioNoticeReachesABusThatCameBackAndOneThatClosedEndsNothing) {
  test_support::TempDir tmp("tvn-kio-bus");
  test_support::FixedAddressBus bus(tmp.path / "bus");
  ASSERT_TRUE(bus.start());
  test_support::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  auto store = open_kioslaverc_store(tmp.path / "kioslaverc");
  {
    KioNoticeListener listener(bus.address());
    ASSERT_TRUE(listener.connected());
    store->announce();
    EXPECT_TRUE(listener.heard());
  }
  bus.stop();
  store->announce();
  ASSERT_TRUE(bus.start());
  // The notice while the bus was gone went nowhere, and this process runs on to hear the next.
  KioNoticeListener listener(bus.address());
  ASSERT_TRUE(listener.connected());
  store->announce();
  EXPECT_TRUE(listener.heard());
}

}  // namespace edge
}  // namespace
}  // namespace tolvane::platform::internet_settings
