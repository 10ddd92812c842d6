#include <thread>

#include <gtest/gtest.h>

#include "trace-sink/sink.h"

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
  set_span_observer([&](const Span& s) {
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
  set_span_observer(nullptr);
  ASSERT_EQ(closed.size(), 1u);
  ASSERT_EQ(closed[0].size(), 2u);
  EXPECT_EQ(std::get<std::string>(*closed[0][0].value), "R1");
  EXPECT_EQ(std::get<std::string>(*closed[0][1].value), "system");
  Span after("work");
  EXPECT_EQ(closed.size(), 1u);  // no observer any more
}

TEST(Sink, EventsGoNowhereBeforeTheSinkStarts) {
  EXPECT_FALSE(event_enabled(Level::Error, "app"));
  dispatch(Event{Level::Error, "app", "app", 1, {{"message", std::string("dropped")}}});
  emit(Level::Error, {{"message", std::string("dropped")}});
  TraceSinkHandle none;
  EXPECT_FALSE(flush_trace_writer(none));
  auto st = reset_trace_writer(none, RotatingFileSpec{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().full(), "log writer channel unavailable for reset");
  auto reload = reload_trace_filter(none, LevelFilter::Info);
  ASSERT_FALSE(reload);
  EXPECT_EQ(reload.error().full(), "failed to reload trace filter: subscriber no longer exists");
}

}  // namespace
}  // namespace tolvane::trace_sink
