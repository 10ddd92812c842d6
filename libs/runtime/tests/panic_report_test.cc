// What a panic report says when the fault happens inside the runtime: in a task, in a handler on a
// worker, in a job on the blocking pool and in blocking work that a task awaits. Each kind of thrown
// value keeps its text, and a panic raised with the program's helper keeps its place.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "libs/base/panic.h"
#include "libs/runtime/task.h"

namespace tolvane::runtime {
namespace {

using namespace std::chrono_literals;

struct Report {
  std::string message, thread, file;
  unsigned line = 0;
  bool has_text = false;
};

// Collects the reports of one test; waits (bounded) for those that come from other threads.
class Reports {
 public:
  Reports()
      : previous_(set_panic_hook([this](const PanicInfo& info) {
          std::lock_guard lock(mu_);
          seen_.push_back(Report{std::string(info.message), std::string(info.thread), std::string(info.file),
                                 info.line, info.has_text});
          cv_.notify_all();
        })) {}
  ~Reports() { set_panic_hook(previous_); }
  std::optional<Report> next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return !seen_.empty(); })) return std::nullopt;
    Report r = seen_.front();
    seen_.erase(seen_.begin());
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> seen_;
  PanicHook previous_;
};

enum class Payload { Panic, String, CString, Exception, Foreign };

unsigned g_panic_line = 0;

[[noreturn]] void throw_payload(Payload p) {
  switch (p) {
    case Payload::Panic: g_panic_line = std::source_location::current().line(); panic("raised by the helper");
    case Payload::String: throw std::string("a thrown string");
    case Payload::CString: throw "a thrown C string";
    case Payload::Exception: throw std::runtime_error("a standard exception");
    case Payload::Foreign: throw 42;
  }
  std::abort();
}

enum class Place { Task, Worker, PoolJob, AwaitedBlocking };

TEST(ReviewPanic, EachPlaceReportsThePayloadAndWhereTheHelperRaisedIt) {
  auto rt = std::make_shared<Runtime>(sizing_for(2));
  struct Case {
    Payload payload;
    std::string text;  // the report's message
    bool has_text;
  } payloads[] = {
      {Payload::Panic, "raised by the helper", true},      {Payload::String, "a thrown string", true},
      {Payload::CString, "a thrown C string", true},       {Payload::Exception, "a standard exception", true},
      {Payload::Foreign, "", false},
  };
  const char* place_names[] = {"task", "worker", "pool job", "awaited blocking work"};
  for (Place place : {Place::Task, Place::Worker, Place::PoolJob, Place::AwaitedBlocking}) {
    for (const auto& c : payloads) {
      SCOPED_TRACE(std::string(place_names[static_cast<int>(place)]) + " / " + (c.has_text ? c.text : "int"));
      Reports reports;
      std::optional<Status> joined;
      Payload p = c.payload;
      switch (place) {
        case Place::Task:
          joined = block_on(*rt, spawn(*rt, [](Payload p) -> Task<void> {
                                   co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                                   throw_payload(p);
                                 }(p)).join());
          break;
        case Place::Worker: asio::post(rt->io(), [p] { throw_payload(p); }); break;
        case Place::PoolJob: rt->submit_blocking([p] { throw_payload(p); }); break;
        case Place::AwaitedBlocking: joined = block_on(*rt, spawn_blocking(*rt, [p] { throw_payload(p); })); break;
      }
      auto report = reports.next();
      ASSERT_TRUE(report);
      EXPECT_EQ(report->message, c.text);
      EXPECT_EQ(report->has_text, c.has_text);
      EXPECT_TRUE(report->thread.starts_with("clash-zelto-runtime-")) << report->thread;
      if (c.payload == Payload::Panic) {
        EXPECT_EQ(report->file, "libs/runtime/tests/panic_report_test.cc");
        EXPECT_EQ(report->line, g_panic_line);
      } else {
        EXPECT_EQ(report->file, "<unknown>");
        EXPECT_EQ(report->line, 0u);
      }
      if (joined) {
        ASSERT_FALSE(joined->has_value());
        EXPECT_EQ(joined->error().message(), "task panicked: " + (c.has_text ? c.text : "unknown panic payload"));
      }
    }
  }
  // The workers and the pool went on after every fault.
  auto after = block_on(*rt, spawn_blocking(*rt, [] { return 7; }));
  EXPECT_EQ(after.value_or(0), 7);
}

}  // namespace
}  // namespace tolvane::runtime
