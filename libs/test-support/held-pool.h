// Leaving an await while its blocking job has not run yet: the case where a job that refers into
// the awaiting coroutine later runs on freed memory (AddressSanitizer reports it).
//
// The runtime has one blocking thread, held busy by the test. The operation starts under a time
// limit on a manual clock; once that limit's timer is parked, the operation has queued its job
// (both start on one strand, in order). The await then ends, aborted or timed out, which frees the
// operation's frame; only then is the pool let go, and `abandon` returns after the job has run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "libs/base/error.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"

namespace tolvane::test_support {

enum class Abandon { Abort, TimeOut };

class HeldPool {
 public:
  HeldPool() = default;
  ~HeldPool() { rt_->shutdown(); }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;

  runtime::Runtime& runtime() { return *rt_; }

  // Runs `op` until its job is queued, ends the await as `how` says, lets the job run and waits
  // for it. Answers the error the awaiter saw ("cancelled" or "timeout").
  template <class T>
  Error abandon(Abandon how, runtime::Task<T> op) {
    std::promise<void> gate;
    rt_->submit_blocking([opened = gate.get_future().share()] { opened.wait(); });
    constexpr auto kLimit = std::chrono::hours(1);
    auto handle = runtime::spawn(*rt_, runtime::timeout(kLimit, std::move(op)));
    EXPECT_TRUE(clock_->wait_for_timers(1)) << "the operation never reached its await";
    if (how == Abandon::Abort) {
      handle.abort();
    } else {
      clock_->advance(kLimit);
    }
    auto joined = runtime::block_on(*rt_, handle.join());
    Error seen = joined ? Error("the operation finished") : joined.error();
    gate.set_value();
    // One thread takes the queue in order: when this job runs, the abandoned one has ended.
    std::promise<void> ran;
    auto after = ran.get_future();
    rt_->submit_blocking([&ran] { ran.set_value(); });
    after.wait();
    return seen;
  }

 private:
  runtime::ScopedManualClock clock_;
  std::shared_ptr<runtime::Runtime> rt_ = std::make_shared<runtime::Runtime>(runtime::Sizing{1, 1});
};

}  // namespace tolvane::test_support
