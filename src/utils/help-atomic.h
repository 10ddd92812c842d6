// The one routine through which configuration files reach the disk.
//
// New content goes into a fresh temporary file beside the target (created exclusively, so a
// leftover file of the same name is never reused), is flushed and synced to stable storage, gets
// the target's permission bits, and is then renamed over the target. A reader of the target sees
// the whole old content or the whole new content, also after a crash mid-save; after any failure
// the temporary file is removed and the target is untouched.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::utils::help {

// Writes `bytes` to `target` atomically. The target's folder must exist. A symbolic link target is
// replaced by a regular file (the file it pointed to is not changed); a directory target fails at
// the rename. Errors (each with the system error as cause):
//   "failed to create temporary file "TMP" for "TARGET""   "failed to write temporary file for "TARGET""
//   "failed to flush temporary file for "TARGET""          "failed to inspect file "TARGET""
//   "failed to preserve permissions for "TARGET""          "failed to replace file "TARGET""
[[nodiscard]] Status write_atomic_sync(const std::filesystem::path& target, std::string_view bytes);

// The same on the runtime's blocking pool, awaited by the calling task. The job owns its inputs:
// when the awaiting task is aborted or times out, the write still ends whole or not at all.
[[nodiscard]] runtime::Task<Status> write_atomic(std::filesystem::path target, std::string bytes);

// The temporary path for a target: the file name's extension replaced by "tmp-", the process id,
// "-" and `random_id` (a name without an extension gets "." and that text appended).
[[nodiscard]] std::filesystem::path temporary_path_for(const std::filesystem::path& target,
                                                       std::string_view random_id);

// 21 characters drawn uniformly from "_-0-9a-zA-Z" with the system's random source.
[[nodiscard]] Result<std::string> random_file_id();

// The process id in a temporary name the program makes: "NAME.tmp-PID-ID" with ID the 21
// characters of `random_file_id` (this routine and the encryption key) or 16 lower-case hex digits
// (the single-instance record). Nothing for any other name.
[[nodiscard]] std::optional<long> temporary_name_owner(std::string_view file_name);

// A saver that is killed mid-write leaves its temporary file behind. Removes the regular files
// in `folder` (not below it) with a temporary name whose process no longer runs, and answers
// their paths; the files of running processes (this one included) and every other entry stay.
[[nodiscard]] std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& folder);

}  // namespace tolvane::utils::help
