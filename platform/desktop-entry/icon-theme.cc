#include "platform/desktop-entry/icon-theme.h"

#include <filesystem>

#include <fmt/format.h>

#include "platform/desktop-entry/desktop-entry.h"

namespace tolvane::platform::desktop_entry {

namespace fs = std::filesystem;

namespace {

// An icon of a program's theme is small; a file far larger than that is not one to compare with.
constexpr std::uint64_t kIconMaxBytes = std::uint64_t{4} << 20;

bool plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

// The place of one icon in the user's theme.
Result<fs::path> theme_icon_path(std::string_view name, const ThemeIcon& icon) {
  if (!plain_name(name) || !plain_name(icon.size) || !plain_name(icon.extension))
    return fail(fmt::format("not an icon of a theme: {}/{}.{}", icon.size, name, icon.extension));
  return TVN_TRY(data_home()) / "icons" / "hicolor" / icon.size / "apps" / fmt::format("{}.{}", name, icon.extension);
}

}  // namespace

std::optional<std::string> icon_name_of(std::string_view program_path) {
  std::string name = fs::path(program_path).filename().string();
  if (!plain_name(name)) return std::nullopt;
  return name;
}

Status install_theme_icons(std::string_view name, const std::vector<ThemeIcon>& icons) {
  for (const auto& icon : icons) {
    const fs::path path = TVN_TRY(theme_icon_path(name, icon));
    TVN_TRY(with_context(update_users_file(path, icon.bytes, 0644, kIconMaxBytes), "failed to install the icon " + path.string()));
  }
  return {};
}

}  // namespace tolvane::platform::desktop_entry
