#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/runtime/manual-clock.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "libs/test-support/process-gone.h"
#include "libs/test-support/temp-dir.h"

namespace tolvane::platform::process {
namespace {

class ProcessTest : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  std::shared_ptr<runtime::Runtime> previous = runtime::install_shared(rt);
  ~ProcessTest() override {
    runtime::install_shared(previous);
    rt->shutdown();
  }
  Result<Output> run(Command c) { return runtime::block_on(*rt, output(std::move(c))); }
  static Command sh(std::string script) { return Command{"sh", {"-c", std::move(script)}}; }
};

TEST_F(ProcessTest, ArgumentsReachTheProgramUnchanged) {
  auto r = run(Command{"/usr/bin/printf", {"%s|", "one", "two words", "", "quote\"s", "ünï"}});
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(r->stdout_lines, std::vector<std::string>{"one|two words||quote\"s|ünï|"});
  EXPECT_EQ(r->status, (ExitStatus{0, std::nullopt}));
}

TEST_F(ProcessTest, BothStreamsLineByLineInOrderAndTheExitCode) {
  auto r = run(sh("echo out1; echo err1 >&2; echo out2; printf 'tail-no-newline'; printf 'e2\\n\\n' >&2; exit 3"));
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(r->stdout_lines, (std::vector<std::string>{"out1", "out2", "tail-no-newline"}));
  EXPECT_EQ(r->stderr_lines, (std::vector<std::string>{"err1", "e2", ""}));
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.success());
}

// A descriptor this process holds without close-on-exec (as Asio's sockets and curl's are made)
// reaches no child, on either way of starting one: the child has its three standard streams only.
TEST_F(ProcessTest, AChildGetsItsStandardStreamsAndNothingElse) {
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  for (bool die_with_parent : {false, true}) {
    SCOPED_TRACE(die_with_parent);
    // The shell's own listing of its descriptors, less the one `ls` opens to read the folder.
    Command c = sh("ls /proc/$$/fd");
    c.die_with_parent = die_with_parent;
    auto r = run(c);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(r->stdout_lines, (std::vector<std::string>{"0", "1", "2"}));
  }
  ::close(leaked);
}

TEST_F(ProcessTest, ExitCodesTable) {
  for (int code : {0, 1, 2, 101, 255}) {
    auto r = run(sh("exit " + std::to_string(code)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, (ExitStatus{code, std::nullopt})) << code;
  }
}

TEST_F(ProcessTest, EnvironmentIsInheritedSetAndRemoved) {
  ::setenv("TOLVANE_INHERITED", "from-parent", 1);
  ::setenv("TOLVANE_DROPPED", "gone", 1);
  Command c = sh("echo \"$TOLVANE_INHERITED,$TOLVANE_SET,${TOLVANE_DROPPED-unset}\"");
  c.env = {{"TOLVANE_SET", "a b=c"}};
  c.env_remove = {"TOLVANE_DROPPED"};
  auto r = run(c);
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(r->stdout_lines, std::vector<std::string>{"from-parent,a b=c,unset"});

  Command clean{"/usr/bin/env", {}};
  clean.clear_env = true;
  clean.env = {{"ONLY", "1"}};
  auto e = run(clean);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->stdout_lines, std::vector<std::string>{"ONLY=1"});
}

TEST_F(ProcessTest, WorkingFolderAndRelativeProgram) {
  test_support::TempDir tmp("tvn-proc");
  const std::filesystem::path& dir = tmp.path;
  {
    std::ofstream script(dir / "hello.sh");
    script << "#!/bin/sh\necho \"hello from $(pwd)\"\n";
  }
  std::filesystem::permissions(dir / "hello.sh", std::filesystem::perms::owner_all);
  Command c{(dir / "hello.sh").string(), {}};
  c.working_dir = dir;
  auto r = run(c);
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(r->stdout_lines, std::vector<std::string>{"hello from " + dir.string()});

  Command missing_dir{"pwd", {}};
  missing_dir.working_dir = dir / "nope";
  auto m = run(missing_dir);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().message().find("working folder"), std::string::npos) << m.error().message();
}

TEST_F(ProcessTest, MissingProgramFailsToStart) {
  auto r = run(Command{"tolvane-no-such-program", {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("No such file or directory (os error 2)"), std::string::npos)
      << r.error().message();
  auto p = run(Command{"/nonexistent/prog", {}});
  ASSERT_FALSE(p.has_value());
}

TEST_F(ProcessTest, KilledChildHasNoExitCode) {
  auto r = runtime::block_on(*rt, []() -> Task<Result<std::pair<std::string, ExitStatus>>> {
    auto child = TVN_CO_TRY(Child::spawn(Command{"sh", {"-c", "echo started; exec sleep 30"}}));
    auto first = co_await child->next_event();
    if (!first) co_return fail("no first line");
    TVN_CO_TRY(child->kill());
    auto status = co_await child->wait();
    // Killing an ended child is nothing to do.
    TVN_CO_TRY(child->kill());
    co_return std::pair{first->line, status};
  }());
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(r->first, "started");
  EXPECT_EQ(r->second, (ExitStatus{std::nullopt, SIGKILL}));
}

TEST_F(ProcessTest, LargeOutputIsNotLostAndTerminatedComesLast) {
  auto r = runtime::block_on(*rt, []() -> Task<Result<std::pair<int, bool>>> {
    auto child = TVN_CO_TRY(Child::spawn(Command{"seq", {"1", "50000"}}));
    int lines = 0;
    bool ordered = true;
    for (;;) {
      auto ev = co_await child->next_event();
      if (!ev) co_return fail("stream ended without Terminated");
      if (ev->kind == Event::Kind::Terminated) break;
      ++lines;
      if (ev->line != std::to_string(lines)) ordered = false;
    }
    auto after = co_await child->next_event();
    if (after) co_return fail("event after Terminated");
    co_return std::pair{lines, ordered};
  }());
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(r->first, 50000);
  EXPECT_TRUE(r->second);
}

TEST_F(ProcessTest, ChildSeesDefaultSigpipeEvenWhenWeIgnoreIt) {
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto r = run(Command{"grep", {"SigIgn", "/proc/self/status"}});
  ::signal(SIGPIPE, old);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->stdout_lines.size(), 1u);
  // SIGPIPE is signal 13: bit 0x1000 of the ignored mask.
  auto mask = std::stoull(r->stdout_lines[0].substr(r->stdout_lines[0].find_first_of("0123456789abcdef")), nullptr, 16);
  EXPECT_EQ(mask & 0x1000, 0u);
}

TEST_F(ProcessTest, DroppedChildIsStillDrainedAndReaped) {
  pid_t pid = 0;
  {
    auto child = Child::spawn(Command{"seq", {"1", "100000"}});
    ASSERT_TRUE(child.has_value());
    pid = (*child)->pid();
  }
  // The pump reaps the child; then the pid is no longer ours.
  for (int i = 0; i < 2000 && ::kill(pid, 0) == 0; ++i) ::usleep(5000);
  EXPECT_NE(::kill(pid, 0), 0);
}

// Dropped while the pump waits to hand over an event (its buffer full, the child blocked on a full
// pipe), the child is still drained and reaped.
class GreenDroppedChild : public ProcessTest {};

TEST_F(GreenDroppedChild, ADropWhileTheEventsAreFullStillDrainsAndReaps) {
  pid_t pid = 0;
  {
    auto child = Child::spawn(Command{"seq", {"1", "1000000"}});
    ASSERT_TRUE(child.has_value());
    pid = (*child)->pid();
    // Nobody reads: once the buffer is full the pump stops reading and the child blocks writing (the
    // kernel names that wait "pipe_write" or "anon_pipe_write").
    std::string wchan;
    for (int i = 0; i < 2000 && wchan.find("pipe_write") == std::string::npos; ++i) {
      ::usleep(5000);
      std::ifstream(fmt::format("/proc/{}/wchan", pid)) >> wchan;
    }
    ASSERT_NE(wchan.find("pipe_write"), std::string::npos) << wchan;
  }
  for (int i = 0; i < 2000 && ::kill(pid, 0) == 0; ++i) ::usleep(5000);
  EXPECT_NE(::kill(pid, 0), 0);
}

// A program the child started (in the background, holding the pipes) ends with the kill, so the
// child's end is seen at once.
TEST_F(ProcessTest, ReviewChildTreeKillEndsTheChildsChildren) {
  auto r = runtime::block_on(*rt, []() -> Task<Result<std::pair<pid_t, std::optional<ExitStatus>>>> {
    auto child = TVN_CO_TRY(Child::spawn(sh("sleep 300 & echo $!; wait")));
    auto first = co_await child->next_event();
    if (!first) co_return fail("no first line");
    pid_t grandchild = std::stoi(first->line);
    if (::getpgid(grandchild) != child->pid()) co_return fail("the child's child is not in the child's group");
    TVN_CO_TRY(child->kill());
    // Real time: the kernel ends both processes, no timer of ours is involved.
    auto status = co_await child->wait_for(std::chrono::seconds(20));
    co_return std::pair{grandchild, status};
  }());
  ASSERT_TRUE(r.has_value()) << r.error().full();
  ASSERT_TRUE(r->second) << "the end was not seen within 20 s";
  EXPECT_EQ(*r->second, (ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_TRUE(test_support::process_gone_within(r->first));
}

// A program that left the group keeps the pipes open: the bounded wait gives up at its limit (on
// the manual clock) and a later wait still sees the end once the pipes close.
TEST_F(ProcessTest, ReviewChildTreeBoundedWaitEndsAtItsLimit) {
  runtime::ScopedManualClock clock;
  test_support::TempDir tmp("tvn-proc-wait");
  auto pid_file = (tmp.path / "escaped.pid").string();
  auto spawned = Child::spawn(sh("setsid sh -c 'echo $$ > " + pid_file + "; exec sleep 300' & exit 0"));
  ASSERT_TRUE(spawned.has_value()) << spawned.error().full();
  std::shared_ptr<Child> child = std::move(*spawned);
  auto waiting = runtime::spawn(*rt, [](std::shared_ptr<Child> c) -> Task<std::optional<ExitStatus>> {
    co_return co_await c->wait_for(std::chrono::seconds(5));
  }(child));
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(std::chrono::seconds(5));
  auto waited = runtime::block_on(*rt, waiting.join());
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(*waited, std::nullopt);

  pid_t escaped = 0;
  for (int i = 0; i < 1000 && escaped == 0; ++i, ::usleep(5000)) {
    std::ifstream in(pid_file);
    in >> escaped;
  }
  ASSERT_GT(escaped, 0);
  ::kill(escaped, SIGKILL);
  auto after = runtime::block_on(*rt, [](std::shared_ptr<Child> c) -> Task<ExitStatus> {
    co_return co_await c->wait();
  }(child));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, (ExitStatus{0, std::nullopt}));
}

// A command that outlives its limit is stopped with what it started, and says so.
TEST_F(ProcessTest, ReviewChildTreeOutputPastItsLimitKillsTheGroup) {
  runtime::ScopedManualClock clock;
  test_support::TempDir tmp("tvn-proc-limit");
  auto pid_file = (tmp.path / "grandchild.pid").string();
  auto h = runtime::spawn(*rt, output(sh("sleep 300 & echo $! > " + pid_file + "; wait"), std::chrono::seconds(30)));
  ASSERT_TRUE(clock->wait_for_timers(1));
  pid_t grandchild = 0;
  for (int i = 0; i < 1000 && grandchild == 0; ++i, ::usleep(5000)) {
    std::ifstream in(pid_file);
    in >> grandchild;
  }
  ASSERT_GT(grandchild, 0);
  clock->advance(std::chrono::seconds(29));
  EXPECT_FALSE(h.is_finished());
  clock->advance(std::chrono::seconds(1));
  auto r = runtime::block_on(*rt, h.join());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
  EXPECT_EQ(r.error().message(), "sh did not finish within 30 s; it was stopped with the processes it started");
  EXPECT_TRUE(test_support::process_gone_within(grandchild));
}

}  // namespace
}  // namespace tolvane::platform::process
