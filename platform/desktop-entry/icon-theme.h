// The program's icon in the user's icon theme: "$XDG_DATA_HOME/icons/hicolor/SIZE/apps/NAME.EXT",
// where the desktop finds the icon a desktop entry names by `Icon=NAME`. hicolor is the theme every
// other theme falls back to, so the icon shows whatever theme the user chose; its folders are the
// theme's own ("32x32", "scalable"), which the theme's index lists.
//
// An icon is named after the program's file ("…/tolvanevpn" → "tolvanevpn"), the name the desktop
// also matches a window to, so the entries of the program's own and those the task scheduler's
// stand-in writes for a task that starts it name the same icon.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace tolvane::platform::desktop_entry {

struct ThemeIcon {
  std::string size;       // the theme's folder: "32x32", "scalable"
  std::string extension;  // "png" or "svg"
  std::string_view bytes;
};

// The icon name of a program: its file's name, when that is a plain name (letters, digits, '-',
// '_'), which an `Icon=` key takes as a name; none otherwise.
[[nodiscard]] std::optional<std::string> icon_name_of(std::string_view program_path);

// Writes each icon to its place in the user's theme (0644, replaced whole); a file that holds those
// bytes already is left as it is. A name or size that is no plain folder or file name fails, as does
// the first write that fails.
[[nodiscard]] Status install_theme_icons(std::string_view name, const std::vector<ThemeIcon>& icons);

}  // namespace tolvane::platform::desktop_entry
