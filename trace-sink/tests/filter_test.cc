/*
 * Checks how the value of TOLVANE_LOG turns into a level filter, stage by stage. The value is read
 * twice, once for a default level and once for per-target directives; both are joined into a
 * filter text, which the strict parser turns into decisions. The first test compares the
 * intermediate text, the second the resulting decisions and the warning, and the last the parser
 * alone.
 */
#include <gtest/gtest.h>

#include "trace-sink/filter.h"

namespace tolvane::trace_sink {
namespace {

using L = LevelFilter;
// Fixed middle of each expected text. It ends in `core_controller=`, so the default level is
// appended once more after it, and that target follows the default.
const std::string kQuiet = ",platform::shell::webview=off,websocket_client=off,websocket_protocol=off,platform::shell=off,core_controller=";

// A bare level counts when it is the whole value: `debug` sets the default, but `debug,app=trace`
// keeps the fallback Info and just the `app` directive. Directives for `platform::shell`,
// `core_controller` and modules below them are dropped, while `platform::shellx` stays because the
// match ends at a `::` boundary.
TEST(FilterDirectives, ParseAndBuildTable) {
  struct Case {
    std::optional<std::string> env;
    L fallback;
    std::string text;  // the filter text handed to the parser
    L default_level;
  } cases[] = {
      {std::nullopt, L::Info, "info" + kQuiet + "info", L::Info},
      {"", L::Info, "info" + kQuiet + "info", L::Info},
      {"debug", L::Info, "debug" + kQuiet + "debug", L::Debug},
      {"  Debug \t", L::Warn, "debug" + kQuiet + "debug", L::Debug},
      {"4", L::Info, "info" + kQuiet + "info", L::Info},  // numbers are no bare level
      {"debug,app=trace", L::Info, "app=trace,info" + kQuiet + "info", L::Info},
      {"app=", L::Info, "app=trace,info" + kQuiet + "info", L::Info},
      {"app=4", L::Info, "app=debug,info" + kQuiet + "info", L::Info},
      {"app=+2", L::Info, "app=warn,info" + kQuiet + "info", L::Info},
      {"app=DEBUG", L::Info, "app=debug,info" + kQuiet + "info", L::Info},
      {"app=Verbose", L::Info, "app=Verbose,info" + kQuiet + "info", L::Info},
      {"app = debug", L::Info, "app = debug,info" + kQuiet + "info", L::Info},
      {"platform::shell=trace,platform::shell::tray=trace,platform::shellx=debug,core_controller::ws=trace", L::Info,
       "platform::shellx=debug,info" + kQuiet + "info", L::Info},
  };
  for (auto& c : cases) {
    // Keeps an unset variable distinct from an empty one; the view borrows from `c.env`, which
    // outlives it.
    std::optional<std::string_view> env;
    if (c.env) env = *c.env;
    auto def = choose_default_level(env, c.fallback);
    EXPECT_EQ(def, c.default_level) << c.env.value_or("<unset>");
    EXPECT_EQ(build_env_filter(parse_filter_directives(env), def), c.text) << c.env.value_or("<unset>");
  }
  // Blanks around `=` are kept in both halves. ` debug` is then no known level, so the directive
  // holds it as text instead of a level.
  auto blanks = parse_filter_directives(std::string_view("app = debug"));
  ASSERT_EQ(blanks.size(), 1u);
  EXPECT_EQ(blanks[0].target, "app ");
  EXPECT_EQ(std::get<std::string>(blanks[0].level), " debug");
}

// An invalid directive costs a warning but not the rest of the filter: with `app=Verbose`, `app`
// still passes Info by the default and refuses Debug.
TEST(FilterDirectives, DecisionsAndWarning) {
  struct Probe {
    std::string target;
    logging::Level level;
  };
  struct Case {
    std::string env;
    L fallback;
    bool warns;
    std::vector<std::pair<Probe, bool>> probes;
  } cases[] = {
      {"", L::Info, false,
       {{{"app", logging::Level::Info}, true},
        {{"app", logging::Level::Debug}, false},
        {{"platform::shell::window", logging::Level::Error}, false},
        {{"core_controller::client", logging::Level::Info}, true},
        {{"core_controller::client", logging::Level::Debug}, false}}},
      {"debug", L::Info, false,
       {{{"app", logging::Level::Debug}, true},
        {{"core_controller", logging::Level::Debug}, true},
        {{"websocket_client", logging::Level::Error}, false}}},
      {"app=trace,app_lib::x=error", L::Warn, false,
       {{{"app", logging::Level::Trace}, true},
        {{"app_lib::x::y", logging::Level::Warn}, false},  // the longer matching target wins
        {{"other", logging::Level::Info}, false}}},
      {"app=Verbose", L::Info, true,
       {{{"app", logging::Level::Debug}, false}, {{"app", logging::Level::Info}, true}}},
      {"app = debug", L::Info, true, {{{"app", logging::Level::Debug}, false}}},
      {"=debug", L::Info, true, {{{"app", logging::Level::Debug}, false}}},
  };
  for (auto& c : cases) {
    std::string warning;
    auto f = build_trace_filter(parse_filter_directives(c.env), choose_default_level(c.env, c.fallback), &warning);
    EXPECT_EQ(!warning.empty(), c.warns) << c.env;
    // Compares the fixed opening of the warning and leaves the details after it free to change.
    if (c.warns) { EXPECT_TRUE(warning.starts_with("tvn-sink: ignoring invalid TOLVANE_LOG directives: ")) << warning; }
    for (auto& [probe, passes] : c.probes)
      EXPECT_EQ(f.enabled(probe.level, probe.target), passes) << c.env << " " << probe.target;
  }
}

// Unlike the directive stage, the parser refuses the whole text when one part is bad, here an
// unknown level or a span in brackets.
TEST(FilterDirectives, ParserIsStrict) {
  EXPECT_TRUE(EnvFilter::parse("info,a=debug"));
  EXPECT_FALSE(EnvFilter::parse("info,a=verbose"));
  EXPECT_FALSE(EnvFilter::parse("loud"));
  EXPECT_FALSE(EnvFilter::parse("a[span]=debug"));
  auto f = *EnvFilter::parse("warn,a=trace");
  // The maximum is the most verbose level of any directive, so `a=trace` raises it above the
  // default `warn`.
  EXPECT_EQ(f.max_level(), L::Trace);
  EXPECT_EQ(EnvFilter::parse("off")->max_level(), L::Off);
}

}  // namespace
}  // namespace tolvane::trace_sink
