/*
 * Builds the shell's folder paths by joining the identifier to the user's base folders.
 */
#include "platform/shell-desktop/shell-folders.h"

#include "libs/files/user-folders.h"

namespace tolvane::platform::shell::desktop {

Result<ShellFolders> shell_folders(std::string_view identifier) {
  namespace fs = std::filesystem;
  using files::UserFolder;
  // Must be relative: the path operator / drops the base folder when its right side is absolute.
  const fs::path id(identifier);
  ShellFolders f;
  f.config = TVN_TRY(files::user_folder(UserFolder::Config)) / id;
  f.data = TVN_TRY(files::user_folder(UserFolder::Data)) / id;
  f.local_data = f.data;
  f.cache = TVN_TRY(files::user_folder(UserFolder::Cache)) / id;
  f.log = TVN_TRY(files::user_folder(UserFolder::State)) / id / "logs";
  return f;
}

}  // namespace tolvane::platform::shell::desktop
