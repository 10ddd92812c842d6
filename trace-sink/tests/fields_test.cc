/*
 * Pins the exact text that events become: the field text gathered by the collector, the console
 * and file line layouts built around it, the time prefix and the thread name. Expected strings are
 * compared whole, so a change of one blank, quote or escape fails here. The layout and prefix
 * tests start from one sample instant under a manual clock, which keeps their timestamps fixed.
 * Thread names and prefixes are also taken on short-lived threads, joined before their results are
 * read.
 */
#include <thread>

#include <gtest/gtest.h>

#include "libs/base/panic.h"
#include "trace-sink/fields.h"
#include "trace-sink/tests/test-clock.h"

namespace tolvane::trace_sink {
namespace {

// Runs a fresh collector over the fields, so no text or location carries over between cases.
std::string collect(std::vector<Field> fields, bool take_location = true) {
  EventFieldCollector c(take_location);
  c.visit_all(fields);
  return c.text();
}

// Strings are quoted and escaped as ordinary fields but bare as the message, and a `DisplayValue`
// stays unquoted. Order matters: a message discards the pairs before it and keeps those after it,
// so `a=1` followed by the message `wins` leaves just `wins`.
TEST(EventFieldCollector, BuildsTheEventText) {
  struct Case {
    std::vector<Field> fields;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{{"n", std::uint64_t{5}}}, "n=5"},
      {{{"message", std::string("started")}, {"port", std::int64_t{7890}}, {"mode", std::string("rule")}},
       "started port=7890 mode=\"rule\""},
      {{{"message", std::uint64_t{42}}}, "42"},
      {{{"message", true}}, "true"},
      {{{"a", std::int64_t{1}}, {"message", std::string("wins")}}, "wins"},  // message replaces earlier pairs
      {{{"path", std::string("say \"hi\"\\\n\t\x01")}}, "path=\"say \\\"hi\\\"\\\\\\n\\t\\u{1}\""},
      {{{"ok", false}, {"err", DisplayValue{"disk full"}}}, "ok=false err=disk full"},
      {{{"raw", Bytes{0x0a, 0xff, 0x00}}}, "raw=[0a ff 00]"},
      // Location fields never reach the text, with or without taking them.
      {{{"message", std::string("m")}, {"log.module_path", std::string("a::b")}, {"log.file", std::string("a/b.cc")},
        {"log.line", std::uint64_t{3}}, {"log.target", std::string("app")}},
       "m"},
      // A log.target that is not text is an ordinary field.
      {{{"message", std::string("m")}, {"log.target", std::uint64_t{1}}}, "m log.target=1"},
  };
  // Each case runs with both settings, because taking the location must not alter the text.
  for (auto& c : cases) {
    EXPECT_EQ(collect(c.fields), c.text);
    EXPECT_EQ(collect(c.fields, false), c.text);
  }
}

TEST(EventFieldCollector, TakesLocationOnlyWhenAsked) {
  std::vector<Field> f = {{"message", std::string("m")},
                          {"log.target", std::string("app")},
                          {"log.module_path", std::string("app_lib::core")},
                          {"log.file", std::string("src/core.cc")},
                          {"log.line", std::uint64_t{42}}};
  EventFieldCollector take(true);
  take.visit_all(f);
  EXPECT_EQ(take.module_path(), "app_lib::core");
  EXPECT_EQ(take.file(), "src/core.cc");
  EXPECT_EQ(take.line(), 42u);
  EXPECT_EQ(take.target(), "app");
  // Without location taking, the same fields leave module path and line unset rather than zero or
  // empty.
  EventFieldCollector skip(false);
  skip.visit_all(f);
  EXPECT_FALSE(skip.module_path());
  EXPECT_FALSE(skip.line());
  EXPECT_EQ(skip.target(), "app");  // the target is always taken

  // 2^32 is one more than a 32-bit line number can hold; the value must be refused, not wrapped to
  // 0.
  EventFieldCollector big(true);
  big.visit(Field{"log.line", std::uint64_t{1} << 32});
  EXPECT_FALSE(big.line());
}

TEST(LineLayouts, WholeLines) {
  testing::ScopedManualClock clk;
  auto now = testing::sample_instant();
  // Target and module path differ on purpose: the console line has to show `core::manager`, not
  // `app`.
  LogRecord r;
  r.level = Level::Info;
  r.target = "app";
  r.module_path = "core::manager";
  r.file = "src/core/manager.cc";
  r.line = 42;
  r.message = "hello";

  std::string console;
  console_line_format(console, now, r, "main");
  EXPECT_EQ(console, "14:05:09.026 INFO  core::manager:42 T{main} hello");

  std::string level_line;
  level_line_format(level_line, now, r);
  EXPECT_EQ(level_line, "[2025-03-02 14:05:09.026] INFO hello");

  std::string message_line;
  message_line_format(message_line, now, r);
  EXPECT_EQ(message_line, "[2025-03-02 14:05:09.026] hello");

  // The console pads the level to five characters so that the columns line up; the file layout
  // writes it unpadded, hence `WARN ` against `WARN`.
  struct Col {
    Level level;
    std::string console, file;
  } cols[] = {{Level::Error, "ERROR", "ERROR"}, {Level::Warn, "WARN ", "WARN"}, {Level::Info, "INFO ", "INFO"},
              {Level::Debug, "DEBUG", "DEBUG"}, {Level::Trace, "TRACE", "TRACE"}};
  for (auto& c : cols) {
    r.level = c.level;
    std::string a, b;
    console_line_format(a, now, r, "w");
    level_line_format(b, now, r);
    EXPECT_EQ(a, "14:05:09.026 " + c.console + " core::manager:42 T{w} hello");
    EXPECT_EQ(b, "[2025-03-02 14:05:09.026] " + c.file + " hello");
  }

  // With no module path, line or message set, the console falls back to `<unnamed>:0` and still
  // ends with the blank before the empty text.
  LogRecord bare;
  bare.level = Level::Warn;
  std::string a, b;
  console_line_format(a, now, bare, "main");
  level_line_format(b, now, bare);
  EXPECT_EQ(a, "14:05:09.026 WARN  <unnamed>:0 T{main} ");
  EXPECT_EQ(b, "[2025-03-02 14:05:09.026] WARN ");  // an empty event text ends after the column and a blank
}

TEST(LineLayouts, PrefixIsSharedWithinOneMillisecondAndRenewedAfter) {
  testing::ScopedManualClock clk;
  auto now = testing::sample_instant();
  std::string here, there;
  cached_time_prefix(here, now);
  std::thread([&] { cached_time_prefix(there, now); }).join();
  EXPECT_EQ(here, there);
  // 26 characters: 23 for date, blank and time with milliseconds, two brackets, and the closing
  // blank that separates the prefix from what follows.
  EXPECT_EQ(here.size(), 26u);
  std::string later;
  // One millisecond is the smallest step the prefix shows, so .026 must become .027 and not be
  // served from the earlier text.
  cached_time_prefix(later, now + std::chrono::milliseconds(1));
  EXPECT_EQ(later, "[2025-03-02 14:05:09.027] ");
}

TEST(ThreadNames, MainNamedAndUnnamed) {
  EXPECT_EQ(console_thread_name(), "main");
  std::string unnamed, named;
  std::thread([&] { unnamed = console_thread_name(); }).join();
  std::thread([&] {
    // The name is set by the thread it belongs to. At 21 characters it exceeds the 15 that Linux
    // keeps for a thread, so the full text has to come back uncut.
    set_current_thread_name("clash-zelto-runtime-0");
    named = console_thread_name();
  }).join();
  EXPECT_EQ(unnamed, "unnamed");
  EXPECT_EQ(named, "clash-zelto-runtime-0");
}

}  // namespace
}  // namespace tolvane::trace_sink
