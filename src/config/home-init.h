// The application home as a start needs it: its folders, the three configuration files the store
// expects, a valid core name in the settings, and the default DNS override file.
//
// Creation only fills gaps: a file that is present, whatever its content, is left alone, so a first
// start writes everything and every later start writes nothing. The one rewrite is the repair of
// `clash_core`, which names the core executable and must be one of the two shipped cores; the store
// reads the file before it, so that a WebDAV account it cannot decipher is noted and the file kept
// aside as at any start.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "libs/yaml/yaml.h"
#include "src/config/zelto.h"

namespace tolvane::config {

inline constexpr std::string_view kFirstStartHeader = "# Clash Zelto";
inline constexpr std::string_view kDnsConfigHeader = "# Clash Zelto DNS Config";

// Creates the home, "profiles", "logs" and "logs/service" where missing, removes the temporary
// files that killed savers left in the home and "profiles" (logged), brings the home of a restore
// that was cut short back to the files before it or after it (logged, which of them), then writes "config.yaml",
// "zelto.yaml" and "profiles.yaml" where missing (header "# Clash Zelto"), then checks
// `clash_core` and repairs it in the file (header "# Clash Zelto Config") and in the store's
// committed settings, then calls `start_housekeeping` when one is given. Errors: "Failed to create {kind} directory {path}: {error}",
// "Failed to create clash config: …", "… zelto config: …", "… profiles config: …",
// "Failed to validate zelto config: …".
[[nodiscard]] runtime::Task<Status> init_config(std::function<void()> start_housekeeping = {});

// The default DNS override mapping: "dns" with 20 keys, then an empty "hosts".
[[nodiscard]] yaml::Mapping default_dns_config();
// Writes home/"dns_config.yaml" from the default when no file of that name exists.
[[nodiscard]] runtime::Task<Status> init_dns_config();

// Copies one file into place on the blocking pool, replacing the destination; reports only in the log.
[[nodiscard]] runtime::Task<void> copy_resource_file(std::filesystem::path source, std::filesystem::path dest,
                                                     std::string file_name);

}  // namespace tolvane::config
