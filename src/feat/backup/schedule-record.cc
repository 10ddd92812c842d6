/*
 * Stores one moment, in whole seconds since 1970, as a small JSON file in the home and reads it
 * back. Reading goes from the path through a size-limited file read to the parser, and a failure
 * on that way becomes an empty result, so callers have no error to handle; writing reports its
 * failure as a Status.
 */
#include "src/feat/backup/schedule-record.h"

#include <fmt/format.h>

#include "libs/files/read-file.h"
#include "libs/json/decode.h"
#include "libs/json/reader.h"
#include "libs/logging/log.h"
#include "src/utils/dirs.h"
#include "src/utils/help-atomic.h"

namespace tolvane::feat::backup {

namespace fs = std::filesystem;

namespace {

// The record is a few bytes; anything bigger is not ours.
constexpr files::ReadRule kRecordRule{4096, /*follow_final_symlink=*/false};

}  // namespace

// Doubled braces are literal braces to fmt: 1700 gives {"since": 1700} and a newline.
std::string schedule_record_text(std::int64_t since) { return fmt::format("{{\"since\": {}}}\n", since); }

Result<std::int64_t> parse_schedule_record(std::string_view text) {
  auto tree = TVN_TRY(json::parse_strict(text));
  TVN_TRY(json::expect_object(tree, "an object"));
  const json::Value* since = tree.find("since");
  if (since == nullptr) return std::unexpected(json::missing_field(tree, "since"));
  auto seconds = TVN_TRY(json::read_int<std::int64_t>(*since));
  // Zero is accepted; -1 is refused.
  if (seconds < 0) return std::unexpected(json::invalid_value(*since, "seconds since 1970"));
  return seconds;
}

Result<fs::path> schedule_record_path() {
  auto home = TVN_TRY(utils::dirs::app_home_dir());
  return home / kScheduleRecordName;
}

std::optional<std::int64_t> read_schedule_record() {
  auto path = schedule_record_path();
  if (!path) return std::nullopt;
  auto text = files::read_whole_file(*path, kRecordRule);
  if (!text) {
    // A missing file is the normal state before the first write, so it gets no warning.
    if (!text.error().is(ErrorKind::NotFound))
      LOG_WARN(LogType::Backup, "Ignoring the backup schedule record {}: {}", path->string(), text.error().full());
    return std::nullopt;
  }
  auto since = parse_schedule_record(*text);
  if (!since) {
    LOG_WARN(LogType::Backup, "Ignoring the backup schedule record {}: {}", path->string(), since.error().full());
    return std::nullopt;
  }
  return *since;
}

Status write_schedule_record(std::int64_t since) {
  fs::path path = TVN_TRY(schedule_record_path());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Only `ec` tells of a failure, as the call also returns false when the folder already exists.
  if (ec) return fail(fmt::format("failed to create {}: {}", path.parent_path().string(), ec.message()));
  return utils::help::write_atomic_sync(path, schedule_record_text(since));
}

}  // namespace tolvane::feat::backup
