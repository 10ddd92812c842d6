// The scheduled backups' record: the moment their interval counts from, kept in the home as
// "auto_backup_schedule.json" so that it outlives the program's run.
//
// The moment is when the newest scheduled backup was stored or, before the first one, when the
// schedule was switched on. It is the program's own file rather than anything read from the backup
// folder: the folder also holds the user's imports and the change-triggered backups, which pruning
// weighs against the scheduled ones, and a name's stamp is local time. A record that cannot be
// read counts as none, which makes the schedule due: at worst one backup too many, never one lost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::feat::backup {

inline constexpr std::string_view kScheduleRecordName = "auto_backup_schedule.json";

// {"since": SECONDS} with whole seconds since the Unix epoch (UTC).
[[nodiscard]] std::string schedule_record_text(std::int64_t since);
// The seconds of a record's text: an object whose "since" is a non-negative integer; other members
// are left for later versions. Anything else fails with the reader's text.
[[nodiscard]] Result<std::int64_t> parse_schedule_record(std::string_view text);

// The home's record file.
[[nodiscard]] Result<std::filesystem::path> schedule_record_path();
// Blocking. Nothing when there is no record; a record that is no small regular file or does not
// parse is logged as a warning and also gives nothing.
[[nodiscard]] std::optional<std::int64_t> read_schedule_record();
// Blocking; the atomic write routine.
[[nodiscard]] Status write_schedule_record(std::int64_t since);

}  // namespace tolvane::feat::backup
