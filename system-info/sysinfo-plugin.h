// The "clash_zelto_sysinfo" plugin: its set-up registers the `Platform` record built from this
// machine's facts and the manifest's version.
#pragma once

#include <string>

#include "platform/shell/app.h"

namespace tolvane::system_info {

[[nodiscard]] platform::shell::Plugin sysinfo_plugin(std::string app_version);

}  // namespace tolvane::system_info
