// GNOME's proxy store through GIO's GSettings, run in the calling process: by the program itself on
// the keyfile backend, and by the desktop settings helper for one operation on GIO's default
// backend (gsettings-proxy-store.cc says why).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/internet-settings/desktop-proxy.h"

namespace tolvane::platform::internet_settings {

// Where the store's warnings go: the program's log, or the helper's answer.
using StoreWarning = std::function<void(std::string)>;

// As `open_gsettings_store`, in this process.
[[nodiscard]] std::unique_ptr<DesktopProxyStore> open_gsettings_in_process(std::optional<std::filesystem::path> keyfile,
                                                                           std::string& why_not, StoreWarning warn);

}  // namespace tolvane::platform::internet_settings
