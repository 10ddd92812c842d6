/*
 * Checks how a runtime is sized, how its threads are named and how the shared runtime is swapped.
 * Coroutines run on a local Runtime through block_on, called from the test's own thread. Thread
 * numbers come from one counter for the process, so tests count from the first worker's number;
 * only the death test expects zero. Tests that replace the shared runtime put the previous one
 * back.
 */
#include "libs/runtime/runtime.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include "libs/base/panic.h"
#include "libs/runtime/task.h"

namespace tolvane::runtime {
namespace {

TEST(RuntimeSizing, ProcessorsClampToOneToEightWithTwiceAsManyBlocking) {
  struct Case {
    unsigned processors;
    Sizing expected;
  };
  // An unknown count of 0 still gives one worker and two blocking threads; 64 is cut to 8 and 16.
  for (auto c : {Case{0, {1, 2}}, Case{1, {1, 2}}, Case{4, {4, 8}}, Case{8, {8, 16}},
                 Case{64, {8, 16}}}) {
    EXPECT_EQ(sizing_for(c.processors), c.expected) << c.processors << " processors";
  }
}

TEST(RuntimeSizing, RuntimeStartsTheWorkersItWasSizedFor) {
  Runtime rt(sizing_for(4));
  EXPECT_EQ(rt.worker_names().size(), 4u);
  EXPECT_EQ(rt.sizing().max_blocking, 8u);
  EXPECT_EQ(rt.blocking_threads_started(), 0u);
}

// The name must be at least as long as the prefix, or substr throws.
std::string number_of(std::string_view name) {
  return std::string(name.substr(std::string_view("clash-zelto-runtime-").size()));
}

TEST(RuntimeThreadNames, WorkersThenBlockingThreadsDrawFromOneCounter) {
  Runtime rt(sizing_for(4));
  const auto& names = rt.worker_names();
  ASSERT_EQ(names.size(), 4u);
  unsigned base = std::stoul(number_of(names[0]));
  for (unsigned i = 0; i < 4; ++i)
    EXPECT_EQ(names[i], "clash-zelto-runtime-" + std::to_string(base + i));

  // The first blocking thread, started later, takes the next number.
  auto seen = block_on(rt, []() -> Task<std::string> {
    // Without a runtime argument this uses current(), which is rt here because the coroutine runs
    // on its worker.
    auto name = co_await spawn_blocking([] { return std::string(current_thread_name()); });
    co_return name.value();
  }());
  ASSERT_TRUE(seen.has_value()) << seen.error().full();
  EXPECT_EQ(*seen, "clash-zelto-runtime-" + std::to_string(base + 4));
}

TEST(RuntimeThreadNames, OsNameIsTheShortFormAndTheFullNameIsKept) {
  Runtime rt(sizing_for(1));
  auto names = block_on(rt, []() -> Task<std::pair<std::string, std::string>> {
    // Fifteen characters and the terminating null.
    char os[16] = {};
    pthread_getname_np(pthread_self(), os, sizeof os);
    co_return std::pair{std::string(current_thread_name()), std::string(os)};
  }());
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->first, rt.worker_names()[0]);
  EXPECT_EQ(names->second, os_thread_name(names->first));
  EXPECT_TRUE(names->second.starts_with("zelto-rt-"));
  // With ten digits the nine-character prefix would make 19, so the short form has to be cut to
  // fit.
  EXPECT_LE(os_thread_name("clash-zelto-runtime-4294967295").size(), 15u);
}

// In a fresh process the very first runtime thread is number 0.
TEST(RuntimeThreadNamesDeathTest, FirstThreadOfAProcessIsNumberZero) {
  // The threadsafe style runs the test binary anew for the child, so names drawn by earlier tests
  // don't count.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Runtime rt(sizing_for(4));
        bool ok = rt.worker_names().front() == "clash-zelto-runtime-0" &&
                  rt.worker_names().back() == "clash-zelto-runtime-3";
        rt.shutdown();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeShared, InstalledRuntimeIsTheOneSpawnUses) {
  auto rt = std::make_shared<Runtime>(sizing_for(2));
  auto previous = install_shared(rt);
  EXPECT_EQ(&shared(), rt.get());
  install_shared(previous);
}

TEST(RuntimeShared, UsingItBeforeInstallationPanics) {
  auto previous = install_shared(nullptr);
  EXPECT_THROW((void)shared(), Panic);
  install_shared(previous);
}

}  // namespace
}  // namespace tolvane::runtime
