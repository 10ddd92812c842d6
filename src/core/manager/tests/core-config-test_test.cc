/*
 * Checks how a configuration is put to the core's test mode and what is made of the answer.
 * run_core_config_test runs the core on a file and turns exit code and streams into an outcome;
 * validate_config_with_core writes a text to a scratch file, sends it through that run and
 * remembers the fingerprint of an accepted text. An outcome (valid, invalid, skipped, busy) is
 * kept apart from an error, which means that no verdict was reached. The tests steer both through
 * the fixture's core name, folders and environment knobs, which stay set until they are changed or
 * unset.
 */
#include "src/core/manager/core-config-test.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/test-support/process-gone.h"
#include "libs/test-support/temp-dir.h"
#include "src/core/manager/tests/validate-fixture.h"
#include "src/utils/core-name.h"

namespace tolvane::core::manager {
namespace {

using K = ValidationFailureKind;

// Expected when a killed core wrote nothing. If it did write, its output becomes the message
// instead, as the row "killed after its output" shows.
constexpr const char* kTerminated =
    "验证进程被终止，请检查是否有安全软件阻止了内核运行，或电脑 CPU/运行环境是否支持该内核程序。";

// With valid set, kind and message are not compared, so {true} is a complete expectation.
struct Expect {
  bool valid;
  K kind = K::CoreRejected;
  std::string message{};
};

// The ASSERTs here leave this helper but not the calling test, so the steps after a mismatch still
// run; name tells which call failed.
void expect_outcome(const Result<ConfigUpdateOutcome>& r, const Expect& e, const std::string& name) {
  ASSERT_TRUE(r.has_value()) << name << ": " << r.error().full();
  if (e.valid) {
    EXPECT_TRUE(r->is_valid()) << name << ": " << r->to_json();
    return;
  }
  // A null payload means the outcome is no rejection at all; stopping here keeps the lines below
  // from reading through it.
  const auto* inv = r->invalid_payload();
  ASSERT_NE(inv, nullptr) << name << ": " << r->to_json();
  // Comparing the JSON names rather than the enum values makes a mismatch print as readable text.
  EXPECT_EQ(json_name(inv->kind), json_name(e.kind)) << name;
  EXPECT_EQ(inv->message, e.message) << name;
}

using CoreConfigTest = ValidateTest;

// Each row drives the stand-in's test mode through its knobs and reads the verdict the client
// draws from the exit code and the two streams.
TEST_F(CoreConfigTest, VerdictTableThroughTheStandInKnobs) {
  fs::path good = write("good.yaml", kGoodConfig);
  fs::path bad = write("bad.yaml", "a: b: c\n");
  std::string ok = fmt::format("configuration file {} test is successful\n", good.string());
  struct Row {
    const char* name;
    fs::path file;
    std::vector<std::pair<const char*, std::string>> knobs;
    Expect expect;
  } rows[] = {
      {"accepted", good, {}, {true}},
      {"rejected by the check", bad, {},
       {false, K::YamlMapping,
        fmt::format("configuration file {} test failed: yaml: mapping values are not allowed in this context at line 1 column 5\n",
                    bad.string())}},
      {"exit 1, nothing written", good, {{"TOLVANE_CORE_TEST_VERDICT", "1"}, {"TOLVANE_CORE_TEST_STDOUT", ""}},
       {false, K::CoreRejected, "验证进程异常退出，退出码: 1"}},
      {"exit 2, stdout not UTF-8", good,
       {{"TOLVANE_CORE_TEST_VERDICT", "2"}, {"TOLVANE_CORE_TEST_STDOUT", "\\xff\\xfe\\x80bad\\n"}},
       {false, K::CoreRejected, ""}},
      {"killed, nothing written", good, {{"TOLVANE_CORE_KILL_SIGNAL", "KILL"}, {"TOLVANE_CORE_TEST_STDOUT", ""}},
       {false, K::ProcessTerminated, kTerminated}},
      {"killed after its output", good, {{"TOLVANE_CORE_KILL_SIGNAL", "KILL"}}, {false, K::ProcessTerminated, ok}},
      {"level=fatal with exit 0", good, {{"TOLVANE_CORE_TEST_FATAL", "listener crashed"}}, {false, K::CoreRejected, ok}},
      {"Fatal only", good, {{"TOLVANE_CORE_TEST_STDERR", "Fatal is only a word here\\n"}}, {true}},
      {"stderr marker, exit 0, no stdout", good,
       {{"TOLVANE_CORE_TEST_STDOUT", ""}, {"TOLVANE_CORE_TEST_STDERR", "Parse config error: dns timeout\\n"}},
       {false, K::Timeout, "Parse config error: dns timeout\n"}},
      {"stderr marker not UTF-8", good,
       {{"TOLVANE_CORE_TEST_STDOUT", ""}, {"TOLVANE_CORE_TEST_STDERR", "\\xffFATA\\n"}}, {false, K::CoreRejected, ""}},
  };
  for (const auto& row : rows) {
    // The knobs live in the environment of the test process and are inherited by the core, so
    // those of the row before must go first.
    for (const char* k : kKnobs) ::unsetenv(k);
    for (const auto& [k, v] : row.knobs) knob(k, v);
    expect_outcome(run(run_core_config_test(setup, row.file.string())), row.expect, row.name);
  }
}

TEST_F(CoreConfigTest, LogsTheRunWithTheStderrBytes) {
  logging::ScopedCapture logs;
  fs::path good = write("good.yaml", kGoodConfig);
  // The three bytes 'A', 'b' and newline are logged as [65, 98, 10]. They hold no fatal marker, so
  // the verdict stays Valid.
  knob("TOLVANE_CORE_TEST_STDERR", "Ab\\n");
  auto r = run(run_core_config_test(setup, good.string()));
  ASSERT_TRUE(r && r->is_valid());
  std::vector<std::string> got;
  // Each captured line is checked for level and module, so a stray line from elsewhere during the
  // run would fail the test too.
  for (const auto& l : logs->lines()) {
    EXPECT_EQ(l.level, logging::Level::Info) << l.message;
    EXPECT_EQ(logging::module_path_of(l.file), "app_lib::core::manager::core_config_test");
    got.push_back(l.message);
  }
  // The whole list is compared, which fixes the order and rules out extra lines: the stderr dump
  // stands between the result heading and the verdict.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "[Validate] 开始验证配置文件: " + good.string(),
                     "[Validate] 使用内核: zelto-mihomo",
                     "[Validate] 验证目录: " + home.string(),
                     "[Validate] -------- 验证结果 --------",
                     "[Validate] stderr输出:\n[65, 98, 10]",
                     "[Validate] 验证成功",
                     "[Validate] -------- 验证结束 --------",
                 }));
}

TEST_F(CoreConfigTest, FailuresThatAreNotVerdicts) {
  fs::path good = write("good.yaml", kGoodConfig);

  // This folder is never created, so the lookup of the executable fails before anything can be
  // spawned.
  core_dir = home / "no-cores";
  auto missing = run(run_core_config_test(setup, good.string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            fmt::format("failed to build validation command for core zelto-mihomo: no core executable at \"{}\"",
                        (home / "no-cores" / "zelto-mihomo").string()));

  // The real core folder is put back so that the missing home is the one thing left to fail.
  core_dir = fs::path(TOLVANE_BINARY_DIR) / "bin";
  home_missing = true;
  auto no_home = run(run_core_config_test(setup, good.string()));
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().message(), "Failed to get the app home directory");

  // Exiting: answered before any of the above is looked at, and the core never starts.
  notify::Handle::set_exiting(true);
  logging::ScopedCapture logs;
  // This name would be refused, and the home is still missing from the step above. Either would
  // give an error if it were looked at before the exiting flag.
  core_name = "no-such-core";
  auto exiting = run(run_core_config_test(setup, good.string()));
  ASSERT_TRUE(exiting);
  EXPECT_EQ(exiting->to_json(), R"({"status":"skipped","reason":"exiting"})");
  EXPECT_TRUE(logs->contains("[Validate] 应用正在退出，跳过验证"));
}

TEST_F(CoreConfigTest, SameTextTwiceRunsTheCoreOnceUntilCoreOrDataFilesChange) {
  logging::ScopedCapture logs;
  fs::path scratch = home / "clash-zelto-check.yaml";
  // The remembered fingerprint lives in the validator, so the whole sequence has to go through
  // this one object.
  auto& v = validator;

  auto first = run(validate_config_with_core(v, kGoodConfig));
  expect_outcome(first, {true}, "first");
  EXPECT_FALSE(fs::exists(scratch)) << "the scratch file goes after a Valid answer";
  EXPECT_TRUE(logs->contains("[Validate] 开始验证配置文件: " + scratch.string()));

  // From here the core would refuse anything: an answer of Valid means it did not run.
  knob("TOLVANE_CORE_TEST_VERDICT", "invalid");
  std::string refusal = fmt::format("configuration file {} test failed: rejected by TOLVANE_CORE_TEST_VERDICT\n",
                                    scratch.string());
  // Without this the "开始验证配置文件" line of the first check would still be there and break the
  // negative expectation below.
  logs->clear();
  expect_outcome(run(validate_config_with_core(v, kGoodConfig)), {true}, "same text");
  EXPECT_TRUE(logs->contains("[Validate] 配置与上次通过验证的字节一致，跳过内核检查"));
  EXPECT_FALSE(logs->contains("开始验证配置文件"));
  EXPECT_FALSE(fs::exists(scratch)) << "no scratch file is written for a remembered text";

  // Another core name: the core runs again (and now refuses); the scratch file stays.
  core_name = "zelto-mihomo-alpha";
  expect_outcome(run(validate_config_with_core(v, kGoodConfig)), {false, K::CoreRejected, refusal}, "other core");
  EXPECT_TRUE(fs::exists(scratch));
  EXPECT_TRUE(logs->contains("[Validate] 使用内核: zelto-mihomo-alpha"));

  // A rejected text is not remembered: the core is asked again. The rejection left the accepted
  // fingerprint alone, so under the original core the text is still known.
  logs->clear();
  expect_outcome(run(validate_config_with_core(v, kGoodConfig)), {false, K::CoreRejected, refusal}, "after invalid");
  EXPECT_TRUE(logs->contains("[Validate] 开始验证配置文件: " + scratch.string()));
  // The verdict knob still says invalid, so Valid can come only from the fingerprint accepted in
  // the first check.
  core_name = "zelto-mihomo";
  expect_outcome(run(validate_config_with_core(v, kGoodConfig)), {true}, "original core");
  ::unsetenv("TOLVANE_CORE_TEST_VERDICT");

  // A data file that appears changes the fingerprint, and so does its replacement.
  knob("TOLVANE_CORE_TEST_VERDICT", "invalid");
  write("geoip.metadb", "v1");
  expect_outcome(run(validate_config_with_core(v, kGoodConfig)), {false, K::CoreRejected, refusal}, "new data file");
  ::unsetenv("TOLVANE_CORE_TEST_VERDICT");
  // The core accepts again, which stores a fingerprint that includes the data file. The refusal
  // after the replacement below is therefore caused by the new content and not by the file's first
  // appearance.
  expect_outcome(run(validate_config_with_core(v, kGoodConfig)), {true}, "with data file");
  knob("TOLVANE_CORE_TEST_VERDICT", "invalid");
  // The new content is longer as well, 9 bytes against 2, so the change does not show in the write
  // time alone.
  write("geoip.metadb", "version 2");
  expect_outcome(run(validate_config_with_core(v, kGoodConfig)), {false, K::CoreRejected, refusal}, "replaced data file");
  EXPECT_FALSE(v.in_progress());
}

// The setting may carry blanks around the name (the start-up check accepts it so): the core
// named without them runs, and a blank setting is the default core.
TEST_F(CoreConfigTest, ReviewCoreNameIsTrimmedWhereTheCoreRuns) {
  fs::path good = write("good.yaml", kGoodConfig);
  for (const char* name : {"  zelto-mihomo \t", "\tzelto-mihomo-alpha\n", " "}) {
    SCOPED_TRACE(name);
    logging::ScopedCapture logs;
    core_name = name;
    auto r = run(run_core_config_test(setup, good.string()));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(r->is_valid()) << r->to_json();
    // The log must name the core after trimming, so the expected name comes from checked_core_name
    // and not from the raw setting.
    EXPECT_TRUE(logs->contains("[Validate] 使用内核: " + *utils::checked_core_name(std::string_view(name))));
  }
}

// A setting that names neither core (a hand-edited file) never reaches a spawn: the core test
// fails with the refusal before anything runs, also for a name that walks out of the folder.
class CoreManagerCoreName : public CoreConfigTest {};

TEST_F(CoreManagerCoreName, NeitherCoreIsRefusedByTheCoreTestBeforeAnythingRuns) {
  fs::path good = write("good.yaml", kGoodConfig);
  // The names cover a path that leaves the folder, an ordinary program name and a wrong letter
  // case: the comparison with the known cores is exact.
  for (const char* name : {"../x", "sh", "ZELTO-MIHOMO"}) {
    SCOPED_TRACE(name);
    core_name = name;
    auto r = run(run_core_config_test(setup, good.string()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), std::string("invalid clash core: ") + name);
  }
}

// A core whose test mode never ends (and that has started a program of its own) is stopped with
// that program after 30 s on the process clock; the check fails with a text saying so and the
// single flight is free again.
TEST_F(CoreConfigTest, ReviewCoreTestHungCoreEndsAfterItsLimit) {
  // Installed before the check is spawned, so that the 30 s limit is armed on this clock and can
  // be reached without real waiting.
  runtime::ScopedManualClock clock;
  fs::path bin = home / "bin";
  fs::create_directories(bin);
  fs::path pid_file = home / "helper.pid";
  {
    std::ofstream script(bin / "zelto-mihomo");
    // The script starts sleep in the background, writes its process id ($!) to the file for the
    // test to read, and then waits, so both processes stay alive until they are killed.
    script << "#!/bin/sh\nsleep 300 &\necho $! > '" << pid_file.string() << "'\nwait\n";
  }
  fs::permissions(bin / "zelto-mihomo", fs::perms::owner_all);
  // A copy of the fixture's setup in which only the executable folder differs; the script carries
  // the default core's name and is found in its place.
  CoreTestSetup hung = setup;
  hung.executable_dir = [bin]() -> Result<fs::path> { return bin; };
  CoreConfigValidator v{std::move(hung)};
  auto check = runtime::spawn(*rt, validate_config_with_core(v, kGoodConfig));
  pid_t helper = 0;
  // However the test ends, nothing of the fake core stays behind.
  struct Sweep {
    // A reference, because the process id is read from the file only after this guard exists.
    pid_t& helper;
    ~Sweep() {
      // A helper of 0 means that no id was read yet. It must not reach kill, where 0 addresses the
      // test's own process group.
      if (helper <= 0 || test_support::process_gone(helper)) return;
      // The group takes the fake core's shell along with the helper. The test for more than 1
      // matters because kill(-1) would signal every process the user may signal.
      if (pid_t group = ::getpgid(helper); group > 1) ::kill(-group, SIGKILL);
      ::kill(helper, SIGKILL);
    }
  } sweep{helper};
  // The limit has to be armed before the clock moves; time advanced earlier would not count
  // towards it, and 29 + 1 s would fall short.
  ASSERT_TRUE(clock->wait_for_timers(1));
  // The script runs in real time, so this polls for up to about 10 s (2000 times 5 ms), opening
  // the file anew each round until it holds an id.
  for (int i = 0; i < 2000 && helper == 0; ++i, ::usleep(5000)) std::ifstream(pid_file) >> helper;
  ASSERT_GT(helper, 0);
  clock->advance(std::chrono::seconds(29));
  EXPECT_FALSE(check.is_finished());
  EXPECT_TRUE(v.in_progress());
  // This completes 30 s. Killing and reaping the core still take real time, hence the polling
  // below instead of an immediate check.
  clock->advance(std::chrono::seconds(1));
  for (int i = 0; i < 2000 && !check.is_finished(); ++i) ::usleep(5000);
  ASSERT_TRUE(check.is_finished()) << "the check is still running past its limit";
  auto r = run(check.join());
  ASSERT_FALSE(r);
  // Reported as an error and not as an Invalid outcome: a core that never answered has not judged
  // the configuration.
  EXPECT_EQ(r.error().message(), fmt::format("validation core zelto-mihomo did not finish checking {} within 30 s; "
                                             "it was stopped",
                                             (home / "clash-zelto-check.yaml").string()));
  EXPECT_FALSE(v.in_progress());
  // The helper went with the core.
  EXPECT_TRUE(test_support::process_gone_within(helper));
}

TEST(CheckFingerprint, EveryInputCounts) {
  test_support::TempDir tmp("tolvane-fingerprint");
  const fs::path& dir = tmp.path;
  fs::path exe = dir / "zelto-mihomo";
  std::ofstream(exe) << "core";
  // The baseline that the rows are compared with; each row changes one input of this call, except
  // the last, which moves one letter from the name to the text.
  auto base = check_fingerprint("mode: rule\n", "zelto-mihomo", exe, dir);
  EXPECT_EQ(base, check_fingerprint("mode: rule\n", "zelto-mihomo", exe, dir)) << "stable";
  struct Row {
    const char* name;
    std::uint64_t value;
  } rows[] = {
      {"text", check_fingerprint("mode: global\n", "zelto-mihomo", exe, dir)},
      {"core name", check_fingerprint("mode: rule\n", "zelto-mihomo-alpha", exe, dir)},
      {"no executable path", check_fingerprint("mode: rule\n", "zelto-mihomo", std::nullopt, dir)},
      {"no home", check_fingerprint("mode: rule\n", "zelto-mihomo", exe, std::nullopt)},
      // The separator keeps text and name apart: "ab"+"c" is not "a"+"bc".
      {"split moved", check_fingerprint("mode: rule\nz", "elto-mihomo", exe, dir)},
  };
  for (const auto& r : rows) EXPECT_NE(r.value, base) << r.name;

  std::ofstream(exe, std::ios::app) << "-bigger";
  EXPECT_NE(check_fingerprint("mode: rule\n", "zelto-mihomo", exe, dir), base) << "executable size";
  // The baseline is taken anew because the executable has grown from 4 to 11 bytes; the old value
  // would differ whatever the data files do.
  auto sized = check_fingerprint("mode: rule\n", "zelto-mihomo", exe, dir);
  // The first entry leaves the access time alone, the second sets the write time to a fixed
  // moment. The content of GeoSite.dat is not touched, so its write time alone must change the
  // fingerprint.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 500}};
  std::ofstream(dir / "GeoSite.dat") << "x";
  auto with_file = check_fingerprint("mode: rule\n", "zelto-mihomo", exe, dir);
  EXPECT_NE(with_file, sized) << "data file appeared";
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "GeoSite.dat").c_str(), times, 0), 0);
  EXPECT_NE(check_fingerprint("mode: rule\n", "zelto-mihomo", exe, dir), with_file) << "write time";
}

TEST_F(CoreConfigTest, OverlappingChecksTheSecondIsBusyAtOnce) {
  logging::ScopedCapture logs;
  auto& v = validator;
  // The core takes its time before answering, long enough for the second request to arrive.
  knob("TOLVANE_CORE_START_DELAY_MS", "1500");
  auto first = runtime::spawn(*rt, validate_config_with_core(v, kGoodConfig));
  // The deadline is on the real clock, so a check that never raises the flag fails the test after
  // 10 s instead of hanging it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!v.in_progress() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(v.in_progress());

  // This has to arrive within the core's 1.5 s delay. Busy comes back as an outcome, not as an
  // error, and without waiting for the first check.
  auto second = run(validate_config_with_core(v, "mode: global\n"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->is_busy());
  EXPECT_TRUE(logs->contains("[Validate] 验证已在进行中，跳过新的验证请求"));
  EXPECT_TRUE(v.in_progress()) << "the running check keeps the flag";

  expect_outcome(run(first.join()), {true}, "first");
  EXPECT_FALSE(v.in_progress());
  ::unsetenv("TOLVANE_CORE_START_DELAY_MS");
  // The text that was turned away as busy is now checked normally, with the delay removed.
  expect_outcome(run(validate_config_with_core(v, "mode: global\n")), {true}, "after release");
}

// Each way out tried here, a skip and three kinds of error, must clear the in-progress flag; one
// left set would make later checks answer busy.
TEST_F(CoreConfigTest, ExitingAfterTheScratchFileIsWrittenAndFailuresReleaseTheFlag) {
  auto& v = validator;
  fs::path scratch = home / "clash-zelto-check.yaml";

  notify::Handle::set_exiting(true);
  auto exiting = run(validate_config_with_core(v, kGoodConfig));
  ASSERT_TRUE(exiting);
  EXPECT_EQ(exiting->to_json(), R"({"status":"skipped","reason":"exiting"})");
  EXPECT_TRUE(fs::exists(scratch)) << "written before the core test looked at the flag";
  EXPECT_FALSE(v.in_progress());
  // Has to be reset, or the steps below would be answered with the same skip and never reach their
  // own failures.
  notify::Handle::set_exiting(false);

  core_dir = home / "no-cores";
  auto missing_core = run(validate_config_with_core(v, kGoodConfig));
  ASSERT_FALSE(missing_core);
  EXPECT_TRUE(missing_core.error().message().starts_with("failed to build validation command for core zelto-mihomo: "));
  EXPECT_FALSE(v.in_progress());

  core_dir = fs::path(TOLVANE_BINARY_DIR) / "bin";
  home_missing = true;
  auto no_home = run(validate_config_with_core(v, kGoodConfig));
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().message(), "Failed to get the app home directory");
  EXPECT_FALSE(v.in_progress());

  // The scratch file's folder is gone: the atomic write's error.
  home_missing = false;
  // The home path is known again but its folder no longer exists, so the check already fails at
  // the temporary file from which the scratch file is made.
  fs::remove_all(home);
  auto unwritable = run(validate_config_with_core(v, kGoodConfig));
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().message().starts_with("failed to create temporary file ")) << unwritable.error().full();
  EXPECT_FALSE(v.in_progress());
}

}  // namespace
}  // namespace tolvane::core::manager
