// One prepared libcurl transfer driven to its end on the runtime's reactor.
//
// Each transfer gets a multi handle of its own whose sockets and timer are watched by Asio, so a
// stalled server costs a registered socket and a timer, never a thread: the blocking pool stays free
// for file work however many downloads hang. Everything curl touches runs on one strand per
// transfer. Cancelling the await (an aborted task, a time-out) takes the handle out of curl at once,
// which closes its connection.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::curl {

// Runs `easy` and gives curl's result code. `keep` owns what the handle's options and callbacks
// point into (the handle itself included); it is released only after curl has let go of the handle,
// also when the awaiting task goes away first. An error means the transfer could not be driven at
// all (no multi handle, a socket that could not be watched).
[[nodiscard]] runtime::Task<Result<CURLcode>> perform_on_reactor(CURL* easy, std::shared_ptr<void> keep);

}  // namespace tolvane::curl
