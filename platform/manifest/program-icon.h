// The program's icon is the front end's: the pictures its entry document names as the page's icons
// (`<link rel="icon">`, "shortcut icon"), so the desktop's entries, its icon theme and the window
// show the same picture as the page. They are read from the embedded table, never from disk.
#pragma once

#include <string>
#include <vector>

#include "platform/manifest/asset-table.h"

namespace tolvane::platform::manifest {

struct IconFile {
  std::string path;   // the table's path, "/assets/logo-….svg"
  std::string bytes;  // the file whole
  [[nodiscard]] bool is_svg() const { return path.ends_with(".svg"); }
};

// The icon files the entry document links that the table holds, in the document's order; none
// without an entry document or icon links.
[[nodiscard]] std::vector<IconFile> program_icons(const AssetTable& table);

}  // namespace tolvane::platform::manifest
