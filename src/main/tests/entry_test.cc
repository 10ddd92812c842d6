// The shell's runtime slot is filled once per process, so each case runs in a fresh process.
#include "src/main/entry.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <signal.h>

#include "libs/base/panic.h"
#include "libs/runtime/runtime.h"
#include "libs/test-support/temp-dir.h"
#include "platform/shell/runtime-slot.h"
#include "src/main/tests/program-process.h"

namespace tolvane::main {
namespace {

class EntryDeathTest : public ::testing::Test {
 protected:
  EntryDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EntryDeathTest, RunsExitCodeBecomesTheProcessExitCode) {
  for (int code : {0, 1}) {
    EXPECT_EXIT(std::exit(process_entry([code] { return code; }, 4)), ::testing::ExitedWithCode(code), "");
  }
}

TEST_F(EntryDeathTest, RunSeesTheRegisteredRuntimeSizedFromTheProcessors) {
  EXPECT_EXIT(std::exit(process_entry(
                  [] {
                    auto rt = platform::shell::async_runtime();
                    bool ok = rt && &runtime::shared() == rt.get() &&
                              rt->sizing() == runtime::Sizing{8, 16} &&
                              rt->worker_names().front() == "clash-zelto-runtime-0";
                    return ok ? 0 : 3;
                  },
                  64)),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(EntryDeathTest, APanicOrASecondRegistrationEndsWith101) {
  // The report names the place the panic was raised.
  EXPECT_EXIT(std::exit(process_entry([]() -> int { panic("boom"); }, 1)), ::testing::ExitedWithCode(101),
              "panicked at src/main/tests/entry_test.cc:[0-9]+: boom");
  EXPECT_EXIT(std::exit(process_entry(
                  [] {
                    platform::shell::set_async_runtime(std::make_shared<runtime::Runtime>(runtime::sizing_for(1)));
                    return 0;
                  },
                  1)),
              ::testing::ExitedWithCode(101), "already set");
}

// A write to a pipe whose reader is gone is an error the writer sees, never the end of the program.
TEST_F(EntryDeathTest, ReviewStdoutAWriteToAClosedPipeFailsWithoutEndingTheProgram) {
  EXPECT_EXIT(std::exit(process_entry(
                  [] {
                    int ends[2];
                    if (::pipe(ends) != 0) return 3;
                    ::close(ends[0]);
                    bool refused = ::write(ends[1], "x", 1) < 0 && errno == EPIPE;
                    return refused ? 0 : 4;
                  },
                  1)),
              ::testing::ExitedWithCode(0), "");
}

// Without a display the program serves its front end on loopback and prints the address with its
// token; the page answers there until the program is stopped.
TEST(Tolvanevpn, HeadlessProgramServesItsFrontEnd) {
  // A home of its own, so the run leaves nothing in the user's data folder.
  test_support::TempDir tmp("tvn-entry");
  test_support::Program program(tmp.path, {});
  ASSERT_TRUE(program.says("http://127.0.0.1:")) << program.err();
  std::string url = program.out().substr(program.out().find("http://127.0.0.1:"));
  url = url.substr(0, url.find_first_of("\r\n"));
  std::string fetch = "curl -s -o /dev/null -w '%{http_code}' '" + url + "'";
  FILE* code = popen(fetch.c_str(), "r");
  ASSERT_NE(code, nullptr);
  char status[8] = {0};
  bool read = fgets(status, sizeof status, code) != nullptr;
  pclose(code);
  ASSERT_TRUE(read);
  EXPECT_STREQ(status, "200");
}

// The program a test started goes with the test, also when an assertion ends the test early.
TEST(ReviewEntry, AProgramLeftByAFailedAssertionIsStopped) {
  test_support::TempDir tmp("tvn-entry-left");
  pid_t pid = 0;
  [&] {
    test_support::Program program(tmp.path, {});
    pid = program.pid();
    ASSERT_TRUE(program.says("http://127.0.0.1:")) << program.err();
    // What a failed assertion does: leave the test body here, the program still running.
  }();
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0) << "the program is still running";
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace tolvane::main

#include "src/main/run.h"

namespace tolvane::main {
namespace {

TEST(Run, ContextCarriesTheEmbeddedFrontEnd) {
  auto context = build_context_on_large_stack();
  ASSERT_TRUE(context) << context.error().message();
  ASSERT_TRUE(context->assets);
  auto index = context->assets->lookup("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<html"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::main
