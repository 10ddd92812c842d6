/*
 * Tests the script step from its parts up to whole runs: lower-casing keys, listing changed keys,
 * parsing the result text, then running JavaScript with the config as argument. The run tests
 * share a fixture that installs a fresh runtime per test and blocks until the answer comes. An
 * answer carries the config, the changed keys and the log lines.
 */
#include "libs/runtime/task.h"
#include "src/enhance/script.h"

#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/runtime.h"
#include "libs/yaml/emitter.h"

namespace tolvane::enhance {
namespace {

using namespace std::chrono_literals;

// The text must hold a mapping at the top level, as the result is dereferenced right after the
// check.
yaml::Mapping map_of(std::string_view text) {
  auto v = yaml::parse(text);
  EXPECT_TRUE(v.has_value());
  return std::move(*v->as_mapping());
}

// Comparing as text makes key order part of each expectation, not only the values.
std::string yaml_of(const yaml::Mapping& m) { return yaml::to_string(yaml::Value(m)); }

class ScriptRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
    previous = runtime::install_shared(rt);
  }
  // The shared slot gets the earlier runtime back before this one shuts down, so nothing picks up
  // a stopping runtime through it.
  void TearDown() override {
    runtime::install_shared(previous);
    rt->shutdown();
  }
  // A failing script must still give a value here; its failure is read from the logs.
  ScriptAnswer run(const yaml::Mapping& config, std::string script, std::string name = "sub",
                   EngineLimits limits = {}) {
    auto r = runtime::block_on(*rt, run_script_with_timeout(config, std::move(script), std::move(name), limits));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  std::shared_ptr<runtime::Runtime> rt, previous;
};

TEST(ScriptKeys, LowercaseKeepsFirstPlaceAndLastValue) {
  // Proxies takes the first place and the later proxies overwrites its value with 2. The number
  // key 5 is dropped, and the nested Enable keeps its capital.
  auto m = map_of("Proxies: 1\nmode: rule\nproxies: 2\n5: dropped\nDNS:\n  Enable: true\n");
  auto low = lowercase_mapping_keys(m);
  EXPECT_EQ(yaml_of(low), "proxies: 2\nmode: rule\ndns:\n  Enable: true\n");
  EXPECT_EQ(yaml_of(lowercase_mapping_keys(std::move(m))), yaml_of(low));
}

TEST(ScriptKeys, ChangedKeysAgainstTheInputAsPassed) {
  auto input = map_of("Mode: rule\nport: 7890\nrules: [a]\n");
  // mode is listed because the input spells it Mode, rules because the list grew, extra because it
  // is new; port is equal and stays out.
  auto result = map_of("mode: rule\nport: 7890\nrules: [a, b]\nextra: 1\n");
  EXPECT_EQ(changed_script_keys(result, input), (std::vector<std::string>{"mode", "rules", "extra"}));
}

// Surrounding space, U+3000 included, and one pair of outer quotes are removed before parsing: the
// row "{"a":1}" is not valid JSON as it stands, yet passes. What remains must be a single object.
TEST(ScriptResult, ParseTable) {
  struct Row {
    const char* text;
    bool ok;
  } rows[] = {
      {R"({"a":1})", true},         {" \n{\"a\":1}\u3000", true},  {R"('{"a":1}')", true},
      {R"("{"a":1}")", true},       {"\"\"", false},               {"", false},
      {"[1]", false},               {"5", false},                  {R"({"a":1} x)", false},
      {"__error_flag__ boom", false},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_script_result(r.text).has_value(), r.ok) << r.text;
  auto m = parse_script_result(R"({"z":1,"a":[true,null,-2,1.5,"s"],"m":{"k":{}}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(yaml_of(*m), "z: 1\na:\n- true\n- null\n- -2\n- 1.5\n- s\nm:\n  k: {}\n");
}

TEST_F(ScriptRunner, DefaultScriptRunsNoEngine) {
  auto config = map_of("Mode: rule\nport: 1\n");
  auto a = run(config, std::string(kDefaultScriptText));
  EXPECT_EQ(yaml_of(a.config), "mode: rule\nport: 1\n");
  EXPECT_TRUE(a.changed_keys.empty());
  EXPECT_TRUE(a.logs.empty());
  // Without its final line feed it is an ordinary script: it runs and reports the upper-case key.
  std::string trimmed(kDefaultScriptText.substr(0, kDefaultScriptText.size() - 1));
  auto b = run(config, trimmed);
  EXPECT_EQ(yaml_of(b.config), "mode: rule\nport: 1\n");
  EXPECT_EQ(b.changed_keys, std::vector<std::string>{"mode"});
}

// Text that does not parse and a returned function share one message, while a throw, a missing
// main, a list, a number, a promise and a Map give the other. Lines logged before a throw are kept
// ahead of the exception.
TEST_F(ScriptRunner, FailureTable) {
  auto config = map_of("mode: rule\n");
  struct Row {
    const char* script;
    std::vector<ScriptLogLine> logs;
  } rows[] = {
      {"function main(c) { return c", {{"exception", "main function should return object"}}},
      {"function main(){ console.log('before'); throw 'boom' }",
       {{"log", "\"before\""}, {"exception", "Script execution failed"}}},
      {"function main(){ throw new Error('x') }", {{"exception", "Script execution failed"}}},
      {"var nothing = 1", {{"exception", "Script execution failed"}}},
      {"function main(){ return [1] }", {{"exception", "Script execution failed"}}},
      {"function main(){ return 0 }", {{"exception", "Script execution failed"}}},
      {"function main(){ return () => 1 }", {{"exception", "main function should return object"}}},
      {"async function main(c){ return c }", {{"exception", "Script execution failed"}}},
      {"function main(){ return new Map() }", {{"exception", "Script execution failed"}}},
  };
  for (const auto& r : rows) {
    auto a = run(config, r.script);
    EXPECT_EQ(yaml_of(a.config), "mode: rule\n") << r.script;
    EXPECT_TRUE(a.changed_keys.empty());
    EXPECT_EQ(a.logs, r.logs) << r.script;
  }
}

TEST_F(ScriptRunner, FailedResultIsLoggedWithTheProfileName) {
  logging::ScopedCapture cap;
  run(map_of("a: 1\n"), "function main(){ return 5 }", "My 'Sub'");
  auto lines = cap->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.starts_with("[Config] Script execution error: ")) << lines[0].message;
  EXPECT_TRUE(lines[0].message.ends_with(". Script name: My 'Sub'")) << lines[0].message;
}

TEST_F(ScriptRunner, SuccessReplacesTheWholeConfig) {
  auto config = map_of("mode: rule\nproxies: []\nrules: [a]\n");
  // Proxies and proxies merge into the first place with the last value, so the item is sub and not
  // x. rules is gone because the returned object replaces the config, and that loss is not
  // reported as a changed key.
  auto a = run(config,
               "function main(config, name) { console.info(name); "
               "return {Proxies: [{name: 'x'}], mode: config.mode, proxies: [{name: name}]} }",
               "sub");
  EXPECT_EQ(yaml_of(a.config), "proxies:\n- name: sub\nmode: rule\n");
  EXPECT_EQ(a.changed_keys, std::vector<std::string>{"proxies"});
  EXPECT_EQ(a.logs, (std::vector<ScriptLogLine>{{"info", "\"sub\""}}));
}

TEST_F(ScriptRunner, ConfigSizeLimit) {
  // {"k":"…"} is 8 bytes of frame around the text.
  auto sized = [](std::size_t total) {
    yaml::Mapping m;
    m.insert(yaml::Value("k"), yaml::Value(std::string(total - 8, 'x')));
    return m;
  };
  // The limit is inclusive: exactly kMaxConfigJsonBytes runs, one byte more is refused. Returning
  // only the length keeps the output small.
  auto at = run(sized(kMaxConfigJsonBytes), "function main(c){ return {n: c.k.length} }");
  EXPECT_EQ(yaml_of(at.config), "n: " + std::to_string(kMaxConfigJsonBytes - 8) + "\n");
  auto over = run(sized(kMaxConfigJsonBytes + 1), "function main(c){ return c }");
  EXPECT_EQ(over.logs, (std::vector<ScriptLogLine>{{"exception", "Configuration size exceeds maximum allowed size"}}));
}

TEST_F(ScriptRunner, DeadlineAnswersFirstAndTheNextRunWorksAtOnce) {
  runtime::ScopedManualClock clock;
  auto config = map_of("mode: rule\n");
  // The engine's own limit frees the worker soon after; the answer must not wait for it.
  auto h = runtime::spawn(*rt, run_script_with_timeout(config, "function main(){ while(true){} }", "sub", EngineLimits{2.0}));
  // The deadline's timer must exist before the clock moves; time advanced earlier would not count
  // towards it, and the join below could wait without end.
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(5s);
  auto a = runtime::block_on(*rt, h.join());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->logs, (std::vector<ScriptLogLine>{{"exception", "script execution timed out after 5s"}}));
  EXPECT_EQ(yaml_of(a->config), "mode: rule\n");
  // The manual clock is still in force and is not advanced again, so this run has to finish
  // without a timer firing.
  auto h2 = runtime::spawn(*rt, run_script_with_timeout(config, "function main(c){ c.mode='direct'; return c }", "sub"));
  auto b = runtime::block_on(*rt, h2.join());
  ASSERT_TRUE(b);
  EXPECT_EQ(yaml_of(b->config), "mode: direct\n");
}

}  // namespace
}  // namespace tolvane::enhance
