// A user script cannot make the program hold more than the script memory bound, whatever one
// allocation asks for: the host that runs it is stopped at the bound, the answer names the memory
// stop, and the program's own memory does not grow with the script's.
#include <gtest/gtest.h>

#include <string>

#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/yaml/emitter.h"
#include "src/enhance/script-engine.h"
#include "src/enhance/script.h"
#include "src/enhance/tests/own-memory.h"

namespace tolvane::enhance {
namespace {

constexpr std::string_view kSmallConfig = R"({"mode":"rule"})";
constexpr std::size_t kOvershootSlack = 64ull << 20;

using testing::own_peak_kib;
using testing::own_resident_kib;
using testing::reset_own_peak;

struct Allocation {
  const char* what;
  const char* script;
};

// One native call that touches gigabytes, inside main and at the top level, and loops that
// allocate a little at a time.
constexpr Allocation kAllocations[] = {
    {"3.5 GiB typed array in main", "function main(c){ new Uint8Array(3.5 * 2**30).fill(1); return c }"},
    {"3.5 GiB typed array at top level", "new Uint8Array(3.5 * 2**30).fill(7); function main(c){ return c }"},
    {"3.5 GiB array buffer", "function main(c){ new Uint32Array(new ArrayBuffer(3.5 * 2**30)).fill(1); return c }"},
    {"1 GiB string by repeat", "function main(c){ c.s = 'x'.repeat(2**30); return c }"},
    {"1 GiB string flattened from doublings",
     "function main(c){ var s = 'y'; for (var i = 0; i < 30; i++) s += s; c.i = s.indexOf('z'); return c }"},
    {"2 GiB array filled at once", "function main(c){ c.a = new Array(2**28).fill(1.5); return c }"},
    {"allocating loop", "function main(){ var a = []; for (;;) a.push({x: 'y' + a.length, z: [1, 2, 3]}) }"},
    {"allocating loop at top level", "var a = []; for (;;) a.push('x'.repeat(1000) + a.length); function main(c){ return c }"},
};

TEST(SurvivesScriptMemory, EveryAllocationStopsAtTheBound) {
  const std::string stopped = script_memory_limit_text(kScriptMemoryLimitBytes);
  for (const auto& c : kAllocations) {
    SCOPED_TRACE(c.what);
    const std::size_t before = own_resident_kib() << 10;
    reset_own_peak();
    auto run = evaluate_script(c.script, kSmallConfig, "p");
    const std::size_t own_peak = own_peak_kib() << 10;
    ASSERT_FALSE(run.completion) << *run.completion;
    EXPECT_EQ(run.completion.error().message(), stopped);
    EXPECT_TRUE(is_script_memory_stop(run.completion.error()));
    // The run's process: the bound, the host's own start, and no more than a little overshoot.
    EXPECT_GT(run.peak_resident_bytes, kScriptMemoryLimitBytes / 2);
    EXPECT_LE(run.peak_resident_bytes, kScriptMemoryLimitBytes + kOvershootSlack);
    // The program's: nothing of the script's memory.
    EXPECT_LT(own_peak - std::min(own_peak, before), kOvershootSlack);
  }
}

// The syntax check runs the top level too, and stops the same way, never as an engine error.
TEST(SurvivesScriptMemory, SyntaxCheckStopsForMemory) {
  auto checked = check_script_syntax("new Uint8Array(3.5 * 2**30).fill(1); function main(c){ return c }");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), script_memory_limit_text(kScriptMemoryLimitBytes));
  auto syntax = check_script_syntax("function main( {");
  ASSERT_FALSE(syntax);
  EXPECT_FALSE(is_script_memory_stop(syntax.error()));
}

// A caller's lower bound is the one that holds and the one the answer names; a script under it
// runs as before.
TEST(SurvivesScriptMemory, CallersBoundHoldsAndNormalRunsPass) {
  EngineLimits tight;
  tight.memory_limit_bytes = 160ull << 20;
  auto low = evaluate_script(kAllocations[0].script, kSmallConfig, "p", tight);
  ASSERT_FALSE(low.completion);
  EXPECT_EQ(low.completion.error().message(), "script stopped: it made the program hold more than 160 MiB of memory");
  EXPECT_LE(low.peak_resident_bytes, tight.memory_limit_bytes + kOvershootSlack);

  auto fits = evaluate_script("function main(c){ c.n = new Uint8Array(32 << 20).fill(1).length; return c }", kSmallConfig,
                              "p", tight);
  ASSERT_TRUE(fits.completion) << fits.completion.error().message();
  EXPECT_EQ(*fits.completion, R"({"mode":"rule","n":33554432})");
}

// The runner hands the stop on as the run's "exception" line and goes on with the configuration as
// it came in.
TEST(SurvivesScriptMemory, RunnerAnswersTheStopAndKeepsTheConfiguration) {
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  auto previous = runtime::install_shared(rt);
  auto config = yaml::parse("Mode: rule\nport: 7890\n");
  ASSERT_TRUE(config);
  // Both reach the bound well within the runner's 5 s, also on a busy machine.
  for (const char* script : {kAllocations[0].script,
                             "function main(){ var a = []; for (;;) a.push('x'.repeat(1 << 20) + a.length) }"}) {
    SCOPED_TRACE(script);
    auto answer = runtime::block_on(*rt, run_script_with_timeout(*config->as_mapping(), script, "sub"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(yaml::to_string(yaml::Value(answer->config)), "Mode: rule\nport: 7890\n");
    EXPECT_TRUE(answer->changed_keys.empty());
    ASSERT_FALSE(answer->logs.empty());
    EXPECT_EQ(answer->logs.back(), (ScriptLogLine{"exception", script_memory_limit_text(kScriptMemoryLimitBytes)}));
  }
  runtime::install_shared(previous);
  rt->shutdown();
}

}  // namespace
}  // namespace tolvane::enhance
