// The shell's runtime slot is filled once per process, so each case runs in a fresh process.
#include "src/main/entry.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "libs/base/panic.h"
#include "libs/runtime/runtime.h"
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
  EXPECT_EXIT(std::exit(process_entry([]() -> int { panic("boom"); }, 1)), ::testing::ExitedWithCode(101),
              "panicked: boom");
  EXPECT_EXIT(std::exit(process_entry(
                  [] {
                    platform::shell::set_async_runtime(std::make_shared<runtime::Runtime>(runtime::sizing_for(1)));
                    return 0;
                  },
                  1)),
              ::testing::ExitedWithCode(101), "already set");
}

TEST(Tolvanevpn, ProgramStartsAndEndsWithRunsCode) {
  std::string program = std::string(TOLVANE_BINARY_DIR) + "/bin/tolvanevpn";
  EXPECT_EQ(std::system(program.c_str()), 0);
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
