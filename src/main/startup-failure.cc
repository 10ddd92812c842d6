/*
 * Reports a failed start through channels that need neither the shell nor the logger. The
 * failure's text goes to standard error first, then to the log file, and the outcome of that write
 * decides how the box's text ends. Each step runs even when the one before it failed.
 */
#include "src/main/startup-failure.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "libs/base/clock.h"
#include "src/main/os-error.h"
#include "src/utils/dirs.h"

namespace tolvane::main {

std::string startup_log_line(std::chrono::system_clock::time_point now, std::string_view message) {
  using namespace std::chrono;
  // Rounding down keeps the milliseconds within 0 to 999, even before 1970: 15.042 s splits into
  // 15 and 42, printed as "042", and -0.25 s into -1 and 750.
  auto secs = floor<seconds>(now);
  auto millis = duration_cast<milliseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm local{};
  // Fills the caller's own buffer, where plain localtime would share a static one between threads.
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("[{}.{:03}] ERROR [Startup] {}\n", stamp, millis, message);
}

Result<std::filesystem::path> write_startup_log(std::string_view message) {
  auto home = TVN_TRY(utils::dirs::app_home_dir());
  auto path = home / "logs" / "startup.log";
  // Puts the log's path on each error below; a failed home lookup has returned before this,
  // without a path.
  auto fail_at = [&](Error e) { return fail(std::move(e).context("startup log " + path.string())); };
  if (!path.has_parent_path()) return fail_at(Error("startup log has no parent directory"));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail_at(os_error(ec.value(), "failed to create startup log directory"));
  // Append mode puts each write at the file's end, and the owner-only mode applies just when the
  // file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail_at(os_error(errno, "failed to open startup log"));
  auto line = startup_log_line(clock().system_now(), message);
  std::string_view rest = line;
  // A write may take only part of the line: if 40 of 60 bytes go out, the next round sends the
  // other 20. An interrupted call is repeated.
  while (!rest.empty()) {
    auto n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The code is saved before close can change errno; a write of zero bytes sets none, so EIO
      // stands in.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail_at(os_error(err, "failed to write startup log"));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return path;
}

std::string startup_failure_text(std::string_view message, const Result<std::filesystem::path>& log) {
  if (log) return fmt::format("Clash Zelto could not start.\n\n{}\n\nDiagnostic log:\n{}", message, log->string());
  return fmt::format("Clash Zelto could not start.\n\n{}\n\nThe diagnostic log could not be written:\n{}", message,
                     log.error().full());
}

void report_startup_failure(const Error& error, const ErrorBox& show) {
  auto message = error.full();
  std::fprintf(stderr, "[clash-zelto] startup failed: %s\n", message.c_str());
  auto log = write_startup_log(message);
  if (!log) std::fprintf(stderr, "[clash-zelto] failed to write startup log: %s\n", log.error().full().c_str());
  std::fflush(stderr);
  // Comes last because the box may block; an empty `show` leaves just the two written reports.
  if (show) show(std::string(kStartupFailedTitle), startup_failure_text(message, log));
}

}  // namespace tolvane::main
