// Files dropped on the window: a drop carries a URI list ("text/uri-list"); the page is told the
// local paths, so only "file:" URIs count, decoded to file names. Anything else a drop may carry
// (a link dragged from a browser) is left to the web view.
#pragma once

#include <string>
#include <vector>

namespace tolvane::platform::shell::desktop {

// The window event the page hears of a drop: {"type": "drop", "paths": [...]}.
inline constexpr const char* kDragDropEvent = "window://drag-drop";

// The local paths of a null-terminated URI list, in order; URIs that name no local file are skipped.
[[nodiscard]] std::vector<std::string> dropped_paths(const char* const* uris);

}  // namespace tolvane::platform::shell::desktop
