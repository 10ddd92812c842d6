/*
 * Checks the pipeline's stored settings and the core log's writer in a process where no trace sink
 * is installed. Stored settings shape the file descriptions built later, and the writer made by
 * the first reset serves the later ones. Both outlive a single test, so order counts: no earlier
 * test may store directories or create the writer.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "trace-sink/log-pipeline.h"
#include "libs/test-support/temp-dir.h"
#include "trace-sink/tests/test-clock.h"

namespace tolvane::trace_sink {
namespace {
namespace fs = std::filesystem;

using logging::Level;
using logging::LevelFilter;
using test_support::TempDir;
using test_support::read_file;

// This binary never starts the trace sink in-process; the process tests do that in children.
TEST(LoggingPipeline, BeforeInitTheRuntimeChangesFailButStoreTheLimits) {
  auto st = reconfigure_logging(256, 3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().full(), "failed to get tracing pipeline, make sure it init");
  // The failed call has still stored its limits; only applying them needs the running pipeline.
  EXPECT_EQ(stored_size_limit_kib(), 256u);
  EXPECT_EQ(stored_keep_count(), 3u);
  auto reload = reload_log_filter(LevelFilter::Debug);
  ASSERT_FALSE(reload);
  EXPECT_EQ(reload.error().full(), "failed to get tracing pipeline, make sure it init");
  flush_logging();  // nothing installed: a no-op
}

TEST(LoggingPipeline, DirectoriesAreFixedByTheFirstStore) {
  store_log_settings({LevelFilter::Info, "/home/a/logs", "/home/a/logs/sidecar", 100, 5});
  store_log_settings({LevelFilter::Debug, "/other/logs", "/other/sidecar", 200, 6});
  auto app = build_app_log_file();
  EXPECT_EQ(app.directory, "/home/a/logs");
  EXPECT_EQ(app.base_name, "");
  EXPECT_EQ(app.current_file_name(), "latest.log");
  // Unlike the directories, the limits follow the latest store: 200 and 6, not 100 and 5.
  EXPECT_EQ(app.size_limit_kib, 200u);
  EXPECT_EQ(app.keep_count, 6u);
  EXPECT_EQ(app.buffer_bytes, 65536u);
  EXPECT_EQ(app.flush_interval, std::chrono::milliseconds(500));
  EXPECT_EQ(app.layout, trace_sink::LineLayout::Level);
  // The stored level is Debug, yet the description keeps Trace, so the file itself holds nothing
  // back.
  EXPECT_EQ(app.level, LevelFilter::Trace);
  auto core = build_sidecar_log_file();
  EXPECT_EQ(core.directory, "/home/a/logs/sidecar");
  EXPECT_EQ(core.current_file_name(), "sidecar_latest.log");
  EXPECT_EQ(core.layout, trace_sink::LineLayout::Message);
  EXPECT_EQ(core.size_limit_kib, 200u);
}

TEST(SidecarLog, NothingBeforeTheWriterThenMessageLines) {
  testing::ScopedManualClock clk;
  TempDir dir;
  trace_sink::RotatingLogFile log_file;
  log_file.directory = dir.path / "sidecar";
  log_file.base_name = "sidecar";
  log_file.layout = trace_sink::LineLayout::Message;

  write_sidecar_log(Level::Error, "lost");  // no writer yet
  EXPECT_FALSE(fs::exists(log_file.directory));

  ASSERT_TRUE(reset_log_writer(log_file));
  write_sidecar_log(Level::Error, "time=\"x\" level=info msg=\"Start initial configuration\"");
  clk->advance(std::chrono::milliseconds(1001));
  write_sidecar_log(Level::Info, "core exited");
  flush_logging();
  // The lost line was dropped, not kept for the new writer. The 1001 ms step moves the stamp from
  // 09.026 to 10.027.
  EXPECT_EQ(read_file(log_file.current_path()),
            "[2025-03-02 14:05:09.026] time=\"x\" level=info msg=\"Start initial configuration\"\n"
            "[2025-03-02 14:05:10.027] core exited\n");

  // A second reset re-configures the same writer in place.
  auto moved = log_file;
  moved.directory = dir.path / "moved";
  ASSERT_TRUE(reset_log_writer(moved));
  write_sidecar_log(Level::Error, "after");
  flush_logging();
  EXPECT_EQ(read_file(moved.current_path()), "[2025-03-02 14:05:10.027] after\n");

  // A plain file where a parent folder is needed makes creating the directory fail. The writer
  // must then stay on its previous file, where the next line still arrives.
  std::ofstream(dir.path / "plain") << "x";
  auto bad = log_file;
  bad.directory = dir.path / "plain" / "sub";
  EXPECT_FALSE(reset_log_writer(bad));
  write_sidecar_log(Level::Error, "still here");
  flush_logging();
  EXPECT_TRUE(read_file(moved.current_path()).ends_with("] still here\n"));
}

}  // namespace
}  // namespace tolvane::trace_sink
