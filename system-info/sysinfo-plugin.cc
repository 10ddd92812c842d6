/*
 * Wraps the record's registration in a plugin, so the facts are gathered when set-up runs, not
 * when the plugin is created.
 */
#include "system-info/sysinfo-plugin.h"

#include "system-info/platform-record.h"

namespace tolvane::system_info {

platform::shell::Plugin sysinfo_plugin(std::string app_version) {
  return platform::shell::Plugin{"clash_zelto_sysinfo", [app_version](const platform::shell::AppHandle& app) -> Status {
                                   // Local is enough: the record holds copies of the answers.
                                   LinuxPlatformInfo provider;
                                   return register_platform_state(app, provider, app_version);
                                 }};
}

}  // namespace tolvane::system_info
