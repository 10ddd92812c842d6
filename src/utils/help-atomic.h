// The routine through which configuration files reach the disk: the one atomic writer of
// libs/files, with the target's own permission bits kept, and its form on the blocking pool.
//
// New content goes into a fresh temporary file beside the target (created exclusively, so a
// leftover file of the same name is never reused), is synced to stable storage, gets the target's
// permission bits, and is then renamed over the target. A reader of the target sees the whole old
// content or the whole new content, also after a crash mid-save; after any failure the temporary
// file is removed and the target is untouched.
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

// Copies `source` over `target` the same way, read in pieces (a resource or an icon may be large):
// the target is the old file or the whole copy, never a cut one. A new file gets what a plain
// create gives it, an existing one keeps its bits. The errors are those above; a source that cannot
// be read fails with its system error alone, before anything is written.
[[nodiscard]] Status copy_atomic_sync(const std::filesystem::path& source, const std::filesystem::path& target);

// A saver that is killed mid-write leaves its temporary file behind. Removes the regular files
// in `folder` (not below it) with a temporary name (libs/files/temporary-name.h) whose process no
// longer runs, and answers their paths; the files of running processes (this one included) and every other entry stay.
[[nodiscard]] std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& folder);

}  // namespace tolvane::utils::help
