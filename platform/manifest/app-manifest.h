// The application manifest: the one constant record that tells the shell who the program is, where
// its pages come from, how its plugins are set up and which commands the pages may call. It is built
// whole by `generate_context` from literals, once, before the shell exists, and never changes after.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/manifest/asset-table.h"
#include "platform/manifest/grant-table.h"

namespace tolvane::platform::manifest {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // empty: none
  std::string build;  // empty: none
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "2.0.2", "1.2.3-beta.1+7"; fails on anything else.
[[nodiscard]] Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct ParsedUrl {
  std::string scheme, host, path;
  std::uint16_t port = 0;
};

// A plain "scheme://host:port/path" address, enough for the development address.
[[nodiscard]] Result<ParsedUrl> parse_simple_url(std::string_view text);

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<ScopeValue>> scope_allow;
  std::optional<std::vector<ScopeValue>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
};

struct AssetProtocolScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// The manifest's identifier, for what must find the shell's folders before the context is built
// (a second start handing over).
inline constexpr std::string_view kAppIdentifier = "net.tolvane.vpn.app";

struct AppManifest {
  // Identity
  std::string product_name;
  std::string version;
  std::string identifier;  // names only the shell's own per-user folders, never the application home
  // Build settings
  std::string frontend_dist;
  ParsedUrl dev_url;
  // Application settings
  std::optional<std::string> content_security_policy;  // none: pages are served without a policy
  AssetProtocolScope asset_protocol;
  bool freeze_prototype = false;
  std::vector<std::string> capabilities;
  // Bundle settings
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_bin;
  // Plugin settings: each plugin reads only its own entry.
  std::map<std::string, nlohmann::json> plugins;
  // Package description
  std::string package_name;
  SemanticVersion package_version;
  std::string authors;
  std::string description;
  std::string crate_name;
  // Permissions
  std::map<std::string, PermissionManifest> permission_manifests;
  GrantTables grant_tables;
  // The embedded front end, shared with the shell.
  std::shared_ptr<const AssetTable> assets;
};

// Builds the whole record from literals. Called once by start-up, on its 8 MiB thread; the three
// parses it does (development address, version, window labels) are valid by construction.
[[nodiscard]] AppManifest generate_context();

// The URL schemes of the deep-link plugin's entry ("clash", "clash-zelto"); none without one.
[[nodiscard]] std::vector<std::string> deep_link_schemes(const AppManifest& manifest);

// The generated asset table of the built front end (defined by the tolvane_assets target).
[[nodiscard]] const AssetTableData& embedded_asset_data();

}  // namespace tolvane::platform::manifest
