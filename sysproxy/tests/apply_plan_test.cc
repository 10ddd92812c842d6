// The apply decision: the three modes with the guard on or off, the write order, the PAC address on
// 127.0.0.1 whatever `proxy_host` says, and the bypass table.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/test-support/temp-dir.h"
#include "libs/test-support/scoped-env.h"
#include "platform/internet-settings/standin-proxy-api.h"
#include "platform/registry/key-store.h"
#include "sysproxy/apply-plan.h"

namespace tolvane::sysproxy {
namespace {

// Runs plan_apply over the mode table and checks both records, the write order and the guard, with
// a label naming the failing row.
TEST(SystemProxyApplyPlan, ModesOrderAndGuard) {
  struct Case {
    bool enable, pac, guard;
    bool sys_on, auto_on;
    PairStep first;
    int guard_kind;  // 0 None, 1 Sysproxy, 2 Autoproxy
  };
  // Where one record is on, the other goes first: switching a record off writes a direct
  // connection and would wipe out a proxy written before it. With both off, Sysproxy leads. The
  // second row shows that a wanted guard stays empty while the system proxy is disabled.
  std::vector<Case> cases = {
      {false, false, false, false, false, PairStep::Sysproxy, 0}, {false, true, true, false, false, PairStep::Sysproxy, 0},
      {true, true, false, false, true, PairStep::Sysproxy, 0},    {true, true, true, false, true, PairStep::Sysproxy, 2},
      {true, false, false, true, false, PairStep::Autoproxy, 0},  {true, false, true, true, false, PairStep::Autoproxy, 1},
  };
  for (const auto& c : cases) {
    ApplySettings s;
    s.enable_system_proxy = c.enable;
    s.proxy_auto_config = c.pac;
    s.enable_proxy_guard = c.guard;
    auto plan = plan_apply(s, 7897, 33331);
    std::string label = fmt::format("enable {} pac {} guard {}", c.enable, c.pac, c.guard);
    EXPECT_EQ(plan.sysproxy.enable, c.sys_on) << label;
    EXPECT_EQ(plan.autoproxy.enable, c.auto_on) << label;
    EXPECT_EQ(plan.first, c.first) << label;
    EXPECT_NE(plan.first, plan.second) << label;
    // Compares with the variant's index, so the numbers in the table follow the order of
    // GuardType's alternatives and must change with it.
    EXPECT_EQ(static_cast<int>(plan.guard.index()), c.guard_kind) << label;
    // Address and port are expected in every row, even where the record is off.
    EXPECT_EQ(plan.autoproxy.url, "http://127.0.0.1:33331/commands/pac") << label;
    EXPECT_EQ(plan.sysproxy.port, 7897) << label;
  }
}

TEST(SystemProxyApplyPlan, ProxyHostSetsOnlyTheFixedProxy) {
  ApplySettings s;
  s.enable_system_proxy = true;
  s.proxy_auto_config = true;
  s.proxy_host = "192.168.1.5";
  // A PAC port other than the table's shows that the URL follows the argument.
  auto plan = plan_apply(s, 7897, 40000);
  EXPECT_EQ(plan.autoproxy.url, "http://127.0.0.1:40000/commands/pac");
  EXPECT_EQ(plan.sysproxy.host, "192.168.1.5");

  // An IPv6 host is written in brackets and reads back as the host the guard expects.
  test_support::TempDir dir("tvn-plan");
  test_support::ScopedEnv config_home("XDG_CONFIG_HOME", (dir.path / "config").string());
  platform::internet_settings::StandInProxyApi api;
  // With PAC off the fixed proxy is the second write, so its text is what ProxyServer holds
  // afterwards.
  s.proxy_auto_config = false;
  s.proxy_host = "::1";
  plan = plan_apply(s, 7897, 40000);
  ASSERT_TRUE(write_proxy_pair(api, plan.sysproxy, plan.autoproxy, plan.first, plan.second));
  EXPECT_EQ(*platform::registry::get_string(platform::registry::Hive::CurrentUser,
                                            platform::internet_settings::kInternetSettingsKey, "ProxyServer"),
            "[::1]:7897");
  // Equality covers host, bypass, port and enable, and a failed read would compare unequal too.
  // Here "[::1]:7897" splits at its last colon and loses its brackets, giving "::1" again.
  EXPECT_EQ(get_system_proxy(api), plan.sysproxy) << "no drift for the guard";
}

TEST(SystemProxyApplyPlan, BypassTable) {
  const std::string defaults =
      "localhost;127.*;192.168.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;"
      "172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;<local>";
  EXPECT_EQ(default_bypass_list(), defaults);
  EXPECT_EQ(default_windows_bypass(true, ""), defaults);
  // An empty custom list falls back to the defaults even when they are not asked for.
  EXPECT_EQ(default_windows_bypass(false, ""), defaults);
  // With the flag set the custom entries are appended after a semicolon; without it, as in the
  // next check, they replace the defaults.
  EXPECT_EQ(default_windows_bypass(true, "*.lan"), defaults + ";*.lan");
  EXPECT_EQ(default_windows_bypass(false, "*.lan"), "*.lan");
}

}  // namespace
}  // namespace tolvane::sysproxy
