// The shell's runtime slot is filled once per process, so each case runs in a fresh process.
#include "src/main/entry.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <signal.h>

#include "libs/base/panic.h"
#include "libs/runtime/runtime.h"
#include "libs/test-support/temp-dir.h"
#include "platform/shell/runtime-slot.h"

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

// Without a display the program serves its front end on loopback and prints the address with its
// token; the page answers there until the program is stopped.
TEST(Tolvanevpn, HeadlessProgramServesItsFrontEnd) {
  std::string program = std::string(TOLVANE_BINARY_DIR) + "/bin/tolvanevpn";
  // A home of its own, so the run leaves nothing in the user's data folder.
  test_support::TempDir tmp("tvn-entry");
  const std::string data = tmp.path.string();
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME=" + data + " " + program + " 2>/dev/null";
  FILE* out = popen(("exec " + cmd + " & echo PID $!").c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[512] = {0};
  int pid = 0;
  std::string url;
  while (fgets(line, sizeof line, out)) {
    std::string l(line);
    if (l.starts_with("PID ")) pid = std::stoi(l.substr(4));
    if (auto p = l.find("http://127.0.0.1:"); p != std::string::npos) {
      url = l.substr(p);
      while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
      break;
    }
  }
  ASSERT_FALSE(url.empty());
  std::string fetch = "curl -s -o /dev/null -w '%{http_code}' '" + url + "'";
  FILE* code = popen(fetch.c_str(), "r");
  char status[8] = {0};
  ASSERT_TRUE(fgets(status, sizeof status, code));
  pclose(code);
  EXPECT_STREQ(status, "200");
  if (pid > 0) kill(pid, SIGKILL);
  pclose(out);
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
