// What a program logs before its log exists reaches the backend that takes over: in order, through
// that backend's filter, with nothing lost or doubled while other threads keep logging.
#include "libs/logging/early-lines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "libs/logging/capture.h"

namespace tolvane::logging {
namespace {

// A capture that passes Info and above, as the log's default level does.
class InfoAndUp final : public Backend {
 public:
  bool enabled(Level level, std::string_view) const override { return level >= Level::Info; }
  void write(const Record& r) override { capture.write(r); }
  CaptureBackend capture;
};

// The facade's slot empty for the test, as at a program's start, and put back after.
class KeptEarlyLines : public ::testing::Test {
 protected:
  KeptEarlyLines() : previous_(install_backend(nullptr)) {}
  ~KeptEarlyLines() override { install_backend(previous_); }

  static std::vector<std::string> messages(const CaptureBackend& c) {
    std::vector<std::string> out;
    for (const auto& l : c.lines()) out.push_back(l.message);
    return out;
  }

 private:
  std::shared_ptr<Backend> previous_;
};

TEST_F(KeptEarlyLines, HeldLinesReachTheBackendThatTakesOverInOrder) {
  ASSERT_TRUE(hold_early_lines());
  EXPECT_FALSE(hold_early_lines()) << "a hold is installed once";
  auto holder = current_backend();
  LOG_INFO(LogType::Setup, "first");
  LOG_DEBUG(LogType::Setup, "below the level");
  LOG_ERROR(LogType::Config, "failed to read zelto config: {}", "file not found");

  auto log = std::make_shared<InfoAndUp>();
  ASSERT_TRUE(try_install_backend(log));
  EXPECT_EQ(current_backend(), log);
  LOG_WARN(LogType::Setup, "after");
  // A thread that read the slot before the hand-over still reaches the log through the holder.
  holder->write(Record{Level::Info, "app", __FILE__, __LINE__, "[Setup] late"});

  EXPECT_EQ(messages(log->capture),
            (std::vector<std::string>{"[Setup] first", "[Config] failed to read zelto config: file not found",
                                      "[Setup] after", "[Setup] late"}));
  const auto lines = log->capture.lines();
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(lines[1].level, Level::Error);
  EXPECT_EQ(lines[1].target, "app");
  EXPECT_EQ(lines[1].file, __FILE__);
  EXPECT_FALSE(try_install_backend(std::make_shared<CaptureBackend>())) << "a second log is refused";
}

// The hold is bounded by lines and by bytes; past it nothing is kept and the log says how much.
TEST_F(KeptEarlyLines, AFullHoldKeepsItsBoundAndTellsWhatItLost) {
  ASSERT_TRUE(hold_early_lines());
  LOG_INFO(LogType::Setup, "{}", std::string(EarlyLines::kMaxBytes + 1, 'x'));  // larger than the whole hold
  for (std::size_t i = 0; i < EarlyLines::kMaxLines + 4; ++i) LOG_INFO(LogType::Setup, "line {}", i);
  auto log = std::make_shared<InfoAndUp>();
  ASSERT_TRUE(try_install_backend(log));
  auto got = messages(log->capture);
  ASSERT_EQ(got.size(), EarlyLines::kMaxLines + 1);
  EXPECT_EQ(got.front(), "[Setup] line 0");
  EXPECT_EQ(got[EarlyLines::kMaxLines - 1], "[Setup] line " + std::to_string(EarlyLines::kMaxLines - 1));
  EXPECT_EQ(got.back(), "[Setup] 5 lines logged before the log was set up were not kept");
  EXPECT_EQ(log->capture.lines().back().level, Level::Warn);
}

// Threads that log across the hand-over: each line arrives once, and each thread's in its order.
TEST_F(KeptEarlyLines, LinesLoggedDuringTheHandOverArriveOnceInOrder) {
  ASSERT_TRUE(hold_early_lines());
  constexpr int kThreads = 4, kLines = 200;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &started] {
      for (int i = 0; i < kLines; ++i) {
        if (i == kLines / 4) started.fetch_add(1);
        LOG_INFO(LogType::Setup, "{} {}", t, i);
      }
    });
  while (started.load() < kThreads) std::this_thread::yield();
  auto log = std::make_shared<InfoAndUp>();
  ASSERT_TRUE(try_install_backend(log));
  for (auto& th : threads) th.join();

  std::vector<int> next(kThreads, 0);
  for (const auto& m : messages(log->capture)) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(m.c_str(), "[Setup] %d %d", &t, &i), 2) << m;
    EXPECT_EQ(i, next[t]++) << "thread " << t;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

}  // namespace
}  // namespace tolvane::logging
