/*
 * Writes, detects and removes an autostart entry, deciding by a mark key inside the file whether
 * it may touch it. All three public functions ask owner_of first and act on its answer, so a
 * failed read stops them before anything changes. Nothing is remembered between calls; the file
 * itself is the only state.
 */
#include "platform/desktop-entry/login-start.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "platform/desktop-entry/desktop-entry.h"
#include "platform/desktop-entry/icon-theme.h"

namespace tolvane::platform::desktop_entry {

namespace fs = std::filesystem;

namespace {

// None means no file is there, and Other includes an entry that lacks the mark key.
enum class Owner { None, Writer, Other };

Result<Owner> owner_of(const LoginStart& start) {
  auto mark = read_entry_value(start.file, start.mark_key);
  if (!mark) {
    // Only a missing file is free to be written; any other read error is passed on instead of
    // being taken for absence.
    if (mark.error().is(ErrorKind::NotFound)) return Owner::None;
    return fail(std::move(mark).error().context("failed to read the autostart entry " + start.file.string()));
  }
  return *mark && ascii_iequals(**mark, start.name) ? Owner::Writer : Owner::Other;
}

}  // namespace

Result<bool> login_start_exists(const LoginStart& start) { return TVN_TRY(owner_of(start)) == Owner::Writer; }

Status write_login_start(const LoginStart& start, std::string_view command) {
  if (TVN_TRY(owner_of(start)) == Owner::Other) return fail(fmt::format("{} belongs to another program", start.file.string()));
  const std::string exec = TVN_TRY(exec_argument(command));
  std::vector<std::pair<std::string, std::string>> keys = {{"Type", "Application"},
                                                           {"Name", escaped_value(start.name)},
                                                           {"Exec", escaped_value(exec)},
                                                           {"Terminal", "false"},
                                                           {"X-GNOME-Autostart-enabled", "true"},
                                                           {std::string(start.mark_key), escaped_value(start.name)}};
  // Position 3 puts Icon right after Type, Name and Exec.
  if (auto icon = icon_name_of(command)) keys.insert(keys.begin() + 3, {"Icon", *icon});
  return update_users_file(start.file, render_entry(keys), 0644);
}

Result<bool> remove_login_start(const LoginStart& start) {
  if (TVN_TRY(owner_of(start)) != Owner::Writer) return false;
  // A symbolic link is itself removed here, not the file it names, whereas writing follows the
  // link.
  if (std::remove(start.file.c_str()) != 0)
    return fail(fmt::format("failed to remove {}: {}", start.file.string(), std::strerror(errno)));
  return true;
}

}  // namespace tolvane::platform::desktop_entry
