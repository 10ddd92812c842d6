// The system-information record and its commands: the pure rules with Windows facts, the record on
// this Linux machine, the registration's first-wins rule, the three commands on the recording shell
// and the uptime on the manual clock.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "libs/runtime/manual-clock.h"
#include "libs/test-support/temp-dir.h"
#include "platform/shell/recording/recording-shell.h"
#include "system-info/platform-record.h"
#include "system-info/sysinfo-commands.h"

namespace tolvane::system_info {
namespace {

// Stands in for a Windows machine. The fields are public so that a test can change or clear one
// fact and build another record; the defaults describe an unelevated user on a build above the
// Windows 11 threshold.
struct WindowsFacts final : PlatformInfoProvider {
  std::optional<std::string> product = "Windows 10 Pro";
  std::optional<std::string> build = "22631";
  std::uint32_t arch = 9;
  std::optional<TokenFacts> facts = TokenFacts{};
  std::string system_name() override { return "Windows"; }
  std::optional<std::string> product_name() override { return product; }
  std::optional<std::string> build_number() override { return build; }
  std::uint32_t architecture_code() override { return arch; }
  std::optional<TokenFacts> token() override { return facts; }
};

TEST(OsIntegrationSystemInfo, ProductNameRule) {
  EXPECT_EQ(windows_product_name("Windows 10 Pro", "22000"), "Windows 11 Pro");
  EXPECT_EQ(windows_product_name("Windows 10 Pro", "19045"), "Windows 10 Pro");
  // No space follows the 10, so the pattern does not match although the build is high enough.
  EXPECT_EQ(windows_product_name("Windows 10", "22631"), "Windows 10");
  // Trailing text makes the build unusable even though its leading digits reach the threshold.
  EXPECT_EQ(windows_product_name("Windows 10 Pro", "22000x"), "Windows 10 Pro");
  EXPECT_EQ(windows_product_name("Windows 10 Pro", std::nullopt), "Windows 10 Pro");
  // Two occurrences check that the replacement goes on past the first match.
  EXPECT_EQ(windows_product_name("Windows 10 Home / Windows 10 Pro", "99999"), "Windows 11 Home / Windows 11 Pro");
}

TEST(OsIntegrationSystemInfo, ArchitectureTables) {
  // Codes 4, 8, 11 and 15 have no case of their own and check the fallback name.
  std::vector<std::pair<std::uint32_t, std::string_view>> codes = {
      {0, "x86"},   {1, "mips"}, {2, "alpha"},   {3, "powerpc"}, {4, "x86_64"}, {5, "arm"},   {6, "ia64"},  {7, "alpha64"},
      {8, "x86_64"}, {9, "x86_64"}, {10, "ia32"}, {11, "x86_64"}, {12, "arm64"}, {13, "arm"}, {14, "ia32"}, {15, "x86_64"}};
  for (auto [code, name] : codes) EXPECT_EQ(architecture_name(code), name) << code;
  std::vector<std::pair<std::string_view, std::uint32_t>> machines = {
      {"x86_64", 9}, {"aarch64", 12}, {"i686", 0}, {"i386", 0}, {"armv7l", 5}, {"riscv64", 9}};
  for (auto [machine, code] : machines) EXPECT_EQ(architecture_code_of_machine(machine), code) << machine;
}

TEST(OsIntegrationSystemInfo, PrivilegeDecision) {
  using I = TokenFacts::Integrity;
  // Full elevation decides by itself: medium integrity and an unanswered membership do not matter.
  EXPECT_TRUE(is_administrator(TokenFacts{true, I::Medium, std::nullopt}));
  EXPECT_TRUE(is_administrator(TokenFacts{false, I::High, true}));
  EXPECT_FALSE(is_administrator(TokenFacts{false, I::High, false}));
  EXPECT_FALSE(is_administrator(TokenFacts{false, I::High, std::nullopt}));
  // The membership path asks for exactly High, so System integrity does not pass even for a
  // member.
  EXPECT_FALSE(is_administrator(TokenFacts{false, I::System, true}));
  EXPECT_FALSE(is_administrator(std::nullopt));
}

TEST(OsIntegrationSystemInfo, RecordFromWindowsFacts) {
  WindowsFacts facts;
  // The outer facts is the provider, the inner one its optional token, which holds a value by
  // default.
  facts.facts->elevation_full = true;
  auto p = make_platform(facts, "2.0.2");
  EXPECT_EQ(p.system_name, "Windows");
  EXPECT_EQ(p.system_version, "Windows 11 Pro");
  EXPECT_EQ(p.system_kernel_version, "22631");
  EXPECT_EQ(p.system_arch, "x86_64");
  EXPECT_EQ(p.app_core_mode, "NotRunning");
  EXPECT_TRUE(p.app_is_admin);
  // With all three optional facts cleared, the same provider now shows each fallback of the
  // record.
  facts.product.reset();
  facts.build.reset();
  facts.facts.reset();
  p = make_platform(facts, "2.0.2");
  EXPECT_EQ(p.system_version, "Null");
  EXPECT_EQ(p.system_kernel_version, "Null");
  EXPECT_FALSE(p.app_is_admin);
  EXPECT_EQ(version_text(1, 2, 3, "beta.1", "7"), "1.2.3-beta.1+7");
  EXPECT_EQ(version_text(2, 0, 2, "", ""), "2.0.2");
}

TEST(OsIntegrationSystemInfo, RecordFromThisMachine) {
  test_support::TempDir dir("tvn-sysinfo");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // provider reads it. PRETTY_NAME sits between two other lines to check that they are skipped.
  std::ofstream(dir.path / "os-release") << "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n";
  LinuxPlatformInfo linux_facts(dir.path / "os-release");
  auto p = make_platform(linux_facts, "2.0.2");
  EXPECT_EQ(p.system_name, "Linux");
  EXPECT_EQ(p.system_version, "Debian GNU/Linux 12 (bookworm)");
  // The release text differs between machines, so the test checks only that uname supplied one.
  EXPECT_NE(p.system_kernel_version, "Null");
  // Holds for root and ordinary users alike, as long as the environment does not set
  // TOLVANE_TOKEN_NOT_ELEVATED to "1".
  EXPECT_EQ(p.app_is_admin, ::geteuid() == 0);
  // Creating the provider does not open the file; the missing path shows only when the product
  // name is asked for.
  LinuxPlatformInfo missing(dir.path / "none");
  EXPECT_EQ(make_platform(missing, "2.0.2").system_version, "Null");
  EXPECT_EQ(pretty_name_of("PRETTY_NAME=plain\n"), "plain");
  // Also has no final line feed, so it covers a value that ends with the text itself.
  EXPECT_EQ(pretty_name_of("PRETTY_NAME=\"a \\\"q\\\"\""), "a \"q\"");
  EXPECT_EQ(pretty_name_of("NAME=x"), std::nullopt);
}

// The knob of tests that run as root but need an unelevated token.
TEST(OsIntegrationSystemInfo, TokenNotElevatedKnob) {
  LinuxPlatformInfo facts;
  ::setenv("TOLVANE_TOKEN_NOT_ELEVATED", "1", 1);
  // Not privileged whatever the uid: for root the variable holds the flag down, for others it is
  // false already.
  EXPECT_FALSE(make_platform(facts, "2.0.2").app_is_admin);
  ::setenv("TOLVANE_TOKEN_NOT_ELEVATED", "0", 1);
  // The variable is read at each call, so the same provider sees the new value. "0" counts as not
  // set, and the uid decides again.
  EXPECT_EQ(make_platform(facts, "2.0.2").app_is_admin, ::geteuid() == 0);
  ::unsetenv("TOLVANE_TOKEN_NOT_ELEVATED");
}

// Gives each command test a fresh application, a manual clock and Windows facts. The clock is
// declared before the application, so it is built first and destroyed last.
class OsIntegrationSystemInfoCommands : public ::testing::Test {
 protected:
  // The destructor body runs before the members are destroyed, so app is still valid here.
  ~OsIntegrationSystemInfoCommands() override { app->end_loop(); }
  runtime::ScopedManualClock manual;
  std::shared_ptr<platform::shell::RecordingApp> app = platform::shell::RecordingApp::create();
  WindowsFacts facts;
  std::shared_ptr<PlatformState> registered() {
    // Registers through the same function as the plugin but with the Windows facts, then hands
    // back the state the application holds.
    EXPECT_TRUE(register_platform_state(app->handle(), facts, "2.0.2"));
    return app->handle().state<PlatformState>();
  }
};

TEST_F(OsIntegrationSystemInfoCommands, SecondRegistrationKeepsTheFirst) {
  auto first = registered();
  first->set_app_core_mode("Sidecar");
  // Changed facts and another version would show up in the state if the second record replaced the
  // first.
  facts.product = "Other";
  EXPECT_TRUE(register_platform_state(app->handle(), facts, "9.9.9"));
  auto again = app->handle().state<PlatformState>();
  // Compares the shared pointers, so it must be the very same object, not an equal copy.
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->snapshot().app_version, "2.0.2");
}

TEST_F(OsIntegrationSystemInfoCommands, SystemInfoAndDiagnosticText) {
  auto state = registered();
  EXPECT_EQ(sys_info_json_text(state->snapshot()),
            R"({"system_name":"Windows","system_version":"Windows 11 Pro","system_kernel_version":"22631",)"
            R"("system_arch":"x86_64","app_version":"2.0.2","app_core_mode":"NotRunning","app_is_admin":false})");
  // Changing the mode after registration checks that the commands read the current state.
  state->set_app_core_mode("Service");
  EXPECT_EQ(platform::shell::answer_text(get_system_info(*state)),
            sys_info_json_text(state->snapshot()));
  EXPECT_EQ(platform::shell::answer_tree(get_system_info(*state))["app_core_mode"], "Service");

  ASSERT_TRUE(export_diagnostic_info(*state, *app->clipboard));
  EXPECT_EQ(*app->clipboard->read_text(),
            "System Name: Windows\nSystem Version: Windows 11 Pro\nSystem kernel Version: 22631\nSystem Arch: x86_64\n"
            "Zelto Version: 2.0.2\nRunning Mode: Service\nIs Admin: false");

  // With the clipboard held elsewhere the write fails, and the command must pass that error on
  // unchanged.
  app->clipboard->set_held_elsewhere(true);
  auto held = export_diagnostic_info(*state, *app->clipboard);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().full(), "The native clipboard is not accessible due to being held by another party.");
}

TEST_F(OsIntegrationSystemInfoCommands, UptimeOnTheProcessClock) {
  auto state = registered();
  // The manual clock has not moved since registration, so start and now are equal.
  EXPECT_EQ(get_app_uptime(*state), 0u);
  manual->advance(std::chrono::seconds(1));
  EXPECT_EQ(get_app_uptime(*state), 1000u);
  // Total is now 1,002,999 microseconds; the cast cuts off the fraction, giving 1002 rather than
  // 1003.
  manual->advance(std::chrono::microseconds(2999));
  EXPECT_EQ(get_app_uptime(*state), 1002u);
}

}  // namespace
}  // namespace tolvane::system_info
