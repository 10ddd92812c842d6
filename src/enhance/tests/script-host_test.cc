// The script host as a program of its own: one host kept and reused with nothing of one run reaching
// the next, replaced after a memory stop, named for itself, started as a file where memory files
// are refused, and a host that cannot start answered as the host's failure, tried again next run.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "libs/test-support/temp-dir.h"
#include "libs/test-support/test-user.h"
#include "src/enhance/script-engine.h"
#include "src/enhance/script-host-wire.h"
#include "src/enhance/tests/host-children.h"

namespace tolvane::enhance {
namespace {

namespace fs = std::filesystem;
using testing::script_host_children;

constexpr std::string_view kHostConfig = R"({"mode":"rule"})";
// The kernel keeps 15 bytes of a process's name: what `ps` shows of "tolvane-script-host".
const std::string kShownName = std::string(kScriptHostProgram.substr(0, 15));

pid_t the_ready_host() {
  const auto hosts = script_host_children();
  EXPECT_EQ(hosts.size(), 1u);
  return hosts.empty() ? 0 : hosts.front().pid;
}

TEST(WholeScriptHost, OneHostServesRunAfterRunWithNothingOfTheLastOneLeft) {
  auto first = evaluate_script("var leaked = 1; globalThis.kept = {n: 2}; Object.prototype.polluted = 3;"
                               "function main(c){ c.first = true; return c }",
                               kHostConfig, "p");
  ASSERT_TRUE(first.completion) << first.completion.error().message();
  EXPECT_EQ(*first.completion, R"({"mode":"rule","first":true})");
  const pid_t host = the_ready_host();
  ASSERT_NE(host, 0);

  auto second = evaluate_script("function main(c){ c.seen = [typeof leaked, typeof kept, typeof ({}).polluted,"
                                " typeof main]; return c }",
                                kHostConfig, "p");
  ASSERT_TRUE(second.completion) << second.completion.error().message();
  EXPECT_EQ(*second.completion, R"({"mode":"rule","seen":["undefined","undefined","undefined","function"]})");
  ASSERT_TRUE(check_script_syntax("function main(c){ return c }"));
  EXPECT_EQ(the_ready_host(), host);

  // As the system shows it: its own name, its own file beside the program's, never a memory file.
  const auto shown = script_host_children();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].comm, kShownName);
  EXPECT_EQ(fs::path(shown[0].exe).filename(), kScriptHostProgram);
  EXPECT_EQ(fs::path(shown[0].argv0).filename(), kScriptHostProgram);
  EXPECT_EQ(shown[0].exe.find("memfd"), std::string::npos) << shown[0].exe;
}

TEST(WholeScriptHost, AHostStoppedForMemoryIsReplacedAndTheNextRunPasses) {
  ASSERT_TRUE(evaluate_script("function main(c){ return c }", kHostConfig, "p").completion);
  const pid_t before = the_ready_host();
  EngineLimits tight;
  tight.memory_limit_bytes = 160ull << 20;
  auto stopped = evaluate_script("function main(c){ new Uint8Array(3.5 * 2**30).fill(1); return c }", kHostConfig, "p",
                                 tight);
  ASSERT_FALSE(stopped.completion);
  EXPECT_EQ(stopped.completion.error().message(), script_memory_limit_text(tight.memory_limit_bytes));
  const pid_t after = the_ready_host();
  EXPECT_NE(after, before);
  EXPECT_NE(after, 0);
  auto next = evaluate_script("function main(c){ c.n = new Uint8Array(32 << 20).fill(1).length; return c }", kHostConfig,
                              "p", tight);
  ASSERT_TRUE(next.completion) << next.completion.error().message();
  EXPECT_EQ(*next.completion, R"({"mode":"rule","n":33554432})");
  // A host killed from outside while it waited is replaced as well (once the kill has ended it: one
  // that dies as a run begins fails that run as the host's own failure).
  const pid_t killed = the_ready_host();
  ::kill(killed, SIGKILL);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !script_host_children().empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(script_host_children().empty());
  auto again = evaluate_script("function main(c){ return c }", kHostConfig, "p");
  ASSERT_TRUE(again.completion) << again.completion.error().message();
}

// A run that makes about 150 MiB of garbage, strings of 1 KB.
constexpr const char* kGarbageRun =
    "function main(c){ var a = []; for (var i = 0; i < 150000; i++) a.push('x'.repeat(1000) + i); c.n = a.length; "
    "return c }";

// What a run left free stays with the host for a run that follows, but it counts as that run's own:
// after a run that left 150 MiB free, a run under a 160 MiB bound that holds 250 MiB of the same
// kind of memory is stopped, as it would be in a fresh host.
TEST(WholeScriptHost, MemoryALastRunLeftFreeCountsAsTheNextRunsOwn) {
  auto first = evaluate_script(kGarbageRun, kHostConfig, "p");
  ASSERT_TRUE(first.completion) << first.completion.error().message();
  EXPECT_EQ(*first.completion, R"({"mode":"rule","n":150000})");
  EngineLimits tight;
  tight.memory_limit_bytes = 160ull << 20;
  auto held = evaluate_script("function main(c){ var a = []; for (var i = 0; i < 250000; i++) a.push('y'.repeat(1000) + i);"
                              " c.n = a.length; return c }",
                              kHostConfig, "p", tight);
  ASSERT_FALSE(held.completion) << *held.completion;
  EXPECT_EQ(held.completion.error().message(), script_memory_limit_text(tight.memory_limit_bytes));
}

std::size_t resident_of(pid_t pid) {
  std::ifstream statm(fs::path("/proc") / std::to_string(pid) / "statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Waits up to 30 s for `done`.
template <class F>
bool within_30s(F&& done) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Once no run follows, the host gives back what the last one left and is as small as a kept host
// may be.
TEST(WholeScriptHost, AnIdleHostGivesBackWhatTheLastRunLeft) {
  ASSERT_TRUE(evaluate_script(kGarbageRun, kHostConfig, "p").completion);
  const pid_t host = the_ready_host();
  ASSERT_NE(host, 0);
  EXPECT_TRUE(within_30s([&] { return resident_of(host) <= kScriptHostKeepBytes; }))
      << (resident_of(host) >> 20) << " MiB still resident";
  EXPECT_EQ(the_ready_host(), host);
  ASSERT_TRUE(evaluate_script("function main(c){ return c }", kHostConfig, "p").completion);
  EXPECT_EQ(the_ready_host(), host);
}

// The start of a process's stack, which each start of a program places anew (unless the system
// places everything at fixed addresses).
std::string stack_start(pid_t pid) {
  std::istringstream stat(testing::read_text(fs::path("/proc") / std::to_string(pid) / "stat"));
  std::string field;
  for (int i = 0; i < 28 && stat >> field; ++i) {
  }
  return field;
}

// A host still larger than a kept one after giving back what runs left (here every host: the bound
// is set to one byte) starts afresh in place: the same process under its own name and file, and it
// answers the next run.
TEST(WholeScriptHost, AHostThatGrewStartsAfreshInPlace) {
  stop_script_hosts();
  ::setenv("TOLVANE_SCRIPT_HOST_KEEP_BYTES", "1", 1);
  ASSERT_TRUE(evaluate_script(kGarbageRun, kHostConfig, "p").completion);
  ::unsetenv("TOLVANE_SCRIPT_HOST_KEEP_BYTES");
  const pid_t host = the_ready_host();
  ASSERT_NE(host, 0);
  const std::string before = stack_start(host);
  if (testing::read_text("/proc/sys/kernel/randomize_va_space") != "0\n") {
    EXPECT_TRUE(within_30s([&] { return stack_start(host) != before; })) << "the host started afresh";
  }
  auto next = evaluate_script("function main(c){ c.again = true; return c }", kHostConfig, "p");
  ASSERT_TRUE(next.completion) << next.completion.error().message();
  EXPECT_EQ(*next.completion, R"({"mode":"rule","again":true})");
  const auto shown = script_host_children();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].pid, host);
  EXPECT_EQ(shown[0].comm, kShownName);
  EXPECT_EQ(fs::path(shown[0].exe).filename(), kScriptHostProgram);
  EXPECT_EQ(fs::path(shown[0].argv0).filename(), kScriptHostProgram);
  stop_script_hosts();
}

// Two runs at once each have a host; afterwards one is kept ready and the other is gone.
TEST(WholeScriptHost, TwoRunsAtOnceEachHaveAHostAndOneIsKept) {
  std::vector<std::string> answers(4);
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < answers.size(); ++i)
    runs.emplace_back([&answers, i] {
      auto run = evaluate_script(fmt::format("var mine = {}; function main(c){{ c.i = mine; return c }}", i), kHostConfig,
                                 "p");
      answers[i] = run.completion ? *run.completion : run.completion.error().message();
    });
  for (auto& t : runs) t.join();
  for (std::size_t i = 0; i < answers.size(); ++i)
    EXPECT_EQ(answers[i], fmt::format(R"({{"mode":"rule","i":{}}})", i));
  EXPECT_EQ(script_host_children().size(), 1u);
}

struct Probe {
  test_support::TempDir dir{"tvn-script-host"};
  fs::path program = dir.path / "script-host-probe";
  Probe() { fs::copy_file(fs::path(TOLVANE_BINARY_DIR) / "tests" / "script-host-probe", program); }
  static std::string installed_host() { return (fs::path(TOLVANE_BINARY_DIR) / "bin" / kScriptHostProgram).string(); }
};

// Beside the program a host file that cannot be run, then none, then the installed one: the first
// answers are the host's own failure with the system's reason, never a syntax error, and once the
// host is there the same process runs and checks scripts.
TEST(WholeScriptHost, AHostThatCannotStartIsItsOwnFailureAndTheNextRunTriesAgain) {
  Probe probe;
  const fs::path beside = probe.dir.path / kScriptHostProgram;
  std::ofstream(beside) << "#!/bin/sh\n";
  ::chmod(beside.c_str(), 0644);
  auto ran = test_support::run_to_end({probe.program.string(), "run", "check", "put-host", "/nowhere/host", "run",
                                       "put-host", Probe::installed_host(), "run", "check"});
  ASSERT_EQ(ran.code, 0) << ran.out;
  const std::string denied = fmt::format("script host failed to start: {}: Permission denied (os error 13)", beside.string());
  const std::string missing =
      fmt::format("script host failed to start: {}: No such file or directory (os error 2)", beside.string());
  EXPECT_EQ(ran.out, fmt::format("run host {0}\ncheck host {0}\nput-host ok\nrun host {1}\nput-host ok\n"
                                 "run ok {{\"mode\":\"rule\",\"ran\":true}}\ncheck ok \n",
                                 denied, missing));
}

// Where memory files cannot be made (a seccomp filter refuses them, as hardened systems do), scripts
// run, and the host shows under its own name; also as an ordinary user.
TEST(WholeScriptHost, ScriptsRunWhereMemoryFilesAreRefusedAlsoAsTheTestUser) {
  const std::string probe = (fs::path(TOLVANE_BINARY_DIR) / "tests" / "script-host-probe").string();
  const std::string expected = fmt::format("memfd refused\nrun ok {{\"mode\":\"rule\",\"ran\":true}}\ncheck ok \n"
                                           "names {} {} {}\n",
                                           kShownName, kScriptHostProgram, kScriptHostProgram);
  auto ran = test_support::run_to_end({probe, "--no-memfd", probe, "memfd", "run", "check", "names"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, expected);

  test_support::TempDir base("tvn-script-host-user");
  test_support::give_to_test_user(base.path);
  auto as_user = test_support::run_to_end(
      test_support::as_test_user(base.path, probe, {"--no-memfd", probe, "memfd", "run", "check", "names"}));
  EXPECT_EQ(as_user.code, 0);
  EXPECT_EQ(as_user.out, expected);
}

// A program killed outright takes its hosts with it: none is left running.
TEST(WholeScriptHost, HostsEndWithTheProgramHoweverItEnds) {
  const std::string probe = (fs::path(TOLVANE_BINARY_DIR) / "tests" / "script-host-probe").string();
  auto ran = test_support::run_to_end({probe, "run", "pids", "die"});
  EXPECT_EQ(ran.code, 128 + SIGKILL) << ran.out;
  const auto at = ran.out.find("pids ");
  ASSERT_NE(at, std::string::npos) << ran.out;
  const pid_t host = static_cast<pid_t>(std::stol(ran.out.substr(at + 5)));
  ASSERT_GT(host, 0);
  // Gone, or a zombie waiting for whoever took it over to reap it.
  auto running = [&] {
    const std::string stat = testing::read_text(fs::path("/proc") / std::to_string(host) / "stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       running() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(running());
}

}  // namespace
}  // namespace tolvane::enhance
