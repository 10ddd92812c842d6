// The permission tables of the program: which plugin command ("plugin:<plugin>|<command>") a page may
// call, from which window or webview, and with which scopes. They are resolved at build time from the
// program's capabilities and never change at run time; the command gate reads them on every call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvane::platform::manifest {

// Where a calling page must come from. Every grant here is Local: pages from the embedded assets.
enum class GrantContext : std::uint8_t {
  Local,   // served from the program's own asset table
  Remote,  // a page of some other address
};

// A scope value: null, boolean, number, text, list, or a map kept sorted by key (nlohmann's default
// object sorts its keys by byte). The tables use texts and one-key maps {"url": …} / {"path": …}.
using ScopeValue = nlohmann::json;

struct Scope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

struct Grant {
  GrantContext context = GrantContext::Local;
  std::vector<std::string> windows;   // glob patterns of window labels
  std::vector<std::string> webviews;  // glob patterns of webview labels
  std::optional<std::uint64_t> scope_id;
};

using GrantMap = std::map<std::string, std::vector<Grant>>;  // command key -> grants in resolution order

struct GrantTables {
  GrantMap grants;
  GrantMap denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;  // by plugin name
};

// The resolved tables of the program's three capabilities.
[[nodiscard]] GrantTables build_grant_tables();

// "plugin:" + plugin + "|" + command.
[[nodiscard]] std::string command_key(std::string_view plugin, std::string_view command);

// The plugin mihomo's commands, in the order of its default permission set.
[[nodiscard]] const std::vector<std::string>& mihomo_commands();

}  // namespace tolvane::platform::manifest
