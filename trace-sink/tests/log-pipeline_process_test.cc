// The pipeline in a real process: what reaches standard output, standard error and the two files for
// each value of the filter variable, and the panic line left in the file after the process ended.
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "trace-sink/tests/child-process.h"
#include "libs/test-support/temp-dir.h"

namespace tolvane::trace_sink {
namespace {
namespace fs = std::filesystem;

using test_support::TempDir;

// A final newline adds no empty entry and empty text gives an empty list, so the size() == 1
// checks below mean exactly one line of output.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The messages of the probe, as its records read.
const std::vector<std::string> kAll = {"[System] e1", "[Core] w1", "[Config] i1", "[Tray] d1",
                                       "[Timer] t1",  "shell-error", "cc-info",  "cc-debug"};

struct Seen {
  std::vector<std::string> console, file;
};

// Every line is checked whole against its layout; the result is the messages in order.
Seen parse_outputs(const testing::Ran& ran, const fs::path& home) {
  // The console pads the level to five characters and names the thread, which must be main here;
  // the file pads nothing and adds the date. Groups 3 and 5 are read by number below, so a new
  // group before them would shift those indexes.
  static const std::regex console_line(
      R"((\d{2}:\d{2}:\d{2}\.\d{3}) (ERROR|WARN |INFO |DEBUG|TRACE) ([a-z_:]+):(\d+) T\{main\} (.*))");
  static const std::regex file_line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] (ERROR|WARN|INFO|DEBUG|TRACE) (.*))");
  Seen seen;
  for (auto& l : split_lines(ran.out)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, console_line)) << l;
    if (m.empty()) continue;
    auto module = m[3].str();
    auto message = m[5].str();
    // Bracketed messages come from the LOG_ macros. Events the probe dispatches itself, such as
    // cc-info, carry their target as module and skip this check.
    if (message.starts_with("[")) {
      EXPECT_EQ(module, "trace_sink::tests::log_probe") << l;  // bridged records keep their own place
    }
    seen.console.push_back(message);
  }
  for (auto& l : split_lines(testing::slurp(home / "logs" / "latest.log"))) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, file_line)) << l;
    if (!m.empty()) seen.file.push_back(m[2].str());
  }
  return seen;
}

// A bare level replaces the settings' level, whatever its case or outer spaces. Inside a list it
// does not: "debug,app=error" over warn still leaves cc-info out. An app= directive moves only the
// application's own records, so app=trace adds t1 but not cc-debug. Directives for other targets
// change nothing, and shell-error is expected in no row.
TEST(PipelineProcess, FilterVariableTable) {
  struct Case {
    std::optional<std::string> env;
    std::string level;  // the settings' level
    std::vector<std::string> shown;
    bool warns;
  } cases[] = {
      {std::nullopt, "info", {"[System] e1", "[Core] w1", "[Config] i1", "cc-info"}, false},
      {"", "warn", {"[System] e1", "[Core] w1"}, false},
      {"debug", "info", {"[System] e1", "[Core] w1", "[Config] i1", "[Tray] d1", "cc-info", "cc-debug"}, false},
      {"  Trace ", "error", {"[System] e1", "[Core] w1", "[Config] i1", "[Tray] d1", "[Timer] t1", "cc-info", "cc-debug"}, false},
      {"app=trace", "info", {"[System] e1", "[Core] w1", "[Config] i1", "[Tray] d1", "[Timer] t1", "cc-info"}, false},
      {"debug,app=error", "warn", {"[System] e1"}, false},
      {"app=Verbose", "info", {"[System] e1", "[Core] w1", "[Config] i1", "cc-info"}, true},
      {"platform::shell=trace,core_controller=trace", "info", {"[System] e1", "[Core] w1", "[Config] i1", "cc-info"}, false},
      {"off", "trace", {}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    TempDir home;
    auto ran = testing::run_program({LOG_PROBE, "lines", home.path.string(), c.level}, home.path, c.env);
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    auto seen = parse_outputs(ran, home.path);
    EXPECT_EQ(seen.console, c.shown);
    EXPECT_EQ(seen.file, c.shown);
    if (c.warns) {
      EXPECT_TRUE(ran.err.starts_with("tvn-sink: ignoring invalid TOLVANE_LOG directives: ")) << ran.err;
      EXPECT_EQ(split_lines(ran.err).size(), 1u) << ran.err;
    } else {
      EXPECT_EQ(ran.err, "");
    }
    // The core log takes every line whatever the filter.
    auto core = testing::slurp(home.path / "logs" / "sidecar" / "sidecar_latest.log");
    // The match covers the whole file, so it must hold exactly this one line. The probe writes it
    // at Error, yet this layout shows no level.
    EXPECT_TRUE(std::regex_match(core, std::regex(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] core says hi\n)")))
        << core;
  }
}

// The variable says debug and the settings say info, but the probe reloads to Warn before it logs,
// so i1, d1 and cc-info must be absent from both outputs.
TEST(PipelineProcess, ReloadReplacesTheDefaultLevel) {
  TempDir home;
  auto ran = testing::run_program({LOG_PROBE, "reload", home.path.string(), "info"}, home.path, "debug");
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  auto seen = parse_outputs(ran, home.path);
  std::vector<std::string> want = {"[System] e1", "[Core] w1"};
  EXPECT_EQ(seen.console, want);
  EXPECT_EQ(seen.file, want);
}

// Both modes end the process from a worker thread with status 101, so the probe never reaches the
// flush at the end of its main. The line is in the file only if it was written out on the way
// down.
TEST(PipelineProcess, PanicLineIsInTheFileAfterTheProcessEnds) {
  struct Case {
    std::string mode;
    std::string tail;  // after "Panic occurred at "
  } cases[] = {{"panic", ""}, {"foreign", "<unknown>:0: Unknown panic payload"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir home;
    auto ran = testing::run_program({LOG_PROBE, c.mode, home.path.string()}, home.path, std::nullopt);
    EXPECT_EQ(ran.exit_code, 101);
    auto tail = c.tail;
    // The expected place is known only at run time: the probe prints the line number of its panic
    // call just before making it.
    if (c.mode == "panic") {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(ran.err, m, std::regex(R"(panic-line (\d+))"))) << ran.err;
      tail = "trace-sink/tests/log-probe.cc:" + m[1].str() + ": boom";
      EXPECT_EQ(split_lines(ran.err).size(), 1u) << ran.err;  // the hook itself prints nothing
    } else {
      EXPECT_EQ(ran.err, "");
    }
    auto file = split_lines(testing::slurp(home.path / "logs" / "latest.log"));
    ASSERT_EQ(file.size(), 1u);
    // The tail becomes part of a pattern, so its special characters get a backslash first, as in
    // log-probe\.cc. The 23 bracketed characters are date, space and time with milliseconds.
    EXPECT_TRUE(std::regex_match(file[0], std::regex(R"(\[[-0-9 :.]{23}\] ERROR \[System\] Panic occurred at )" +
                                                     std::regex_replace(tail, std::regex(R"([.\[\]<>])"), R"(\$&)"))))
        << file[0];
    auto console = split_lines(ran.out);
    ASSERT_EQ(console.size(), 1u);
    // The worker has no name, so parse_outputs, which demands T{main}, could not read this line.
    EXPECT_TRUE(console[0].ends_with(" T{unnamed} [System] Panic occurred at " + tail)) << console[0];
  }
}

TEST(PipelineProcess, SecondStartFailsAndTheFirstSinkKeepsWorking) {
  TempDir home;
  auto ran = testing::run_program({LOG_PROBE, "second", home.path.string()}, home.path, std::nullopt);
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.err,
            "second: global event subscriber already set: a global default trace dispatcher has already been set\n");
  auto seen = parse_outputs(ran, home.path);
  // A single entry shows that the first sink still takes records and that the failed start did not
  // double them.
  EXPECT_EQ(seen.file, std::vector<std::string>{"[Setup] after second"});
  EXPECT_EQ(seen.console, std::vector<std::string>{"[Setup] after second"});
}

// The probe sets 1 KiB and two kept files, then logs 100 lines to each log. An application line
// takes 70 bytes, so 14 fit in a file and 100 lines cause seven rotations; core lines of 51 bytes
// cause four. Clean-up must bring both logs down to two stamped files.
TEST(PipelineProcess, ReconfigureRotatesBothLogsAndKeepsTheCount) {
  TempDir home;
  auto ran = testing::run_program({LOG_PROBE, "rotate", home.path.string()}, home.path, std::nullopt);
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  struct Want {
    fs::path dir;
    std::string name;  // the stamped names
    std::string current;
  } wants[] = {{home.path / "logs", R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}(_\d+)?\.log)", "latest.log"},
               {home.path / "logs" / "sidecar", R"(sidecar_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}(_\d+)?\.log)",
                "sidecar_latest.log"}};
  for (auto& w : wants) {
    std::vector<std::string> stamped;
    bool current = false;
    for (auto& e : fs::directory_iterator(w.dir)) {
      auto name = e.path().filename().string();
      if (name == w.current) {
        current = true;
      } else if (e.is_regular_file()) {
        EXPECT_TRUE(std::regex_match(name, std::regex(w.name))) << name;
        EXPECT_LE(fs::file_size(e.path()), 1024u) << name;
        stamped.push_back(name);
      }
    }
    EXPECT_TRUE(current) << w.dir;
    EXPECT_EQ(stamped.size(), 2u) << w.dir;
    auto last = split_lines(testing::slurp(w.dir / w.current));
    ASSERT_FALSE(last.empty());
    EXPECT_TRUE(last.back().ends_with("line 099 of the " + std::string(w.current == "latest.log" ? "application" : "core") + " log"))
        << last.back();
  }
}

}  // namespace
}  // namespace tolvane::trace_sink
