// What waits unsent for a page's socket, as the demo over the headless shell meets a page that reads
// at full speed and one that stops: the first gets every answer however many it asks for at once,
// the second is cut once its backlog has stood past the bound for the shell's stall time, with the
// program's memory bounded. The demo runs on a manual clock that its "clock" command moves, so no
// cut comes of a slow machine and the one that is wanted needs no real wait.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/test-support/temp-dir.h"
#include "platform/shell-headless/tests/demo-process.h"

namespace tolvane::platform::shell::headless::demo {
namespace {

constexpr std::size_t kMebibyte = 1 << 20;

// A mebibyte of text, different for each `seed`, so an answer that came back cut or from another
// file shows.
std::string text_of(std::size_t seed) {
  std::string text(kMebibyte, ' ');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + seed * 3 + i / 4093) % 26);
  return text;
}

std::string written(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

std::string call(std::uint64_t id, const std::string& command, const Json& args) {
  return Json{{"kind", "invoke"}, {"id", id}, {"command", command}, {"args", args}}.dump();
}

std::string read_call(std::uint64_t id, const std::string& path) {
  return call(id, "plugin:fs|read_text_file", {{"path", path}});
}

class SurvivesHeadlessBacklog : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(demo.port.empty()) << "the demo printed no address"; }

  // The demo's manual clock moved on by `by`: {woke, timers}.
  Json clock(Page& page, std::chrono::milliseconds by) {
    return page.invoke(++ids_, "clock", {{"advance_ms", by.count()}})["value"];
  }

  runtime::Runtime rt{runtime::sizing_for(2)};
  Demo demo{true};
  test_support::TempDir folder{"tvn-backlog"};
  std::uint64_t ids_ = 1'000'000;
};

// Calls of five kinds, sent at once and read as they come; among them 100 file reads of 1 MiB, far
// more than the backlog's bound.
TEST_F(SurvivesHeadlessBacklog, ABurstOf500MixedCommandsOnOneSocketAllAnswer) {
  Page page(rt, demo);
  ASSERT_TRUE(page.opened) << page.opened.error().full();
  for (const char* event : {"demo://tick", "demo://done"})
    ASSERT_EQ(page.invoke(1, "plugin:event|listen", {{"event", event}})["ok"], true);
  const std::string content = text_of(0);
  const std::string path = written(folder.path / "profile.yaml", content);
  const std::string pad(16 << 10, 'p');

  constexpr std::uint64_t kFirst = 1000, kCalls = 500;
  std::vector<std::string> texts;
  for (std::uint64_t id = kFirst; id < kFirst + kCalls; ++id) {
    switch (id % 5) {
      case 0: texts.push_back(call(id, "echo", {{"n", id}, {"pad", pad}})); break;
      case 1: texts.push_back(read_call(id, path)); break;
      case 2: texts.push_back(call(id, "count", {{"onProgress", "__CHANNEL__:" + std::to_string(id)}})); break;
      case 3: texts.push_back(call(id, "fail", Json::object())); break;
      default: texts.push_back(call(id, "emit", {{"event", "demo://tick"}, {"payload", id}})); break;
    }
  }
  // Sent last, so its event comes after every tick.
  texts.push_back(call(kFirst + kCalls, "emit", {{"event", "demo://done"}, {"payload", true}}));

  const std::string read_value = Json(content).dump();
  std::map<std::uint64_t, int> answers, frames;
  int ticks = 0;
  bool done = false;
  const bool open = page.exchange(std::move(texts), [&](const FrameText& f) {
    const std::string kind = f.head.value("kind", "");
    if (kind == "channel") {
      const auto id = f.head.value("id", 0ull);
      EXPECT_EQ(f.head["frame"].value("index", -1), frames[id]) << "channel " << id;
      ++frames[id];
    } else if (kind == "event") {
      if (f.head.value("event", "") == "demo://tick") ++ticks;
      else done = true;
    } else if (kind == "answer") {
      const auto id = f.head.value("id", 0ull);
      ++answers[id];
      EXPECT_EQ(f.head["ok"], id % 5 != 3 || id == kFirst + kCalls) << id;
      const std::uint64_t of = id == kFirst + kCalls ? 4 : id % 5;
      // The reads' answers are compared as written; the others are small enough to parse.
      const Json value = of == 1 ? Json() : Json::parse(f.value, nullptr, false);
      switch (of) {
        case 0: EXPECT_EQ(value, Json({{"n", id}, {"pad", pad}})) << id; break;
        case 1: EXPECT_TRUE(f.value == read_value) << "read " << id << ": " << f.value.size() << " bytes"; break;
        case 2:
          EXPECT_EQ(value, "counted") << id;
          EXPECT_EQ(frames[id], 6) << "the count's five steps and its end come before its answer, " << id;
          break;
        case 3: EXPECT_EQ(value, "it failed") << id; break;
        default: EXPECT_TRUE(value.is_null()) << id; break;
      }
    }
    return !(done && answers.size() == kCalls + 1);
  });
  ASSERT_TRUE(open) << "the socket ended after " << answers.size() << " answers";
  EXPECT_EQ(ticks, 100);
  for (const auto& [id, n] : answers) EXPECT_EQ(n, 1) << "answers to " << id;
  EXPECT_EQ(page.invoke(2, "echo", {{"after", true}})["value"], Json({{"after", true}}));
}

// Forty files of 1 MiB each, read at once: 40 MiB of answers, more than the bound, to a page that
// reads them as they come.
TEST_F(SurvivesHeadlessBacklog, FortyParallelReadsOfOneMebibyteOnOneSocketAllAnswer) {
  Page page(rt, demo);
  ASSERT_TRUE(page.opened) << page.opened.error().full();
  constexpr std::uint64_t kFiles = 40;
  std::vector<std::string> texts, values;
  for (std::uint64_t i = 0; i < kFiles; ++i) {
    const std::string text = text_of(i);
    texts.push_back(read_call(i, written(folder.path / ("rules-" + std::to_string(i) + ".yaml"), text)));
    values.push_back(Json(text).dump());
  }
  std::map<std::uint64_t, int> answers;
  const bool open = page.exchange(std::move(texts), [&](const FrameText& f) {
    if (f.head.value("kind", "") != "answer") return true;
    const auto id = f.head.value("id", 0ull);
    ++answers[id];
    EXPECT_EQ(f.head["ok"], true) << id;
    EXPECT_TRUE(id < kFiles && f.value == values[id]) << "file " << id << ": " << f.value.size() << " bytes";
    return answers.size() < kFiles;
  });
  ASSERT_TRUE(open) << "the socket ended after " << answers.size() << " answers";
  for (const auto& [id, n] : answers) EXPECT_EQ(n, 1) << "answers to " << id;
  EXPECT_EQ(page.invoke(kFiles, "echo", {{"after", true}})["value"], Json({{"after", true}}));
}

// Once an answer of several MiB has gone out, the allocator is trimmed once on the blocking pool;
// answers of one MiB leave it alone.
using WholeMemoryGivenBack = SurvivesHeadlessBacklog;

TEST_F(WholeMemoryGivenBack, ALargeAnswerIsFollowedByATrimAndSmallOnesAreNot) {
  Page page(rt, demo);
  ASSERT_TRUE(page.opened) << page.opened.error().full();
  const std::string small = written(folder.path / "small.yaml", text_of(1));
  for (std::uint64_t id = 10; id < 13; ++id) EXPECT_EQ(page.invoke(id, "plugin:fs|read_text_file", {{"path", small}})["ok"], true);
  EXPECT_EQ(page.invoke(20, "trims", Json::object())["value"], 0);
  std::string large;
  for (std::size_t seed = 0; seed < 6; ++seed) large += text_of(seed);
  const std::string path = written(folder.path / "large.yaml", large);
  const Json read = page.invoke(30, "plugin:fs|read_text_file", {{"path", path}});
  ASSERT_EQ(read["ok"], true);
  EXPECT_EQ(read["value"].get<std::string>().size(), large.size());
  // The trim runs after the answer went out: asked for until it has, within a limit.
  int trims = 0;
  for (std::uint64_t id = 100; id < 3100 && trims == 0; ++id) {
    trims = page.invoke(id, "trims", Json::object())["value"].get<int>();
    if (trims == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(trims, 1);
}

// A page asks for 400 MiB of file reads and reads nothing. Its further calls wait in its socket
// while its backlog is full, so the program holds at most the backlog's 32 MiB and the answers of
// the 64 calls that may run at once; once that has stood for the stall time (30 s on the demo's
// clock) with nothing going out, its socket is closed, and the program goes on serving.
TEST_F(SurvivesHeadlessBacklog, APageThatStopsReadingIsCutAfterTheStallTimeWithMemoryBounded) {
  Page stalled(rt, demo), other(rt, demo);
  ASSERT_TRUE(stalled.opened && other.opened);
  const std::string path = written(folder.path / "big.yaml", text_of(0));
  const long before = demo.kilobytes("VmRSS");
  constexpr std::uint64_t kCalls = 400;
  for (std::uint64_t id = 0; id < kCalls; ++id) ASSERT_TRUE(stalled.send(read_call(id, path))) << id;

  // The backlog passes its bound and the shell's stall watch parks its one timer on the demo's
  // clock (real time: the demo works in a process of its own).
  Json state;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       (state = clock(other, 0ms)).value("timers", 0) == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(state.value("timers", 0), 1) << state.dump();
  // Short of the stall time nothing comes due. At it the watch wakes and cuts the page, unless a
  // frame went out meanwhile (the demo may still be filling what the socket takes): then it waits
  // the stall time again from that frame.
  EXPECT_EQ(clock(other, 29'999ms).value("woke", -1), 0);
  bool watching = true;
  for (auto [round, until] = std::pair(0, std::chrono::steady_clock::now() + 30s);
       watching && std::chrono::steady_clock::now() < until; ++round) {
    ASSERT_EQ(clock(other, round == 0 ? 1ms : 30s).value("woke", -1), 1) << "round " << round;
    watching = clock(other, 0ms).value("timers", 0) == 1;
  }
  EXPECT_FALSE(watching) << "the stall watch goes on waiting";

  // The stalled page finds what had reached its socket, then the socket's end, long before all
  // it asked for.
  int answers = 0;
  bool ended = false;
  while (!ended && answers < static_cast<int>(kCalls)) {
    auto m = stalled.next();
    ended = m.kind != transport::Message::Kind::Text;
    if (!ended) ++answers;
  }
  EXPECT_TRUE(ended) << "the stalled page's socket stays open";
  EXPECT_LT(answers, 64) << "the stalled page was not cut";

  const long peak = demo.kilobytes("VmHWM");
  // The backlog's 32 MiB, the answers of the 64 calls that may run at once, and 64 MiB for the reads
  // on their way and the allocator's slack; without the bound the 400 answers would all be held.
  if (kResidentSizeTells) {
    EXPECT_LT(peak - before, 160 * 1024) << "peak " << peak << " kB, from " << before << " kB";
  }
  EXPECT_EQ(other.invoke(1, "echo", {{"still", "here"}})["value"], Json({{"still", "here"}}));
  EXPECT_TRUE(demo.running());
}

}  // namespace
}  // namespace tolvane::platform::shell::headless::demo
