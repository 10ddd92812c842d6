// Start with the system through the stand-in "schtasks" as a process: the decision table of the
// synchronisation, the definition file's bytes, the tool's failures and output decoding, and the
// legacy shortcuts' clean-up.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "libs/logging/capture.h"
#include "libs/runtime/task.h"
#include "libs/test-support/temp-dir.h"
#include "platform/process/process.h"
#include "platform/task-scheduler/task-store.h"
#include "src/utils/schtasks/auto-launch.h"

namespace tolvane::utils::schtasks {
namespace {

namespace fs = std::filesystem;
using platform::task_scheduler::StoredTask;
using platform::task_scheduler::TaskStore;

// Every test gets its own temp folder, runtime, log capture and task store. The tool runs as a
// real process, so what it must know travels in environment variables, while the code under test
// reads its variables from the map behind settings().
class OsIntegrationAutoLaunch : public ::testing::Test {
 protected:
  OsIntegrationAutoLaunch() {
    ::setenv("TOLVANE_SCHTASKS_STORE", store_path().c_str(), 1);
    // The login starts the tool writes go below the test's own folder.
    ::setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
    // Only the home itself is made. Its "tasks" folder stays absent until a definition is written,
    // which lets a test prove that nothing was.
    fs::create_directories(dir.path / "home");
    // These never enter the process environment; settings() hands them over. The APPDATA folder is
    // not created, so the shortcut clean-up only warns unless a test makes the Startup folder.
    env = {{"USERNAME", "alice"}, {"USERDOMAIN", "WORK"}, {"APPDATA", (dir.path / "appdata").string()}};
  }
  ~OsIntegrationAutoLaunch() override {
    // The variables are process-wide, so one left set would change how the tool behaves in the
    // next test.
    for (const char* knob : {"TOLVANE_SCHTASKS_STORE", "TOLVANE_SCHTASKS_FAIL", "TOLVANE_SCHTASKS_MESSAGE",
                             "TOLVANE_SCHTASKS_CODE_PAGE", "TOLVANE_SCHTASKS_BOTH", "XDG_CONFIG_HOME"})
      ::unsetenv(knob);
    // The earlier runtime goes back in before this one stops, so the shared slot does not keep
    // pointing at a runtime that is shut down.
    runtime::install_shared(previous);
    rt->shutdown();
  }

  // Declared first because the constructor body and the paths below need it; members are destroyed
  // in reverse order, so the folder outlives the others.
  test_support::TempDir dir{"tvn-autolaunch"};
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  // Must follow `rt`, which its initialiser installs; it keeps the runtime that was shared before,
  // for the destructor.
  std::shared_ptr<runtime::Runtime> previous = runtime::install_shared(rt);
  std::map<std::string, std::string> env;
  logging::ScopedCapture log;

  fs::path store_path() const { return dir.path / "registry" / "TaskScheduler.json"; }
  // A new object for each call, so a test looks at the store's file again after the tool's process
  // has changed it.
  TaskStore store() const { return TaskStore(store_path()); }

  AutoLaunchSettings settings() {
    AutoLaunchSettings s;
    s.tool = fs::path(TOLVANE_BINARY_DIR) / "bin" / "schtasks";
    // The lambda owns a copy of the map taken now. A later change to `env` shows only in settings
    // made after it.
    s.env = [vars = env](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    // The angle brackets make the escaping visible in the definition, where `<vpn>` has to appear
    // as `&lt;vpn&gt;`.
    s.exe_path = []() -> Result<fs::path> { return fs::path("/opt/tolvane/tolvane<vpn>"); };
    s.home_dir = [home = dir.path / "home"]() -> Result<fs::path> { return home; };
    return s;
  }

  Status sync(bool enable, bool admin) { return runtime::block_on(*rt, sync_auto_launch_task(enable, admin, settings())); }

  // Puts a task into the store as if an earlier run had made it.
  void seed(std::string_view name, std::string_view level) {
    // A failed assertion here returns from seed() only; the calling test is marked failed but runs
    // on.
    ASSERT_TRUE(store().put({std::string(name), std::string(level), "\xFF\xFE"}));
  }
  // The autostart entries there, by file name.
  std::vector<std::string> login_starts() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code passed, a folder that does not exist gives an end iterator and so an
    // empty list instead of an exception. Directory order is unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(dir.path / "config" / "autostart", ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<StoredTask> task(std::string_view name) {
    // The result has two layers: a store that cannot be read records a test failure, while a task
    // that is not there is a plain nullopt. An unreadable store thus cannot pass as "no task".
    auto found = store().find(name);
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
};

TEST_F(OsIntegrationAutoLaunch, EnableWithoutAdminCreatesTheUserTask) {
  ASSERT_TRUE(sync(true, false));
  auto user = task("Clash Zelto");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->run_level, "LeastPrivilege");
  EXPECT_FALSE(task("Clash Zelto (Admin)"));
  EXPECT_TRUE(fs::exists(dir.path / "home" / "tasks" / "clash-zelto-task-user.xml"));
  EXPECT_TRUE(log->contains("Created user auto-launch task"));
  EXPECT_EQ(login_starts(), std::vector<std::string>{"tolvane-task-clash-zelto.desktop"});
  // Switching off in the same test shows that the removal takes the login start away along with
  // the task.
  ASSERT_TRUE(sync(false, false));
  EXPECT_EQ(login_starts(), std::vector<std::string>{}) << "off: no login start";
}

TEST_F(OsIntegrationAutoLaunch, EnableWithoutAdminWhileTheAdminTaskExistsCreatesNothing) {
  seed("Clash Zelto (Admin)", "HighestAvailable");
  auto r = sync(true, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "admin auto-launch task exists; run the app as administrator to remove it before creating a user task");
  EXPECT_FALSE(task("Clash Zelto"));
  // No folder means the refusal came before the definition was written, not merely before the tool
  // was asked to create the task.
  EXPECT_FALSE(fs::exists(dir.path / "home" / "tasks"));
}

TEST_F(OsIntegrationAutoLaunch, EnableAsAdminReplacesTheUserTask) {
  seed("Clash Zelto", "LeastPrivilege");
  ASSERT_TRUE(sync(true, true));
  auto admin = task("Clash Zelto (Admin)");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->run_level, "HighestAvailable");
  EXPECT_FALSE(task("Clash Zelto"));
  EXPECT_TRUE(log->contains("Removed user auto-launch task"));
  // The seeded user task was put straight into the store and had no entry of its own, so the admin
  // entry is the only one expected.
  EXPECT_EQ(login_starts(), std::vector<std::string>{"tolvane-task-clash-zelto-admin.desktop"});

  // Again, with no user task left: its removal finds nothing and succeeds.
  log->clear();
  // The admin task already exists here, so this also shows that creating it a second time
  // succeeds.
  ASSERT_TRUE(sync(true, true));
  EXPECT_TRUE(log->contains("user auto-launch task not found, skipping removal"));
}

TEST_F(OsIntegrationAutoLaunch, DisableWithoutAdminReportsTheAdminTask) {
  seed("Clash Zelto", "LeastPrivilege");
  seed("Clash Zelto (Admin)", "HighestAvailable");
  // The call fails and still does part of its work: the user task is removed, and the error only
  // tells of the admin task that stays.
  auto r = sync(false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "admin auto-launch task exists; run the app as administrator to remove it");
  EXPECT_FALSE(task("Clash Zelto"));
  EXPECT_TRUE(task("Clash Zelto (Admin)")) << "a copy without rights never touches the admin task";
}

TEST_F(OsIntegrationAutoLaunch, DisableAsAdminWithNoTasksSucceeds) {
  ASSERT_TRUE(sync(false, true));
  EXPECT_TRUE(log->contains("user auto-launch task not found, skipping removal"));
  EXPECT_TRUE(log->contains("admin auto-launch task not found, skipping removal"));
}

TEST_F(OsIntegrationAutoLaunch, ToolFailures) {
  {
    auto s = settings();
    // A tool that cannot be started is a different failure from one that runs and reports an
    // error. Only the prefix is compared, since the rest is the reason for the failed start.
    s.tool = dir.path / "no-such-schtasks";
    auto r = runtime::block_on(*rt, create_auto_launch_task(TaskKind::User, s));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().full().starts_with("failed to execute schtasks: ")) << r.error().full();
  }
  ::setenv("TOLVANE_SCHTASKS_FAIL", "create", 1);
  auto r = sync(true, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "failed to create user task: ERROR: Access is denied.");

  // A removal that fails while the task is still there reports the tool's text.
  seed("Clash Zelto", "LeastPrivilege");
  ::setenv("TOLVANE_SCHTASKS_FAIL", "delete", 1);
  // The seeded task matters: removing a task that is not there counts as success, so only an
  // existing one lets the tool's failure come through. Calling the removal directly leaves the
  // admin task out of it.
  auto removed = runtime::block_on(*rt, remove_auto_launch_task(TaskKind::User, settings()));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().full(), "failed to remove user task: ERROR: Access is denied.");
}

TEST_F(OsIntegrationAutoLaunch, ToolOutputIsDecoded) {
  ::setenv("TOLVANE_SCHTASKS_FAIL", "create", 1);
  ::setenv("TOLVANE_SCHTASKS_MESSAGE", "ERREUR: Accès refusé.", 1);
  ::setenv("TOLVANE_SCHTASKS_CODE_PAGE", "437", 1);
  // In page 437 the è of "Accès" is the single byte 8A. With no lead byte before it that is not
  // valid UTF-8, so the decoding falls through to the OEM page, which is 437 by default.
  auto r = sync(true, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "failed to create user task: ERREUR: Accès refusé.");

  ::unsetenv("TOLVANE_SCHTASKS_CODE_PAGE");
  ::setenv("TOLVANE_SCHTASKS_BOTH", "1", 1);
  // The message now arrives as UTF-8 and passes unchanged. It comes on both streams, so it appears
  // twice, joined by " | ".
  r = sync(true, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "failed to create user task: ERREUR: Accès refusé. | ERREUR: Accès refusé.");

  auto s = settings();
  // Both streams are empty here, which leaves the fallback text.
  EXPECT_EQ(command_output_text(platform::process::Output{}, s), "unknown error");
  EXPECT_EQ(command_output_text(platform::process::Output{{}, {"  ", ""}, {"\tboom \r"}}, s), "boom");
  // Not UTF-8 and no page iconv knows: the broken bytes become U+FFFD.
  s.oem_code_page = 99999;
  s.ansi_code_page = 99998;
  // 82 is a continuation byte without a lead, so it alone is replaced, by EF BF BD; the letters
  // around it survive.
  EXPECT_EQ(decode_console_output("a\x82z", s), "a\xEF\xBF\xBDz");
  EXPECT_FALSE(decode_with_code_page("x", 99999));
  // Empty input succeeds even for a page that fails on "x", so it never depends on the page being
  // known.
  EXPECT_EQ(*decode_with_code_page("", 99999), "");
  // The same byte means different characters by page: in 1252 it is U+201A, the low quotation
  // mark, in 437 it is é.
  EXPECT_EQ(*decode_with_code_page("\x82", 1252), "\xE2\x80\x9A");
}

// A full disk (a file-size limit, which refuses writes as one does, root included) fails the
// definition's write with the system's reason, keeps the old definition whole and runs no tool.
class WholeTaskDefinition : public OsIntegrationAutoLaunch {};

TEST_F(WholeTaskDefinition, AFullDiskKeepsTheOldFileAndRunsNoTool) {
  const fs::path file = dir.path / "home" / "tasks" / "clash-zelto-task-user.xml";
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the old text is on disk before
  // the limit applies.
  std::ofstream(file, std::ios::binary) << "old";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process when a write passes the limit; ignored, the write
  // fails with EFBIG instead.
  auto previous_signal = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops; keeping the hard one lets the test raise it again without
  // privileges.
  rlimit small{512, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, so it is lifted before the first assertion, which could
  // otherwise leave the test with it still in force.
  Status created = runtime::block_on(*rt, create_auto_launch_task(TaskKind::User, settings()));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous_signal);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().full(), fmt::format("failed to write task xml: {} (os error {})", std::strerror(EFBIG), EFBIG));
  EXPECT_EQ(test_support::read_file(file), "old");
  // One entry means that the failed write left no partial file beside the old definition.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(store().find("Clash Zelto").value_or(std::nullopt)) << "the tool ran";
}

TEST_F(OsIntegrationAutoLaunch, DefinitionFileMatchesTheGoldenBytes) {
  // The ampersand and the outer blanks send the name through both the user id rules and the
  // escaping before it reaches the file.
  env["USERNAME"] = " a&b ";
  ASSERT_TRUE(sync(true, false));
  auto written = test_support::read_file(dir.path / "home" / "tasks" / "clash-zelto-task-user.xml");
  auto golden = test_support::read_file(fs::path(TOLVANE_SOURCE_DIR) / "src/utils/schtasks/tests/fixtures/clash-zelto-task-user.xml");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(written, golden);
  EXPECT_TRUE(written.starts_with("\xFF\xFE"));
  // A newline in UTF-16 little-endian is 0A 00. The length is given because the literal would
  // otherwise end at its zero byte.
  EXPECT_TRUE(written.ends_with(std::string("\n\0", 2)));
}

TEST_F(OsIntegrationAutoLaunch, UserIdRules) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string expected;
  };
  // A USERDOMAIN that is set but blank means no domain at all; COMPUTERNAME steps in only when
  // USERDOMAIN is not set. Hence "bob" in the second case and "PC\bob" in the third.
  std::vector<Case> cases = {
      {{{"USERNAME", "bob"}, {"USERDOMAIN", " CORP "}}, "CORP\\bob"},
      {{{"USERNAME", "bob"}, {"USERDOMAIN", "  "}, {"COMPUTERNAME", "PC"}}, "bob"},
      {{{"USERNAME", "bob"}, {"COMPUTERNAME", "PC"}}, "PC\\bob"},
      {{{"USER", "carol"}}, "carol"},
  };
  for (const auto& c : cases) {
    // Has to come before settings(), which copies the map.
    env = c.vars;
    auto id = task_user_id(settings());
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, c.expected);
  }
  env = {};
  EXPECT_EQ(task_user_id(settings()).error().full(), "failed to get current user name");
  // A name that is set but blank is its own error, distinct from a name that cannot be found.
  env = {{"USERNAME", " \t"}};
  EXPECT_EQ(task_user_id(settings()).error().full(), "current user name is empty");
  // The ampersands of the entities produced are not escaped again: the input's own `&` becomes
  // `&amp;` once.
  EXPECT_EQ(xml_escape("\"&'<>x"), "&quot;&amp;&apos;&lt;&gt;x");
}

// With neither variable set (a session started without a login shell), the name comes from the
// account database, and the domain rules still apply.
TEST_F(OsIntegrationAutoLaunch, AuditUserIdFromTheAccountDatabase) {
  AutoLaunchSettings s = settings();
  s.account_name = [] { return std::optional<std::string>("dave"); };
  env = {};
  // Only the lookup is renewed, from the map as it is now; the account name set above stays in
  // `s`.
  s.env = settings().env;
  EXPECT_EQ(task_user_id(s).value_or("?"), "dave");
  env = {{"COMPUTERNAME", "PC"}};
  s.env = settings().env;
  EXPECT_EQ(task_user_id(s).value_or("?"), "PC\\dave");
  env = {{"USER", "carol"}};
  s.env = settings().env;
  EXPECT_EQ(task_user_id(s).value_or("?"), "carol") << "the environment comes first";
  // The default asks the database for the effective user.
  const passwd* me = ::getpwuid(::geteuid());
  // The expected name is asked of the system, so the test holds for whichever user runs it,
  // provided that user has an entry.
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(AutoLaunchSettings::defaults().account_name(), std::optional<std::string>(me->pw_name));
}

TEST_F(OsIntegrationAutoLaunch, LegacyShortcutsAreRemovedOrOnlyWarnedAbout) {
  fs::path startup = dir.path / "appdata" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup";
  fs::create_directories(startup);
  std::ofstream(startup / "Clash-Zelto.lnk") << "x";
  std::ofstream(startup / "Clash Zelto.lnk") << "x";
  std::ofstream(startup / "Other.lnk") << "x";
  ASSERT_TRUE(sync(true, false));
  EXPECT_FALSE(fs::exists(startup / "Clash-Zelto.lnk"));
  EXPECT_FALSE(fs::exists(startup / "Clash Zelto.lnk"));
  // Only the two legacy names are removed; a shortcut of another name in the same folder is left
  // alone.
  EXPECT_TRUE(fs::exists(startup / "Other.lnk"));
  EXPECT_FALSE(log->contains("Failed to cleanup legacy startup shortcuts"));

  // A shortcut that cannot be deleted (a folder in its place) and a missing folder only warn.
  fs::create_directories(startup / "Clash-Zelto.lnk");
  // The folder is empty, yet the clean-up must fail on it rather than delete it, and the
  // synchronisation still succeeds.
  ASSERT_TRUE(sync(false, false));
  EXPECT_TRUE(log->contains("Failed to cleanup legacy startup shortcuts: failed to remove startup shortcut " +
                            (startup / "Clash-Zelto.lnk").string() + ": "));
  fs::remove_all(dir.path / "appdata");
  log->clear();
  ASSERT_TRUE(sync(true, false));
  EXPECT_TRUE(log->contains("Failed to cleanup legacy startup shortcuts: startup folder does not exist: "));
  // sync() builds its settings anew each time, so the next call no longer sees the variable.
  env.erase("APPDATA");
  log->clear();
  ASSERT_TRUE(sync(false, false));
  EXPECT_TRUE(log->contains("Failed to cleanup legacy startup shortcuts: failed to read APPDATA env var"));
  // The previous call had created the user task, so its absence shows that the removal went
  // through despite the failed clean-up.
  EXPECT_FALSE(task("Clash Zelto"));
}

}  // namespace
}  // namespace tolvane::utils::schtasks
