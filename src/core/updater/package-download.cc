/*
 * Fetches an update package by trying the sources one at a time, each attempt being a race between
 * the transfer and a watchdog. The two sides meet in a shared `AttemptState`: the transfer's
 * callbacks add to its byte count and the watchdog samples it. The first verified package ends the
 * search; failures are logged and only the last is returned.
 */
#include "src/core/updater/package-download.h"

#include <atomic>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "src/core/updater/sources.h"

namespace tolvane::core::updater {

namespace {

namespace asio = boost::asio;

// What one attempt's chunk handler and its watchdog share; the transfer may outlive the attempt's
// frame by a callback, so both hold it.
struct AttemptState {
  // Atomic because the watchdog reads it while the transfer's callbacks add to it.
  std::atomic<std::uint64_t> received{0};
  bool started = false;  // touched by the transfer's callbacks only, which run in order
  ProgressHandler progress;
};

// Fails once a window brings fewer than `minimum` bytes; never ends otherwise.
runtime::Task<Result<std::string>> watchdog(std::shared_ptr<AttemptState> state, std::uint64_t minimum) {
  std::uint64_t mark = 0;
  for (;;) {
    co_await runtime::sleep(kWatchdogWindow);
    const std::uint64_t now = state->received.load();
    // Only the growth since the last sample counts. With a minimum of 1048576, a count of 3000000
    // after 30 s passes; 3500000 after 60 s is a window of 500000 and fails, however much came
    // before.
    const std::uint64_t window = now - mark;
    if (window < minimum) co_return fail(fmt::format("only {} bytes in {}s", window, kWatchdogWindow.count()));
    mark = now;
  }
}

runtime::Task<Result<std::string>> transfer(AvailableUpdate release, std::shared_ptr<AttemptState> state) {
  platform::updater::ChunkHandler on_chunk = [state](std::size_t length, std::optional<std::uint64_t> total) {
    if (!state->started) {
      state->started = true;
      if (state->progress.started) state->progress.started(total);
    }
    state->received.fetch_add(length);
    if (state->progress.chunk) state->progress.chunk(length);
  };
  auto op = platform::updater::download(release, std::move(on_chunk), [] {});
  co_return co_await std::move(op);
}

// One source: the facility's download raced against the watchdog; the first to end decides.
runtime::Task<Result<std::string>> attempt(AvailableUpdate release, std::uint64_t minimum, ProgressHandler progress) {
  namespace ex = asio::experimental;
  // A new state for each attempt restarts the count at zero and lets `started` be reported again
  // for the next source.
  auto state = std::make_shared<AttemptState>();
  state->progress = std::move(progress);
  auto executor = co_await asio::this_coro::executor;
  auto [order, e0, downloaded, e1, stalled] =
      co_await ex::make_parallel_group(asio::co_spawn(executor, transfer(std::move(release), state), asio::deferred),
                                       asio::co_spawn(executor, watchdog(state, minimum), asio::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  // `order[0]` is the index of the side that ended first: 0 is the transfer, 1 the watchdog.
  // `wait_for_one` cancels the other side, so only the winner's result is meaningful.
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return std::move(downloaded);
  }
  if (e1) std::rethrow_exception(e1);
  co_return std::move(stalled);
}

}  // namespace

runtime::Task<Result<std::string>> download_update_package(UpdaterParts parts, AvailableUpdate update,
                                                           ProgressHandler progress) {
  const auto sources = update_download_sources(update.download_url, parts.prefixes);
  std::optional<Error> last;
  // The strict pass covers every source before the lenient one begins, so a slow source is
  // accepted only after all have missed the higher rate. Two sources give at most four attempts.
  for (std::uint64_t minimum : {kFirstPassMinimum, kSecondPassMinimum}) {
    for (const auto& source : sources) {
      LOG_INFO(LogType::System, "Downloading update v{} from {}", update.version, source);
      // Only the URL differs in the copy; `update` itself stays intact for the following attempts.
      AvailableUpdate copy = update;
      copy.download_url = source;
      auto op = attempt(std::move(copy), minimum, progress);
      auto got = co_await std::move(op);
      if (got) co_return std::move(*got);
      LOG_WARN(LogType::System, "Update download from {} failed: {}", source, got.error().full());
      last = std::move(got.error());
    }
  }
  // `last` is empty only when the source list was empty, as each failed attempt sets it.
  if (last) co_return std::unexpected(std::move(*last));
  co_return fail("no update download source");
}

}  // namespace tolvane::core::updater
