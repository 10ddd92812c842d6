/*
 * Drives the rotating writer on a manual clock, so file names, sizes and contents can be compared
 * exactly. A line that would pass the size limit goes into a new file, and a clean-up then thins
 * out the older ones. Tests flush before reading the current file and wait for the clean-up before
 * listing rotated files.
 */
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "libs/test-support/temp-dir.h"
#include "trace-sink/rotating-file-writer.h"
#include "trace-sink/tests/test-clock.h"

namespace tolvane::trace_sink {
namespace {
namespace fs = std::filesystem;

using test_support::TempDir;
using test_support::read_file;

TEST(RotatingLogFile, FileNames) {
  RotatingLogFile app;
  EXPECT_EQ(app.current_file_name(), "latest.log");
  EXPECT_EQ(app.file_name("2025-03-02_14-05-09"), "2025-03-02_14-05-09.log");
  RotatingLogFile core;
  core.base_name = "sidecar";
  EXPECT_EQ(core.current_file_name(), "sidecar_latest.log");
  EXPECT_EQ(core.file_name("2025-03-02_14-05-09"), "sidecar_2025-03-02_14-05-09.log");
}

TEST(RotatingFileWriter, RotatesAtTheLimitAndKeepsTheNewest) {
  testing::ScopedManualClock clk;
  TempDir dir;
  RotatingLogFile log_file;
  log_file.directory = dir.path / "sidecar";
  log_file.base_name = "sidecar";
  log_file.size_limit_kib = 128;
  log_file.keep_count = 3;
  log_file.layout = LineLayout::Message;
  auto writer = RotatingFileWriter::create(log_file);
  ASSERT_TRUE(writer) << writer.error().full();
  // A stray file of another kind stays untouched by the clean-up.
  std::ofstream(log_file.directory / "notes.log") << "keep me";

  const std::string text(73, 'x');  // 26-byte prefix + 73 + "\n" = 100 bytes a line
  const std::size_t line_bytes = 100;
  // The limit is 131072 bytes, so 1310 lines (131000 bytes) fit and the next one starts a new
  // file. After five full files, 450 lines or 45000 bytes remain in the current one.
  for (int i = 0; i < 7000; ++i) {  // 700 000 bytes: five rotations
    (*writer)->write(logging::Level::Error, "sidecar", text);
    clk->advance(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE((*writer)->flush());
  (*writer)->wait_for_cleanup();

  auto rotated = rotated_files(log_file);
  ASSERT_EQ(rotated.size(), 3u);
  // Rotations are 1310 * 250 ms = 327.5 s apart, so no two share a second and the pattern allows
  // no counter.
  std::regex name(R"(sidecar_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)");
  for (auto& p : rotated) {
    EXPECT_TRUE(std::regex_match(p.filename().string(), name)) << p;
    auto size = fs::file_size(p);
    EXPECT_LE(size, 131072u);
    EXPECT_GT(size, 131072u - line_bytes);
  }
  // Five files of 1310 lines: the newest rotation came before line 6550, 1637.5 s after the start.
  EXPECT_EQ(rotated.back().filename(), "sidecar_2025-03-02_14-32-26.log");
  EXPECT_EQ(fs::file_size(log_file.current_path()), 700000u - 5 * 131000u);
  EXPECT_TRUE(fs::exists(log_file.directory / "notes.log"));
  auto first = read_file(log_file.current_path());
  EXPECT_TRUE(first.starts_with("[2025-03-02 14:32:26.526] ") && first.ends_with(text + "\n")) << first.substr(0, 40);
}

TEST(RotatingFileWriter, SameSecondRotationsGetACounterAndAnOldFileIsContinued) {
  testing::ScopedManualClock clk;
  TempDir dir;
  RotatingLogFile log_file;
  log_file.directory = dir.path;
  log_file.size_limit_kib = 1;
  log_file.keep_count = 10;
  fs::create_directories(dir.path);
  // These 1001 bytes leave 23 free, so the first line of 92 bytes already forces a rotation. After
  // that 11 lines (1012 bytes) fit per file: 40 lines split into 11, 11, 11 and 7, which makes
  // three more rotations.
  std::ofstream(log_file.current_path()) << std::string(1000, 'o') << "\n";  // left by an earlier run

  auto writer = RotatingFileWriter::create(log_file);
  ASSERT_TRUE(writer);
  std::string msg(60, 'y');
  for (int i = 0; i < 40; ++i) (*writer)->write(logging::Level::Info, "app", msg);  // 40 * 92 bytes, same second
  ASSERT_TRUE((*writer)->flush());
  (*writer)->wait_for_cleanup();
  auto rotated = rotated_files(log_file);
  ASSERT_EQ(rotated.size(), 4u);
  EXPECT_EQ(rotated[0].filename(), "2025-03-02_14-05-09.log");
  EXPECT_EQ(rotated[1].filename(), "2025-03-02_14-05-09_1.log");
  EXPECT_EQ(rotated[3].filename(), "2025-03-02_14-05-09_3.log");
  EXPECT_TRUE(read_file(rotated[0]).starts_with(std::string(1000, 'o')));
}

TEST(RotatingFileWriter, ReconfigureMovesOrKeepsTheOldOneOnFailure) {
  testing::ScopedManualClock clk;
  TempDir dir;
  RotatingLogFile log_file;
  log_file.directory = dir.path / "a";
  auto writer = RotatingFileWriter::create(log_file);
  ASSERT_TRUE(writer);
  (*writer)->write(logging::Level::Warn, "app", "one");

  std::ofstream(dir.path / "file") << "x";
  auto bad = log_file;
  bad.directory = dir.path / "file" / "sub";
  // The parent is a plain file, so the directory cannot be made. The writer must keep its old
  // file, which then receives the second line.
  auto st = (*writer)->reconfigure(bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().full().starts_with("failed to create log directory ")) << st.error().full();
  (*writer)->write(logging::Level::Warn, "app", "two");

  auto moved = log_file;
  moved.directory = dir.path / "b";
  moved.layout = LineLayout::Message;
  ASSERT_TRUE((*writer)->reconfigure(moved));
  (*writer)->write(logging::Level::Warn, "app", "three");
  ASSERT_TRUE((*writer)->flush());
  // No flush came between these two lines and the move, so reconfigure itself must write out what
  // was still buffered for the old file.
  EXPECT_EQ(read_file(log_file.current_path()),
            "[2025-03-02 14:05:09.026] WARN one\n[2025-03-02 14:05:09.026] WARN two\n");
  EXPECT_EQ(read_file(moved.current_path()), "[2025-03-02 14:05:09.026] three\n");

  auto creating = RotatingFileWriter::create(bad);
  EXPECT_FALSE(creating);
}

}  // namespace
}  // namespace tolvane::trace_sink
