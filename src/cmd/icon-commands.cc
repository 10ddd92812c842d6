// `download_icon_cache`: a group icon fetched once and kept under the page's chosen name in the icons
// folder's "cache"; later calls with that name answer the stored file without any request.
//
// The download is bounded: 30 s for the whole request and 10 MiB of body, checked as it arrives, so a
// stalled or endless server cannot hold the call or fill memory. The body must be an icon (never an
// HTML page, never a picture larger than the decoder takes), checked on the blocking pool, before
// anything is written; it goes to a temporary file that is renamed into place, and
// a call that loses a race for the same name answers the file the winner stored.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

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

runtime::Task<void> remove_quietly(fs::path path) {
  discard(co_await utils::dirs::remove_file_if_exists(std::move(path)), "a stale temporary icon is only tidied away");
}

// The system's words for `err` under `what`: a full disk says so.
std::unexpected<Error> write_failure(int err, std::string what) {
  return std::unexpected(Error(ErrorKind::WriteFailed, std::strerror(err), err).context(std::move(what)));
}

// Writes the body to `temp` whole, the close included (where some file systems report a full
// disk); the system's reason on failure.
Status write_file(const fs::path& temp, const std::vector<std::uint8_t>& body, bool& opened) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  opened = fd >= 0;
  if (!opened) return write_failure(errno, "Failed to create temporary file");
  std::size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return write_failure(err, "Failed to write the icon");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return write_failure(errno, "Failed to write the icon");
  return {};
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
  auto temp = feat::icon::icon_cache_path(dir, *valid + ".downloading");
  if (!temp) co_return std::unexpected(std::move(temp).error());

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
  if (!checked->first) {
    co_await remove_quietly(*temp);
    co_return std::unexpected(std::move(checked->first).error().context("Downloaded content is not a valid image: " + url));
  }

  auto write = runtime::spawn_blocking([path = *temp, bytes = std::move(checked->second)] {
    bool opened = false;
    Status written = write_file(path, bytes, opened);
    return std::pair{opened, std::move(written)};
  });
  auto wrote = co_await std::move(write);
  if (!wrote) co_return std::unexpected(std::move(wrote).error());
  const bool opened = wrote->first;
  Status written = std::move(wrote->second);
  if (!opened && file_exists(*target)) co_return *target;
  if (!written) co_return std::unexpected(std::move(written).error());
  if (file_exists(*target)) {
    co_await remove_quietly(*temp);
    co_return *target;
  }
  fs::rename(*temp, *target, ec);
  if (!ec) co_return *target;
  co_await remove_quietly(*temp);
  if (file_exists(*target)) co_return *target;
  co_return fail(ec.message());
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
