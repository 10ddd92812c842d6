// `download_icon_cache`: a group icon fetched once and kept under the page's chosen name in the icons
// folder's "cache"; later calls with that name answer the stored file without any request.
//
// The download is bounded: 30 s for the whole request and 10 MiB of body, checked as it arrives, so a
// stalled or endless server cannot hold the call or fill memory. The body must be an icon (never an
// HTML page, never a picture larger than the decoder takes), checked on the blocking pool, before
// anything is written; it is written into place whole, and a call that loses a race for the same
// name answers the file the winner stored.
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "libs/files/write-file.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "libs/base/utf8.h"
#include "src/cmd/command-services.h"
#include "src/cmd/handlers.h"
#include "src/feat/icon/icon-name.h"
#include "src/feat/icon/icon-payload.h"
#include "src/utils/dirs.h"
#include "src/utils/network/download.h"

namespace tolvane::cmd {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kIconDownloadLimit{30};
constexpr std::uint64_t kIconMaxBytes = 10 * 1024 * 1024;

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

Json path_answer(const fs::path& path) { return Json(utf8_lossy(path.string())); }

// Stores the body under `target` unless a file is there already (a call that won a race for the
// same name stored it): either way that file is the answer.
Result<files::Placed> store_icon(const fs::path& target, const std::vector<std::uint8_t>& body) {
  return files::write_file_into_place(
      target,
      [&body](files::FileOutput& out) { return out.write({reinterpret_cast<const char*>(body.data()), body.size()}); },
      {.mode = 0666, .keep_target_mode = true, .placement = files::Placement::CreateOnly});
}

runtime::Task<Result<fs::path>> download_icon(utils::network::NetworkEnvironment network, std::string url,
                                              std::string name) {
  auto home = utils::dirs::app_home_dir();
  if (!home) co_return std::unexpected(std::move(home).error());
  const fs::path dir = *home / "icons" / "cache";
  auto valid = feat::icon::validate_icon_cache_name(name);
  if (!valid) co_return std::unexpected(std::move(valid).error());
  auto target = feat::icon::icon_cache_path(dir, *valid);
  if (!target) co_return std::unexpected(std::move(target).error());
  if (file_exists(*target)) co_return *target;

  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) co_return fail(ec.message());
  }
  auto fetch = runtime::timeout(kIconDownloadLimit,
                                utils::network::download_bytes(std::move(network), url, utils::network::DownloadProxyMode::Direct,
                                                               std::nullopt, kIconMaxBytes, false));
  auto body = co_await std::move(fetch);
  // The client's own words, whole: the cause (a host not found, a refused status) is what helps.
  if (!body) co_return fail(body.error().full());
  // Checking the picture decodes it: blocking work, on a body the job owns and hands back.
  auto check = runtime::spawn_blocking([bytes = std::move(*body)]() mutable {
    Status valid =
        feat::icon::check_icon_payload(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return std::pair{std::move(valid), std::move(bytes)};
  });
  auto checked = co_await std::move(check);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  if (!checked->first)
    co_return std::unexpected(std::move(checked->first).error().context("Downloaded content is not a valid image: " + url));

  auto write = runtime::spawn_blocking(
      [path = *target, bytes = std::move(checked->second)] { return store_icon(path, bytes); });
  auto wrote = co_await std::move(write);
  if (wrote || file_exists(*target)) co_return *target;
  // The system's own words follow: a full disk, a folder the user may not write.
  co_return std::unexpected(std::move(wrote).error().context("Failed to write the icon"));
}

}  // namespace

namespace body {

runtime::Task<CommandResult> download_icon_cache(CommandServices& services, Args args) {
  auto op = download_icon(services.network_environment(), args.text("url"), args.text("name"));
  auto stored = co_await std::move(op);
  if (!stored) co_return reject(CommandError::from_error(stored.error()));
  co_return path_answer(*stored);
}

}  // namespace body
}  // namespace tolvane::cmd
