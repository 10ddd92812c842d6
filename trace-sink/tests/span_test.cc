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
