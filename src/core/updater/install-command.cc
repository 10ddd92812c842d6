/*
 * Carries an update from the user's request to the installer in two stages. The first, `prepare`,
 * checks the offer again and obtains the package from the cache or by download; it is raced
 * against a token kept in `UpdaterState`. The second hands release and package to the blocking
 * pool and can no longer be cancelled through that token.
 */
#include "src/core/updater/install-command.h"

#include <nlohmann/json.hpp>

#include "libs/logging/log.h"
#include "libs/runtime/cancellation-token.h"
#include "libs/runtime/task.h"
#include "platform/updater/install.h"
#include "src/core/updater/check.h"
#include "src/core/updater/package-download.h"
#include "src/core/updater/update-cache.h"

namespace tolvane::core::updater {

namespace {

using Json = nlohmann::json;

struct Prepared {
  AvailableUpdate update;
  std::string package;
};

void send(const std::shared_ptr<platform::shell::ProgressChannel>& channel, Json message) {
  // A null channel is allowed: the install then runs without reporting progress.
  if (channel) discard(channel->send(std::move(message)), "a message the page can no longer take is dropped");
}

runtime::Task<Result<Prepared>> prepare(UpdaterParts parts, std::string version,
                                        std::shared_ptr<platform::shell::ProgressChannel> channel) {
  auto check = check_for_update(parts);
  auto checked = co_await std::move(check);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // The comparison is exact: if the page asked for 2.0.0 and the endpoint now offers 2.0.1, the
  // call fails instead of installing a release the user did not see.
  if (!*checked || (*checked)->version != version) co_return fail("v" + version + " is no longer offered");
  AvailableUpdate update = std::move(**checked);
  // A cache hit returns here, so the page gets no Started, Progress or Finished message.
  if (auto cached = load_cached_update(parts, update)) co_return Prepared{std::move(update), std::move(*cached)};
  ProgressHandler progress{
      .started =
          [channel](std::optional<std::uint64_t> total) {
            // A default-constructed `Json` is null, which tells the page that the total size is
            // unknown.
            send(channel, Json{{"event", "Started"}, {"data", {{"contentLength", total ? Json(*total) : Json()}}}});
          },
      .chunk = [channel](std::size_t length) { send(channel, Json{{"event", "Progress"}, {"data", {{"chunkLength", length}}}}); },
  };
  auto download = download_update_package(parts, update, std::move(progress));
  auto package = co_await std::move(download);
  if (!package) co_return std::unexpected(std::move(package.error()));
  send(channel, Json{{"event", "Finished"}});
  co_return Prepared{std::move(update), std::move(*package)};
}

}  // namespace

runtime::Task<Result<bool>> install_update(UpdaterState& state, UpdaterParts parts, std::string version,
                                           std::shared_ptr<platform::shell::ProgressChannel> on_event) {
  runtime::CancellationToken token;
  // Registered before `prepare` starts, so a cancel during the endpoint check works as well as one
  // during the download.
  state.download_cancel.put(token);
  auto race = runtime::until_cancelled(token, prepare(parts, version, on_event));
  auto raced = co_await std::move(race);
  // Whoever won, the slot is emptied: a cancel from here on finds nothing.
  state.download_cancel.take();
  // The token is asked too, because a cancel may arrive just as `prepare` completes; the finished
  // package is then dropped and the answer is still false.
  if (!raced || token.is_cancelled()) {
    LOG_INFO(LogType::System, "Update v{} cancelled", version);
    co_return false;
  }
  // Two layers are unwrapped here: the race's outcome, known to be present, and then the result of
  // `prepare`.
  if (!*raced) co_return std::unexpected(std::move(raced->error()));
  Prepared prepared = std::move(**raced);
  LOG_INFO(LogType::System, "Installing update v{}...", version);
  auto install = install_update_blocking(std::move(prepared.update), std::move(prepared.package));
  auto installed = co_await std::move(install);
  // A failed installation returns before the cleanup, so a cached package stays for a later call.
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  clean_update_cache();
  co_return true;
}

void cancel_update_download(UpdaterState& state) { state.download_cancel.cancel(); }

runtime::Task<Status> install_update_blocking(AvailableUpdate update, std::string package) {
  // The job owns the release and the bytes: it runs on after a dropped wait.
  return runtime::spawn_blocking([update = std::move(update), package = std::move(package)]() mutable {
    return platform::updater::install(update, std::move(package));
  });
}

}  // namespace tolvane::core::updater
