#include "src/enhance/script-engine.h"
#include "src/enhance/tests/own-memory.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace tolvane::enhance {
namespace {

constexpr std::string_view kConfig = R"({"mode":"rule","proxies":[{"name":"a"}]})";

TEST(ScriptEngine, FixedTexts) {
  EXPECT_EQ(kDefaultScriptText.size(), 96u);
  EXPECT_EQ(script_console_text().size(), 481u);
  EXPECT_EQ(kSyntaxCheckConsoleText.size(), 96u);
  EXPECT_EQ(escape_profile_name("a'b\\c\nd\re"), "a\\'b\\\\c\\nd\\re");
}

struct Case {
  const char* name;
  const char* script;
  const char* want_error;    // nullptr: success
  const char* want_result;   // completion text on success
};

TEST(ScriptEngine, OutcomeTable) {
  const Case cases[] = {
      {"returns config", "function main(c){ c.mode='global'; return c }", nullptr,
       R"({"mode":"global","proxies":[{"name":"a"}]})"},
      {"arrow binding", "const main = (c, n) => ({name: n})", nullptr, R"({"name":"My Sub"})"},
      {"syntax error", "function main(c) { return c", "main function should return object", nullptr},
      {"missing main", "var x = 1", nullptr, "__error_flag__ ReferenceError: Can't find variable: main"},
      {"main throws string", "function main(){ throw 'boom' }", nullptr, "__error_flag__ boom"},
      {"returns undefined", "function main(){ }", nullptr, "\"\""},
      {"returns number", "function main(){ return 5 }", nullptr, "5"},
      {"returns array", "function main(){ return [1] }", nullptr, "[1]"},
      {"returns function", "function main(){ return function(){} }", "main function should return object",
       nullptr},
      // An async main, a Map or a Set would stringify as an empty object; they count as no result.
      {"async main", "async function main(c){ return c }", nullptr, "\"\""},
      {"returns Map", "function main(){ return new Map([[1,2]]) }", nullptr, "\"\""},
      {"returns Set", "function main(){ return new Set() }", nullptr, "\"\""},
      {"plain empty object stays", "function main(){ return {} }", nullptr, "{}"},
  };
  for (const auto& c : cases) {
    auto run = evaluate_script(c.script, kConfig, "My Sub");
    if (c.want_error) {
      ASSERT_FALSE(run.completion) << c.name;
      EXPECT_EQ(run.completion.error().message(), c.want_error) << c.name;
    } else {
      ASSERT_TRUE(run.completion) << c.name << ": " << run.completion.error().message();
      EXPECT_EQ(*run.completion, c.want_result) << c.name;
    }
  }
}

TEST(ScriptEngine, ConsoleLogsIndentedJson) {
  auto run = evaluate_script(
      "function main(c){ console.log({a:1}, 'second'); console.log(); console.warn('w'); "
      "console.table([1]); __zelto_log__('custom', 7); return c }",
      kConfig, "p");
  ASSERT_TRUE(run.completion);
  std::vector<ScriptLogLine> want = {
      {"log", "{\n  \"a\": 1\n}"}, {"log", "undefined"}, {"warn", "\"w\""}, {"table", "[\n  1\n]"}, {"custom", "7"}};
  EXPECT_EQ(run.logs, want);
}

TEST(ScriptEngine, BridgeArgumentErrors) {
  auto run = evaluate_script(
      "var r=[]; try{__zelto_log__()}catch(e){r.push(e)} try{__zelto_log__('x')}catch(e){r.push(e)}"
      " try{__zelto_log__('\\uD800','d')}catch(e){r.push(e)} try{__zelto_log__('l','\\uDC00')}catch(e){r.push(e)}"
      " try{__zelto_log__({toString(){throw 'own'}},'d')}catch(e){r.push(e)}"
      " function main(){ return {r: r, len: __zelto_log__.length} }",
      kConfig, "p");
  ASSERT_TRUE(run.completion) << run.completion.error().message();
  EXPECT_EQ(*run.completion,
            R"({"r":["Missing level argument","Missing data argument","Failed to convert level to string",)"
            R"("Failed to convert data to string","own"],"len":2})");
  EXPECT_TRUE(run.logs.empty());
}

// Texts leave the engine as UTF-8 whatever their length and make-up; a lone surrogate anywhere has
// no text form, after a long ASCII stretch or after other non-ASCII text alike.
TEST(ScriptEngine, TextConversionTable) {
  auto run = evaluate_script(
      "var a = 'x'.repeat(40); var r = [];"
      " for (const s of ['\\u00e9\\uD800', a + '\\uDC00', a + '\\uD83D', '\\uD83D\\uDE00\\uD800'])"
      "   try{__zelto_log__('l', s)}catch(e){r.push(e)}"
      " for (const s of ['', a, a + '\\u00e9\\u20ac\\uD83D\\uDE00' + a, '\\u00e9'.repeat(30)]) __zelto_log__('l', s);"
      " function main(){ return {r: r, t: a + '\\u00e9\\uD83D\\uDE00'} }",
      kConfig, "p");
  ASSERT_TRUE(run.completion) << run.completion.error().message();
  const std::string a(40, 'x');
  EXPECT_EQ(*run.completion, R"({"r":["Failed to convert data to string","Failed to convert data to string",)"
                                 R"("Failed to convert data to string","Failed to convert data to string"],"t":")" +
                                 a + "\xc3\xa9\xf0\x9f\x98\x80\"}");
  std::string e30;
  for (int i = 0; i < 30; ++i) e30 += "\xc3\xa9";
  std::vector<ScriptLogLine> want = {
      {"l", ""}, {"l", a}, {"l", a + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + a}, {"l", e30}};
  EXPECT_EQ(run.logs, want);
}

// The configuration's text reaches the script, and comes back in its answer, as it was written,
// through every kind of character; a text without a strict UTF-8 form, or with a NUL, reaches it as
// the engine's conversion gives it (empty, or cut at the NUL), so that its JSON.parse fails.
TEST(ScriptEngine, ConfigTextArrivesUnchanged) {
  const std::string a(13, 'x');
  const std::string mixed = "\xc3\xa9" + a + "\xe2\x82\xac\xf0\x9f\x98\x80" + a + "\xef\xbf\xbd\xc2\x80";
  const std::string eof = "__error_flag__ SyntaxError: JSON Parse error: Unexpected EOF";
  struct Text {
    std::string config;
    std::string completion;
  } texts[] = {
      {R"({"t":")" + mixed + R"("})", R"({"s":"{\"t\":\")" + mixed + R"(\"}"})"},
      {R"({"t":"a"})", R"({"s":"{\"t\":\"a\"}"})"},
      {std::string("{\"t\":\"a\0b\"}", 11), "__error_flag__ SyntaxError: JSON Parse error: Unterminated string"},
      {"{\"t\":\"\xff\"}", eof},
      {"{\"t\":\"\xed\xa0\x80\"}", eof},  // a surrogate written as UTF-8
      {"{\"t\":\"\xc0\xaf\"}", eof},       // an overlong form
      {"{\"t\":\"\xf0\x9f\x98\"}", eof},  // cut short
  };
  for (const auto& t : texts) {
    auto run = evaluate_script("function main(){ return {s: globalThis.__zelto_config__} }", t.config, "p");
    ASSERT_TRUE(run.completion) << t.config;
    EXPECT_EQ(*run.completion, t.completion) << t.config;
  }
  auto run = evaluate_script("function main(c){ return c }", texts[0].config, "p");
  ASSERT_TRUE(run.completion);
  EXPECT_EQ(*run.completion, texts[0].config);
}

TEST(ScriptEngine, LineLimitAtBoundary) {
  auto run = evaluate_script("function main(c){ for (var i=0;i<1000;i++) console.log(i); console.log('x'); return c }",
                             kConfig, "p");
  ASSERT_TRUE(run.completion);
  EXPECT_EQ(*run.completion, "__error_flag__ Maximum number of log outputs exceeded");
  EXPECT_EQ(run.logs.size(), 1000u);
}

TEST(ScriptEngine, ByteLimitAtBoundary) {
  // "log" (3 bytes) plus text: fill up to exactly 1 MiB, then one byte more fails.
  const std::size_t text = kMaxLogBytes - 3;
  auto script = "function main(c){ __zelto_log__('log', 'a'.repeat(" + std::to_string(text) +
                ")); try { __zelto_log__('', 'b') } catch (e) { return {e: e} } return c }";
  auto run = evaluate_script(script, kConfig, "p");
  ASSERT_TRUE(run.completion);
  EXPECT_EQ(*run.completion, R"({"e":"Maximum output size exceeded"})");
  ASSERT_EQ(run.logs.size(), 1u);
  EXPECT_EQ(run.logs[0].text.size(), text);
}

TEST(ScriptEngine, ProfileNameArrivesUnchanged) {
  auto run = evaluate_script("function main(c, n){ return {n: n} }", kConfig, "it's a\\b\nc\r");
  ASSERT_TRUE(run.completion);
  EXPECT_EQ(*run.completion, R"({"n":"it's a\\b\nc\r"})");
  std::string n1024(1024, 'x');
  EXPECT_TRUE(evaluate_script("function main(c){return c}", kConfig, n1024).completion);
  std::string n1025 = std::string(1023, 'x') + "'";  // escapes to 1025 bytes
  auto run2 = evaluate_script("function main(c){return c}", kConfig, n1025);
  ASSERT_FALSE(run2.completion);
  EXPECT_EQ(run2.completion.error().message(), "Name parameter too long");
}

TEST(ScriptEngine, ConfigIsReadableAsGlobal) {
  auto run = evaluate_script("function main(){ return {t: globalThis.__zelto_config__} }", kConfig, "p");
  ASSERT_TRUE(run.completion);
  EXPECT_EQ(*run.completion, R"({"t":"{\"mode\":\"rule\",\"proxies\":[{\"name\":\"a\"}]}"})");
}

TEST(ScriptEngine, RunawayLoopEndsAtTheEngineLimit) {
  EngineLimits quick{0.2};
  auto run = evaluate_script("function main(){ while(true){} }", kConfig, "p", quick);
  ASSERT_FALSE(run.completion);
  EXPECT_EQ(run.completion.error().message(), "main function should return object");
  // The next run in a new context works at once.
  EXPECT_TRUE(evaluate_script("function main(c){return c}", kConfig, "p", quick).completion);
}

using testing::own_peak_kib;
using testing::own_resident_kib;
using testing::reset_own_peak;

// A script that allocates without end is stopped by the memory limit, with its own failure and long
// before its time is up, and the program's peak stays near the limit whatever it allocates; the
// syntax check, which runs the top level, stops the same way. Ordinary scripts are unchanged.
TEST(ScriptEngine, AuditAnAllocatingScriptStopsAtTheMemoryLimit) {
  const std::string stopped = script_memory_limit_text(kScriptMemoryLimitBytes);
  EXPECT_EQ(stopped, "script stopped: it made the program hold more than 512 MiB of memory");
  const std::size_t bound_kib = (kScriptMemoryLimitBytes + (512u << 20)) >> 10;
  struct Case {
    const char* what;
    const char* script;
  } cases[] = {
      {"objects", "function main(){ var a=[]; for(;;) a.push({x: 'y' + a.length, z: [1, 2, 3]}); }"},
      {"strings", "function main(){ var a=[]; for(;;) a.push('x'.repeat(1000) + a.length); }"},
      {"arrays", "function main(){ var a=[]; for(;;) a.push(new Array(100000).fill(1.5)); }"},
      {"top level", "var a=[]; for(;;) a.push({x: a.length}); function main(c){ return c }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = own_resident_kib();
    reset_own_peak();
    auto run = evaluate_script(c.script, kConfig, "p");
    const std::size_t peak = own_peak_kib();
    ASSERT_FALSE(run.completion);
    EXPECT_EQ(run.completion.error().message(), stopped);
    EXPECT_LT(peak - std::min(peak, before), bound_kib) << "peak " << peak << " KiB from " << before << " KiB";
  }
  const std::size_t before = own_resident_kib();
  reset_own_peak();
  auto checked = check_script_syntax("var a=[]; for(;;) a.push({x: a.length});");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), stopped);
  EXPECT_LT(own_peak_kib() - std::min(own_peak_kib(), before), bound_kib);

  // A configuration near the largest handed in, every proxy renamed: far below the limit.
  std::string big = R"({"proxies":[)";
  for (int i = 0; big.size() < kMaxConfigJsonBytes / 10 * 9; ++i)
    big += fmt::format(R"({{"name":"proxy-{0}","type":"ss","server":"s{0}.example.com","port":443,"udp":true}},)", i);
  big.back() = ']';
  big += "}";
  auto renamed = evaluate_script(
      "function main(c){ c.proxies.forEach(p => p.name += '!'); return c }", big, "p");
  ASSERT_TRUE(renamed.completion) << renamed.completion.error().message();
  EXPECT_GT(renamed.completion->size(), big.size());

  // A script that builds and drops a lot, holding little at a time, runs to its end.
  auto churn = evaluate_script(
      "function main(c){ var n = 0; for (let i = 0; i < 300000; i++) { var o = {a: i, b: 'x' + i, c: [i, i]};"
      " n += o.b.length; } c.n = n; return c }",
      kConfig, "p");
  ASSERT_TRUE(churn.completion) << churn.completion.error().message();
  EXPECT_NE(churn.completion->find("\"n\":"), std::string::npos);
  // A lower limit of the caller's own is the one the failure names.
  EngineLimits tight;
  tight.memory_limit_bytes = 64u << 20;
  auto low = evaluate_script(cases[0].script, kConfig, "p", tight);
  ASSERT_FALSE(low.completion);
  EXPECT_EQ(low.completion.error().message(), "script stopped: it made the program hold more than 64 MiB of memory");
}

TEST(ScriptSyntaxCheck, Table) {
  EXPECT_TRUE(check_script_syntax(std::string(kDefaultScriptText)));
  EXPECT_TRUE(check_script_syntax("console.log(1); console.info(2); console.error(3); console.debug(4);"
                                  " function main(){ throw 'x' }"));
  auto syntax = check_script_syntax("function main( {");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().message().starts_with("SyntaxError")) << syntax.error().message();
  auto warn = check_script_syntax("console.warn('x')");
  ASSERT_FALSE(warn);
  EXPECT_TRUE(warn.error().message().starts_with("TypeError")) << warn.error().message();
  auto log = check_script_syntax("__zelto_log__('a','b')");
  ASSERT_FALSE(log);
  EXPECT_TRUE(log.error().message().starts_with("ReferenceError")) << log.error().message();
  EXPECT_TRUE(check_script_syntax("if (globalThis.__zelto_config__ !== undefined) throw 'defined'"));
  EXPECT_FALSE(check_script_syntax("while(true){}", EngineLimits{0.2}));
}

}  // namespace
}  // namespace tolvane::enhance
