// A span that follows an asynchronous operation: current for every resumption of it, on whichever
// worker thread the task resumes, and for nothing else that runs on those threads in between.
#pragma once

#include <cstdint>
#include <utility>

#include "libs/runtime/task-local.h"
#include "libs/runtime/task-type.h"
#include "trace-sink/sink.h"

namespace tolvane::trace_sink {

// The id of the span the running task awaits its operation in (read by `current_span_id`).
[[nodiscard]] const runtime::TaskLocal<std::uint64_t>& task_span();

// Awaits `op` inside `span`. Tasks spawned inside do not inherit it; outside a runtime task the
// operation simply runs.
template <class R>
runtime::Task<R> in_span(const Span& span, runtime::Task<R> op) {
  if (!runtime::current_task_context()) co_return co_await std::move(op);
  co_return co_await task_span().scope(span.id(), std::move(op));
}

}  // namespace tolvane::trace_sink
