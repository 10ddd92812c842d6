#include "platform/shell-desktop/dropped-paths.h"

#include <glib.h>

namespace tolvane::platform::shell::desktop {

std::vector<std::string> dropped_paths(const char* const* uris) {
  std::vector<std::string> paths;
  if (!uris) return paths;
  for (auto* uri = uris; *uri; ++uri) {
    // g_filename_from_uri refuses every scheme but "file"; a file of another host is no local path.
    gchar* host = nullptr;
    gchar* file = g_filename_from_uri(*uri, &host, nullptr);
    if (file && (!host || !*host || g_ascii_strcasecmp(host, "localhost") == 0)) paths.emplace_back(file);
    g_free(host);
    g_free(file);
  }
  return paths;
}

}  // namespace tolvane::platform::shell::desktop
