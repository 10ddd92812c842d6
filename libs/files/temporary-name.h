// The names of the temporary files a file is written through before it takes its place: beside
// the target, the file name's extension replaced by "tmp-", the process id, "-" and 21 random
// characters. The writer holds a lock (flock) on its temporary file from its creation until it is
// renamed or removed, and that lock, not the process id, tells a later writer a file whose writer
// was killed (and so can never finish it) from one still being written: a process id means nothing
// to a writer in another PID namespace (a container or sandbox sharing the home), and a killed
// writer's lock goes with it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace tolvane::files {

// The text after the last dot of a file name; nothing for a name without a dot, a name whose only
// dot is its first character, and "..".
[[nodiscard]] std::optional<std::string_view> file_name_extension(std::string_view name);

// The temporary path for a target: the file name's extension replaced by "tmp-", the process id,
// "-" and `random_id` (a name without an extension gets "." and that text appended).
[[nodiscard]] std::filesystem::path temporary_path_for(const std::filesystem::path& target, std::string_view random_id);

// 21 characters drawn uniformly from "_-0-9a-zA-Z" with the system's random source.
[[nodiscard]] Result<std::string> random_file_id();

// The process id in a temporary name: "NAME.tmp-PID-ID" with ID 21 characters of `random_file_id`
// or 16 lower-case hex digits (the form older versions gave the single-instance record). Nothing
// for any other name.
[[nodiscard]] std::optional<long> temporary_name_owner(std::string_view file_name);

// Takes the writer's lock on a temporary file just created at `path` (open as `fd`). False when
// it cannot be the writer's: a sweep holds the lock or has removed the file since, and the caller
// draws a new name. A file system without flock leaves the file unlocked, where no sweep can lock
// it either.
[[nodiscard]] bool hold_temporary(int fd);

// Removes the regular files in `folder` (not below it) with a temporary name that start with
// `prefix` (all of them for "") and whose lock it can take (without waiting), and answers their
// paths. The files being written, by this process or any other, and every other entry stay, as
// do files this process may not open.
std::vector<std::filesystem::path> remove_ended_temporaries(const std::filesystem::path& folder,
                                                                         std::string_view prefix = {});

}  // namespace tolvane::files
