/*
 * Clears old log files in one pass: snapshot folders are emptied of ".log" files whatever the
 * setting says, then the retention is read and dated files in the two main log folders are
 * measured against it. Listings go through `spawn_blocking`, while the deletions are awaited one
 * by one. A failed listing ends the pass, whereas the error of a file that is not dated or cannot
 * be removed is discarded. Subfolders are not searched recursively.
 */
#include "src/main/log-housekeeping.h"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libs/base/clock.h"
#include "libs/base/utf8.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/main/os-error.h"
#include "src/utils/dirs.h"

namespace tolvane::main {
namespace fs = std::filesystem;
namespace {

// Integer text as the settings' number reader takes it: an optional sign, then decimal digits only.
template <class T>
Result<T> parse_number(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  bool negative = false;
  // A minus counts as a sign just for signed types; for an unsigned one "-5" keeps it and fails
  // the digit check.
  if (digits.front() == '+' || (std::is_signed_v<T> && digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid digit found in string");
  for (char c : digits)
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  // from_chars takes no leading plus, so the text is rebuilt: "+5" becomes "5" and "-5" stays as
  // it is.
  std::string normalised = negative ? "-" + std::string(digits) : std::string(digits);
  T value{};
  auto [end, ec] = std::from_chars(normalised.data(), normalised.data() + normalised.size(), value);
  if (ec == std::errc::result_out_of_range)
    return fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  if (ec != std::errc() || end != normalised.data() + normalised.size()) return fail("invalid digit found in string");
  return value;
}

// The one instant at which local time reads 00:00:00 on the date, or nothing when the zone skips that
// midnight or passes it twice.
std::optional<std::time_t> unique_local_midnight(int year, unsigned month, unsigned day) {
  std::set<std::time_t> found;
  // mktime is asked once without and once with summer time, and a result counts only if it reads
  // back as the same midnight. Equal answers merge in the set. A clock set back across midnight
  // can leave two instants and a skipped midnight leaves none; both give nothing.
  for (int dst : {0, 1}) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = static_cast<int>(month) - 1;
    t.tm_mday = static_cast<int>(day);
    t.tm_isdst = dst;
    std::time_t at = std::mktime(&t);
    if (at == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (!localtime_r(&at, &back)) continue;
    if (back.tm_year == year - 1900 && back.tm_mon == static_cast<int>(month) - 1 &&
        back.tm_mday == static_cast<int>(day) && back.tm_hour == 0 && back.tm_min == 0 && back.tm_sec == 0)
      found.insert(at);
  }
  if (found.size() != 1) return std::nullopt;
  return *found.begin();
}

// One folder's entries, or the listing error with the folder named in `what`.
Result<std::vector<fs::path>> list_folder(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(os_error(ec.value(), fmt::format("failed to read {} {}", what, dir.string())));
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  if (ec) return fail(os_error(ec.value(), fmt::format("failed to read next entry in {} {}", what, dir.string())));
  return out;
}

runtime::Task<Result<std::vector<fs::path>>> list_folder_blocking(fs::path dir, std::string what) {
  // Path and label are captured by value, since the work can outlive this function's arguments.
  return runtime::spawn_blocking([dir, what] { return list_folder(dir, what); });
}

// A folder whose status cannot be read counts as missing, so the pass skips it without an error.
bool exists_now(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec)) && !ec;
}


}  // namespace

std::optional<int> log_retention_days(std::optional<std::int32_t> auto_log_clean) {
  switch (auto_log_clean.value_or(0)) {
    case 1: return 1;
    case 2: return 7;
    case 3: return 30;
    case 4: return 90;
    default: return std::nullopt;
  }
}

// A log file that cannot be removed now is one more pass's work; the pass goes on with the rest.
constexpr std::string_view kTriedAgain = "the next clean-up tries the file again";

runtime::Task<Status> delete_expired_log_file(fs::path entry, int retention_days) {
  std::string name = entry.filename().string();
  // A name that is not valid UTF-8 becomes empty, fails the suffix test and ends as success.
  if (!valid_utf8(name)) name.clear();
  if (!name.ends_with(".log")) co_return Status{};
  auto now = clock().system_now();
  std::string_view stem(name.data(), name.size() - 4);
  std::vector<std::string_view> pieces;
  // Cuts at each dash: "2024-05-01-app" gives "2024", "05", "01" and "app", while
  // "2024-05-01-my-app" gives five pieces and is refused below.
  for (;;) {
    auto dash = stem.find('-');
    pieces.push_back(stem.substr(0, dash));
    if (dash == std::string_view::npos) break;
    stem.remove_prefix(dash + 1);
  }
  if (pieces.size() != 4) co_return fail("invalid time str");
  auto year = parse_number<std::int32_t>(pieces[0]);
  if (!year) co_return std::unexpected(year.error());
  auto month = parse_number<std::uint32_t>(pieces[1]);
  if (!month) co_return std::unexpected(month.error());
  auto day = parse_number<std::uint32_t>(pieces[2]);
  if (!day) co_return std::unexpected(day.error());
  // Checked before the conversions, as chrono keeps month and day in an unsigned char, which
  // cannot hold 300, say. A zero month or day and dates such as 30 February pass here and fail
  // `ok()`.
  if (*year < -32767 || *year > 32767 || *month > 12 || *day > 31) co_return fail("invalid time str");
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month), std::chrono::day(*day)};
  if (!date.ok()) co_return fail("invalid time str");
  auto midnight = unique_local_midnight(*year, *month, *day);
  if (!midnight) co_return fail("invalid local datetime");
  auto age = now - std::chrono::system_clock::from_time_t(*midnight);
  auto whole_days = std::chrono::duration_cast<std::chrono::days>(age).count();  // toward zero
  // With 7 days kept, a file dated 1 May stays through 8 May, when the count is 7, and goes from
  // local midnight of 9 May, when it is 8. A day is 24 hours here, so a clock change in between
  // shifts that moment. A future date never gives a positive count and stays.
  if (whole_days > retention_days) {
    discard(co_await utils::dirs::remove_file_if_exists(entry), kTriedAgain);
    LOG_DEBUG(LogType::Setup, "delete log file: {}", name);
  }
  co_return Status{};
}

runtime::Task<Status> clean_old_logs_pass(RetentionSetting retention) {
  auto home = utils::dirs::app_home_dir();
  if (!home) co_return std::unexpected(home.error());
  auto log_dir = *home / "logs";
  auto service_dir = utils::dirs::service_log_dir();
  if (!service_dir) co_return std::unexpected(service_dir.error());
  bool log_exists = exists_now(log_dir);
  bool service_exists = exists_now(*service_dir);
  if (!log_exists && !service_exists) co_return Status{};

  if (log_exists) {
    for (const auto& snapshots : {log_dir / "temp", log_dir / "service" / "temp", log_dir / "sidecar" / "temp"}) {
      if (!exists_now(snapshots)) continue;
      auto entries = co_await list_folder_blocking(snapshots, "log snapshot directory");
      if (!entries) co_return std::unexpected(entries.error());
      for (const auto& path : *entries) {
        // The extension views the name, so the name must outlive it.
        const std::string leaf = path.filename().string();
        auto ext = utils::dirs::file_extension(leaf);
        if (!ext || *ext != "log") continue;
        discard(co_await utils::dirs::remove_file_if_exists(path), kTriedAgain);
        LOG_DEBUG(LogType::Setup, "delete snapshot log file: {}", path.string());
      }
    }
  }

  auto days = log_retention_days(co_await retention());
  if (!days) co_return Status{};
  LOG_DEBUG(LogType::Setup, "try to delete log files, day: {}", *days);
  struct Folder {
    fs::path path;
    bool exists;
    const char* what;
  };
  for (const auto& folder : {Folder{log_dir, log_exists, "log directory"},
                             Folder{*service_dir, service_exists, "service log directory"}}) {
    if (!folder.exists) continue;
    auto entries = co_await list_folder_blocking(folder.path, folder.what);
    if (!entries) co_return std::unexpected(entries.error());
    // Subfolders such as "temp" turn up in this listing too; their names lack the ".log" ending
    // and pass without effect.
    for (const auto& path : *entries) discard(co_await delete_expired_log_file(path, *days), kTriedAgain);
  }
  co_return Status{};
}

// The closing line is logged after a failed pass as well, so it marks the end of the work and not
// its success.
runtime::Task<void> clean_old_logs(RetentionSetting retention) {
  auto done = co_await clean_old_logs_pass(std::move(retention));
  if (!done) LOG_WARN(LogType::Setup, "Failed to clean old logs: {}", done.error().full());
  LOG_DEBUG(LogType::Setup, "后台日志清理任务完成");
}

}  // namespace tolvane::main
