// The `gsettings` tool run as another program of the user's would run it, on the GSettings backend
// that the environment prefix `env` selects ("GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME=…", or "" for
// the session's own), so a test reads what the desktop's programs would read.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "libs/test-support/command-output.h"

namespace tolvane::test_support {

// The prefix for a keyfile backend whose file lies below `config`.
inline std::string keyfile_env(const std::filesystem::path& config) {
  return "GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME='" + config.string() + "'";
}

// The key's value as the tool prints it ("'manual'", "7897", "['localhost']").
inline std::string gsettings_get(const std::string& env, const std::string& schema, const std::string& key) {
  return command_output("env " + env + " gsettings get " + schema + " " + key);
}

// Sets the key to `value` in GVariant text ("none", "8080", "['example.com']"); the tool's exit code.
inline int gsettings_set(const std::string& env, const std::string& schema, const std::string& key, const std::string& value) {
  return std::system(("env " + env + " gsettings set " + schema + " " + key + " \"" + value + "\" >/dev/null 2>&1").c_str());
}

}  // namespace tolvane::test_support
