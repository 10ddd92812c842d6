// The names of the temporary files a file is written through before it takes its place: beside
// the target, the file name's extension replaced by "tmp-", the process id, "-" and 21 random
// characters. The process id in the name lets a later writer tell a file whose writer was killed
// (and so can never finish it) from one still being written.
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

// Whether a temporary file's writer has ended: no process of that id runs (one of another user
// counts as running).
[[nodiscard]] bool temporary_owner_ended(long pid);

// Removes the regular files in `folder` (not below it) with a temporary name whose process has
// ended and that start with `prefix` (all of them for ""), and answers their paths. The files of
// running processes, this one included, and every other entry stay.
std::vector<std::filesystem::path> remove_ended_temporaries(const std::filesystem::path& folder,
                                                                         std::string_view prefix = {});

}  // namespace tolvane::files
