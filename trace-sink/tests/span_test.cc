#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "libs/test-support/temp-dir.h"
#include "libs/runtime/task.h"
#include "trace-sink/sink.h"
#include "trace-sink/span-scope.h"

namespace tolvane::trace_sink {
namespace {

TEST(Span, EnteringMakesItCurrentOnThatThreadOnly) {
  EXPECT_EQ(current_span_id(), 0u);
  Span outer("resolve_setup");
  {
    auto entered = outer.enter();
    EXPECT_EQ(current_span_id(), outer.id());
    Span inner("init");
    EXPECT_EQ(inner.parent(), outer.id());
    {
      auto again = inner.enter();
      EXPECT_EQ(current_span_id(), inner.id());
      std::uint64_t elsewhere = 99;
      std::thread([&] { elsewhere = current_span_id(); }).join();
      EXPECT_EQ(elsewhere, 0u);
    }
    EXPECT_EQ(current_span_id(), outer.id());
  }
  EXPECT_EQ(current_span_id(), 0u);
  EXPECT_NE(Span("a").id(), Span("b").id());
}

TEST(Span, FieldsAreDeclaredUpFrontAndRecordedLate) {
  std::vector<std::vector<SpanField>> closed;
  auto observe = std::make_optional<SpanObserverScope>([&](const Span& s) {
    if (s.name() == "work") closed.push_back(s.fields());
  });
  {
    Span span("work", {{"uid", std::string("R1")}, {"strategy", std::nullopt}});
    EXPECT_FALSE(span.fields()[1].value);
    span.record("strategy", std::string("clash"));
    span.record("strategy", std::string("system"));  // a later value replaces the earlier
    span.record("undeclared", std::uint64_t{1});     // ignored
    EXPECT_TRUE(closed.empty());
  }
  observe.reset();
  ASSERT_EQ(closed.size(), 1u);
  ASSERT_EQ(closed[0].size(), 2u);
  EXPECT_EQ(std::get<std::string>(*closed[0][0].value), "R1");
  EXPECT_EQ(std::get<std::string>(*closed[0][1].value), "system");
  Span after("work");
  EXPECT_EQ(closed.size(), 1u);  // no observer any more
}

// The span follows its operation across awaits and worker threads; a task running beside it on the
// same threads never sees it, and spans made inside the operation name it as their parent.
TEST(Span, AnOperationAwaitedInASpanSeesItOnEveryResumptionOnly) {
  using namespace std::chrono_literals;
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(4));
  auto previous = runtime::install_shared(rt);
  auto neighbour = runtime::spawn(*rt, []() -> runtime::Task<int> {
    int seen = 0;
    for (int i = 0; i < 200; ++i) {
      seen += current_span_id() != 0;
      co_await runtime::sleep(0ms);
    }
    co_return seen;
  }());
  auto body = []() -> runtime::Task<std::pair<int, std::uint64_t>> {
    int seen = 0;
    std::uint64_t id = current_span_id();
    for (int i = 0; i < 200; ++i) {
      seen += current_span_id() == id;
      co_await runtime::sleep(0ms);
    }
    Span child("probe_service_capabilities");
    co_return std::pair{seen, child.parent()};
  };
  std::uint64_t outer_id = 0;
  auto got = runtime::block_on(*rt, [&]() -> runtime::Task<std::pair<int, std::uint64_t>> {
    Span span("wait_for_service_ipc");
    outer_id = span.id();
    auto inside = co_await in_span(span, body());
    EXPECT_EQ(current_span_id(), 0u) << "the scope ended with the operation";
    co_return inside;
  }());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 200);
  EXPECT_EQ(got->second, outer_id);
  EXPECT_EQ(runtime::block_on(*rt, neighbour.join()).value(), 0);
  runtime::install_shared(previous);
  rt->shutdown();
}

TEST(Sink, EventsGoNowhereBeforeTheSinkStarts) {
  EXPECT_FALSE(event_enabled(Level::Error, "app"));
  dispatch(Event{Level::Error, "app", "app", 1, {{"message", std::string("dropped")}}});
  emit(Level::Error, {{"message", std::string("dropped")}});
  TraceSinkHandle none;
  EXPECT_FALSE(flush_trace_writer(none));
  auto st = reset_trace_writer(none, RotatingLogFile{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().full(), "log writer channel unavailable for reset");
  auto reload = reload_trace_filter(none, LevelFilter::Info);
  ASSERT_FALSE(reload);
  EXPECT_EQ(reload.error().full(), "failed to reload trace filter: subscriber no longer exists");
}

// A sink that ends with its owner: what it took is in its file, what comes after goes nowhere, and the
// next owner installs its own. Twice in a row, as two cases of one process would.
TEST(Sink, AnOwnerUninstallsItsSinkAndTheNextInstallsAnother) {
  test_support::TempDir tmp("tvn-sink-owner");
  for (int round = 0; round < 2; ++round) {
    RotatingLogFile log_file;
    log_file.directory = tmp.path / ("logs" + std::to_string(round));
    auto sink = init_trace_sink(log_file, LevelFilter::Info);
    ASSERT_TRUE(sink) << sink.error().full();
    auto second = init_trace_sink(log_file, LevelFilter::Info);
    ASSERT_FALSE(second) << "one sink at a time";
    EXPECT_TRUE(event_enabled(Level::Info, "app"));
    LOG_INFO(LogType::Core, "kept {}", round);
    ASSERT_TRUE(uninstall_trace_sink(*sink));

    EXPECT_FALSE(event_enabled(Level::Error, "app"));
    EXPECT_EQ(logging::current_backend(), nullptr) << "the facade's bridge went with the sink";
    LOG_ERROR(LogType::Core, "dropped {}", round);
    auto again = uninstall_trace_sink(*sink);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().full(), "the trace sink of this handle is not installed");
    std::ifstream in(log_file.current_path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[Core] kept " + std::to_string(round)), std::string::npos) << text;
    EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
  }
}

// Scopes nest, and one ended out of order hides neither the one before it nor the one after.
TEST(OneHomeSpanObserver, ScopesNestAndEndInAnyOrder) {
  std::vector<std::string> seen;
  auto by = [&](std::string who) {
    return [&seen, who](const Span& s) { seen.push_back(who + ":" + s.name()); };
  };
  {
    SpanObserverScope outer(by("outer"));
    { Span("one"); }
    auto inner = std::make_optional<SpanObserverScope>(by("inner"));
    { Span("two"); }
    inner.reset();
    { Span("three"); }
  }
  { Span("unseen"); }
  EXPECT_EQ(seen, (std::vector<std::string>{"outer:one", "inner:two", "outer:three"}));

  seen.clear();
  auto first = std::make_optional<SpanObserverScope>(by("first"));
  auto second = std::make_optional<SpanObserverScope>(by("second"));
  first.reset();
  { Span("a"); }
  second.reset();
  { Span("b"); }
  EXPECT_EQ(seen, (std::vector<std::string>{"second:a"}));
}

// The end of a scope waits for a call of its observer that runs on another thread: what the
// observer writes into (here a local of the test) is still there when that call finishes.
TEST(OneHomeSpanObserver, EndWaitsForACallInProgress) {
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  auto scope = std::make_unique<SpanObserverScope>([&](const Span&) {
    entered.set_value();
    released.wait();
    std::lock_guard lock(mu);
    order.push_back("observer done");
  });
  std::thread closer([] { Span("closing elsewhere"); });
  entered.get_future().wait();
  std::thread ender([&] {
    scope.reset();
    std::lock_guard lock(mu);
    order.push_back("scope ended");
  });
  release.set_value();
  closer.join();
  ender.join();
  EXPECT_EQ(order, (std::vector<std::string>{"observer done", "scope ended"}));
}

}  // namespace
}  // namespace tolvane::trace_sink
