// Desktop entries (the freedesktop.org Desktop Entry format) as the program writes them to join the
// desktop: a login start in "$XDG_CONFIG_HOME/autostart", the URL-scheme handler in
// "$XDG_DATA_HOME/applications" with its default in "$XDG_CONFIG_HOME/mimeapps.list" and its types
// in that folder's "mimeinfo.cache", where GIO looks up which programs a type has.
//
// The association files are the user's as much as the program's: only the program's own id is
// added or moved, every other line stays, and a file that is a symbolic link (a dotfile kept
// elsewhere) is replaced at the place it points to, so the link stays.
//
// Values are written with the format's escapes, and an `Exec` argument is quoted as the format
// orders (one with a reserved character in double quotes, with `"`, backtick, `$` and `\` escaped;
// `%` doubled), so a program path with blanks or shell characters starts that program and nothing
// else. A plain path stays bare: xdg-open without a desktop (xdg-utils 1.1.3) runs only that form. Files are replaced whole
// (libs/files/write-file.h) and read through the bounded reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.h"

namespace tolvane::platform::desktop_entry {

// A desktop entry, a mimeapps.list: a few lines each.
inline constexpr std::uint64_t kEntryMaxBytes = std::uint64_t{1} << 20;

// Puts `after` in a file of the user's (`before` is what it holds now, as the caller read it),
// through the one writer, as the desktop's own writers treat such a file: nothing is written when it
// holds that already; a symbolic link is followed and the file it names is replaced there, so the
// link stays; the file keeps its mode and its owner (a new one gets `new_mode`). A file without
// write permission for the user (chmod a-w) is refused with ErrorKind::Unavailable ("… is
// read-only …") and stays as it is, as one owned by another user whose owner could not be kept.
[[nodiscard]] Status update_users_file(const std::filesystem::path& file, std::string_view before, std::string_view after,
                                       unsigned new_mode);
// The same after reading the file itself (at most `max_bytes`; one it cannot read is written anew).
[[nodiscard]] Status update_users_file(const std::filesystem::path& file, std::string_view after, unsigned new_mode,
                                       std::uint64_t max_bytes = kEntryMaxBytes);
// The place a write of `file` reaches: the file a symbolic link at `file` names, else `file`.
[[nodiscard]] std::filesystem::path users_file_target(const std::filesystem::path& file);

// $XDG_CONFIG_HOME and $XDG_DATA_HOME, each falling back below $HOME when unset or relative.
[[nodiscard]] Result<std::filesystem::path> config_home();
[[nodiscard]] Result<std::filesystem::path> data_home();

// One `Exec` argument, quoted where it must be; control characters (which no argument of an entry can carry) are
// refused.
[[nodiscard]] Result<std::string> exec_argument(std::string_view argument);
// A string value with the format's escapes (\s at the ends, \n, \t, \r, \\), and back; KDE's
// configuration files take the same.
[[nodiscard]] std::string escaped_value(std::string_view value);
[[nodiscard]] std::string unescaped_value(std::string_view value);

// The "[Desktop Entry]" group with these keys in order.
[[nodiscard]] std::string render_entry(const std::vector<std::pair<std::string, std::string>>& keys);
// The value of `key` in the file's "[Desktop Entry]" group, unescaped; none when the key or the
// group is missing. Errors: the reader's (a missing file: NotFound).
[[nodiscard]] Result<std::optional<std::string>> read_entry_value(const std::filesystem::path& file, std::string_view key);

// Makes `desktop_id` the default application of each MIME type in the "[Default Applications]"
// group of the mimeapps.list at `file`, as `xdg-mime default` does, keeping every other line. The
// programs a type's line named before stay on it after this one, as the next choices.
[[nodiscard]] Status set_default_applications(const std::filesystem::path& file, const std::vector<std::string>& mime_types,
                                              std::string_view desktop_id);

// A mimeinfo.cache of the user's: far larger than any the user's own entries make.
inline constexpr std::uint64_t kMimeCacheMaxBytes = std::uint64_t{8} << 20;

// Brings the "[MIME Cache]" group of the mimeinfo.cache at `file` (in the folder of the entry
// `desktop_id`) up to date for that entry, as `update-desktop-database` does after reading it: the
// id listed for each of `mime_types` and for no other type, every other id and type kept, written in
// the tool's form (types and ids in byte order, each id followed by ";"). Unchanged, nothing is written.
[[nodiscard]] Status update_mime_cache(const std::filesystem::path& file, const std::vector<std::string>& mime_types,
                                       std::string_view desktop_id);

}  // namespace tolvane::platform::desktop_entry
