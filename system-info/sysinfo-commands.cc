/*
 * Serves the front end's commands from a snapshot of the shared state. Each command takes its own
 * copy, so the formatters work on a plain record without a lock and one answer never mixes two run
 * modes.
 */
#include "system-info/sysinfo-commands.h"

#include <fmt/format.h>

#include "libs/base/clock.h"
#include "libs/json/writer.h"
#include "platform/shell/services.h"
#include "platform/shell/ordered-answer.h"

namespace tolvane::system_info {

std::string sys_info_json_text(const Platform& r) {
  // The ordered variant keeps insertion order, so these assignments fix the order of the keys in
  // the output.
  nlohmann::ordered_json j;
  j["system_name"] = r.system_name;
  j["system_version"] = r.system_version;
  j["system_kernel_version"] = r.system_kernel_version;
  j["system_arch"] = r.system_arch;
  j["app_version"] = r.app_version;
  j["app_core_mode"] = r.app_core_mode;
  j["app_is_admin"] = r.app_is_admin;
  return json::dump(j);
}

std::string diagnostic_text(const Platform& r) {
  return fmt::format(
      "System Name: {}\nSystem Version: {}\nSystem kernel Version: {}\nSystem Arch: {}\nZelto Version: {}\n"
      "Running Mode: {}\nIs Admin: {}",
      r.system_name, r.system_version, r.system_kernel_version, r.system_arch, r.app_version, r.app_core_mode,
      r.app_is_admin ? "true" : "false");
}

platform::shell::Answer get_system_info(const PlatformState& state) {
  return platform::shell::text_answer(sys_info_json_text(state.snapshot()));
}

Status export_diagnostic_info(const PlatformState& state, platform::shell::Clipboard& clipboard) {
  std::string text = diagnostic_text(state.snapshot());
  return clipboard.write_text(text);
}

std::uint64_t get_app_uptime(const PlatformState& state) {
  auto start = state.snapshot().start_instant;
  auto now = clock().steady_now();
  // Without this a start later than now would give a negative count, which the unsigned cast would
  // turn into a huge uptime.
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

}  // namespace tolvane::system_info
