// The proxy setter over the stand-in proxy calls and a temporary key store: the read table, the
// three write modes with the call log, dial-up entries and their failures, and what each write
// reads back as.
#include <gtest/gtest.h>

#include "libs/test-support/temp-dir.h"
#include "libs/test-support/scoped-env.h"
#include "platform/internet-settings/standin-proxy-api.h"
#include "platform/registry/key-store.h"
#include "sysproxy/sysproxy.h"

namespace tolvane::sysproxy {
namespace {

namespace is = platform::internet_settings;
namespace reg = platform::registry;

// Access denied (5) on the call of that connection or at that index.
is::CallFailure failure(std::optional<std::string> connection, std::optional<std::size_t> index) {
  is::CallFailure f;
  f.connection = std::move(connection);
  // Indexes count the logged calls from zero, notifications included; either selector may be left
  // empty, as the tests here do with one or the other.
  f.index = index;
  f.code = 5;
  return f;
}

class SystemProxySetter : public ::testing::Test {
 protected:
  // Declared before config_home, which is built from its path, so the folder also outlives that
  // setting when the members are destroyed in reverse order.
  test_support::TempDir dir{"tvn-sysproxy"};
  // The key store in the test's own configuration folder, where the environment points it.
  test_support::ScopedEnv config_home{"XDG_CONFIG_HOME", (dir.path / "config").string()};
  is::StandInProxyApi api;

  // A failed ASSERT_TRUE leaves only this helper: the test is marked as failed but carries on
  // after the call.
  void put(std::string_view name, reg::Value v) { ASSERT_TRUE(reg::set_value(reg::Hive::CurrentUser, is::kInternetSettingsKey, name, v)); }
  void put_text(std::string_view name, std::string_view text) { put(name, {1, reg::utf16_bytes(text)}); }
  // An absent value and a failed read both return nullopt, but the failed read also fails the
  // test, so a caller expecting absence cannot pass because of an error.
  std::optional<reg::Value> value(std::string_view name) {
    auto v = reg::get_value(reg::Hive::CurrentUser, is::kInternetSettingsKey, name);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
};

TEST_F(SystemProxySetter, ReadTable) {
  struct Case {
    std::optional<std::string> server;
    std::string host;
    std::uint16_t port;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:7897", "127.0.0.1", 7897},
      {"[::1]:7890", "::1", 7890},
      {"::1:7890", "::1", 7890},
      {"http=127.0.0.1:8080;https=127.0.0.1:8443", "127.0.0.1", 8080},
      {"https=127.0.0.1:8443; HTTP=127.0.0.1:8080", "127.0.0.1", 8080},
      {"https=10.0.0.1:3128;ftp=10.0.0.2:21", "10.0.0.1", 3128},
      {"10.0.0.1:3128;socks=10.0.0.2:1080", "", 80},
      {"Example.COM", "example.com", 80},
      {"host:99999", "host:99999", 80},
      {"host:+8080", "host", 8080},
      {"", "", 0},
      {std::nullopt, "", 0},
  };
  for (const auto& c : cases) {
    // The store keeps its value from case to case, so the absent case has to delete what the case
    // before it wrote.
    if (c.server) put_text("ProxyServer", *c.server);
    else ASSERT_TRUE(reg::delete_value(reg::Hive::CurrentUser, is::kInternetSettingsKey, "ProxyServer"));
    auto s = get_system_proxy(api);
    ASSERT_TRUE(s) << c.server.value_or("(absent)");
    EXPECT_EQ(s->host, c.host) << c.server.value_or("(absent)");
    EXPECT_EQ(s->port, c.port) << c.server.value_or("(absent)");
  }
  put("ProxyServer", reg::dword_value(5));
  EXPECT_EQ(get_system_proxy(api)->port, 0) << "a number is no server text";
  EXPECT_EQ(api.open_keys(), 0u) << "every read closes its key";
}

TEST_F(SystemProxySetter, EnableBypassAndAutoConfigReads) {
  put("ProxyEnable", reg::dword_value(1));
  EXPECT_TRUE(get_system_proxy(api)->enable);
  // The length of 4 is needed because the literal starts with zero bytes and would otherwise end
  // up empty.
  put("ProxyEnable", reg::Value{5, std::string("\0\0\0\1", 4)});
  EXPECT_TRUE(get_system_proxy(api)->enable) << "big-endian 1";
  // Only the number 1 reads as on; another nonzero number does not.
  put("ProxyEnable", reg::dword_value(2));
  EXPECT_FALSE(get_system_proxy(api)->enable);
  put_text("ProxyEnable", "1");
  EXPECT_FALSE(get_system_proxy(api)->enable);

  // The two extra zero bytes add one more UTF-16 null to close the list, and it must not show up
  // as a trailing line feed.
  put("ProxyOverride", reg::Value{7, reg::utf16_bytes(std::string("a\0b", 3)) + std::string(2, '\0')});
  EXPECT_EQ(get_system_proxy(api)->bypass, "a\nb") << "a multi-string's separators become line feeds";
  put("ProxyOverride", reg::Value{2, reg::utf16_bytes("%HOST%;<local>")});
  EXPECT_EQ(get_system_proxy(api)->bypass, "%HOST%;<local>") << "expandable text is not expanded";

  EXPECT_EQ(get_auto_proxy(api), (Autoproxy{"", false}));
  // Whether PAC is on follows from the value being present, not from its text: absent reads as
  // off, present but empty as on.
  put_text("AutoConfigURL", "");
  EXPECT_EQ(get_auto_proxy(api), (Autoproxy{"", true}));

  // A key that cannot be opened is an error, unlike an absent value, which reads as a default.
  api.fail_open(2);
  auto r = get_system_proxy(api);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SysproxySetterError::Kind::Io);
  EXPECT_EQ(r.error().display(), "The system cannot find the file specified. (os error 2)");
}

TEST_F(SystemProxySetter, WritesAndWhatTheyReadBackAs) {
  // Seeded so that the check for its absence below proves that the fixed-proxy write removes it.
  put_text("AutoConfigURL", "http://old/pac");
  ASSERT_TRUE(set_system_proxy(api, {"127.0.0.1", "", 7897, true}));
  auto calls = api.calls();
  // One successful set with no dial-up entries logs three calls, the write and then two
  // notifications, so the later sets begin at indexes 3 and 6.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (is::CallRecord{"per_connection", std::nullopt, 75, 3, {"127.0.0.1:7897", ""}}));
  EXPECT_EQ(calls[1].option, 95u);
  EXPECT_EQ(calls[2].option, 37u);
  EXPECT_EQ(get_system_proxy(api), (Sysproxy{"127.0.0.1", "", 7897, true}));
  EXPECT_FALSE(value("AutoConfigURL"));

  ASSERT_TRUE(set_system_proxy(api, {"ignored", "x", 1, false}));
  EXPECT_EQ(api.calls()[3], (is::CallRecord{"per_connection", std::nullopt, 75, 1, {}})) << "direct writes the flags only";
  EXPECT_EQ(get_system_proxy(api), (Sysproxy{"127.0.0.1", "", 7897, false})) << "direct leaves server and bypass";

  ASSERT_TRUE(set_auto_proxy(api, {"http://127.0.0.1:33331/commands/pac", true}));
  EXPECT_EQ(api.calls()[6], (is::CallRecord{"per_connection", std::nullopt, 75, 13, {"http://127.0.0.1:33331/commands/pac"}}));
  EXPECT_EQ(get_auto_proxy(api), (Autoproxy{"http://127.0.0.1:33331/commands/pac", true}));
  // The PAC write also turns the fixed proxy off, since one set of flags covers both modes.
  EXPECT_FALSE(get_system_proxy(api)->enable);

  ASSERT_TRUE(set_system_proxy(api, {"::1", "<local>", 7897, true}));
  EXPECT_EQ(reg::text_of_utf16(value("ProxyServer")->bytes), "[::1]:7897");
  EXPECT_EQ(get_system_proxy(api), (Sysproxy{"::1", "<local>", 7897, true})) << "the brackets come off again";
  // Four successful sets, each announcing itself once per option.
  EXPECT_EQ(api.notifications(95), 4u);
  EXPECT_EQ(api.notifications(37), 4u);
}

TEST_F(SystemProxySetter, DialUpEntries) {
  api.set_ras_entries({"Work VPN", "Home", "Dial"});
  // Entries are written in order after the default connection, so Work VPN succeeds, Home fails
  // and Dial is not reached; the notifications come last and are skipped too.
  api.fail_call(failure(std::string("Home"), std::nullopt));
  auto r = set_system_proxy(api, {"127.0.0.1", "", 7897, true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SysproxySetterError::Kind::SystemCall);
  EXPECT_EQ(r.error().display(), "Windows system call failed: Access is denied. (os error 5)");
  auto written = api.ras_writes();
  EXPECT_EQ(written.size(), 1u);
  EXPECT_TRUE(written.contains("Work VPN"));
  EXPECT_EQ(api.notifications(95), 0u);
  EXPECT_TRUE(get_system_proxy(api)->enable) << "the default connection keeps what was written";

  // Enumeration troubles count as no entries; only the heap's own failures are errors.
  is::StandInProxyApi other;
  other.set_ras_entries({"A"});
  other.fail_alloc(true);
  EXPECT_EQ(enumerate_ras_entries(other)->size(), 0u);
  // Each trouble is cleared before the next is set, so that every result has a single cause.
  other.fail_alloc(false);
  other.set_ras_codes(std::nullopt, 632);
  EXPECT_EQ(enumerate_ras_entries(other)->size(), 0u);
  other.set_ras_codes(std::nullopt, std::nullopt);
  EXPECT_EQ(*enumerate_ras_entries(other), std::vector<std::string>{"A"});
  // Failing to release the memory is an error even though the same entries were just read
  // successfully.
  other.fail_free(87);
  EXPECT_EQ(enumerate_ras_entries(other).error().kind, SysproxySetterError::Kind::SystemCall);
  other.fail_free(std::nullopt);
  other.fail_heap(8);
  EXPECT_FALSE(enumerate_ras_entries(other));
}

TEST_F(SystemProxySetter, PairStopsAtTheFirstFailure) {
  ASSERT_TRUE(write_proxy_pair(api, {"h", "", 1, false}, {"http://x/pac", true}, PairStep::Sysproxy, PairStep::Autoproxy));
  // The first pair used indexes 0 to 5 and the PAC-off write 6 to 8, so 9 is the fixed-proxy
  // write.
  api.fail_call(failure(std::nullopt, 9));  // the second write of the second pair
  auto r = write_proxy_pair(api, {"h", "", 1, true}, {"", false}, PairStep::Autoproxy, PairStep::Sysproxy);
  ASSERT_FALSE(r);
  // Counts the steps that finished before the failure: here PAC was already off when the fixed
  // proxy failed.
  EXPECT_EQ(r.error().completed, 1);
  EXPECT_EQ(r.error().error.full(), "Windows system call failed: Access is denied. (os error 5)");
  // The failed call took index 9 and no notifications followed it, so the next write is 10.
  api.fail_call(failure(std::nullopt, 10));  // the first write of the third pair
  r = write_proxy_pair(api, {"h", "", 1, true}, {"", false}, PairStep::Sysproxy, PairStep::Autoproxy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().completed, 0);
}

}  // namespace
}  // namespace tolvane::sysproxy
