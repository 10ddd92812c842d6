// The runtime of a core the privileged service runs: the service places the files the core needs
// in a runtime folder of its own, so every provider path of the configuration is rewritten to a
// destination inside that folder, local provider files and geo databases are handed over as
// assets, and remote providers are listed for the service to fetch.
//
// Destinations are relative paths whose components are joined with "/"; both "/" and "\" separate
// components when a declared path is read, so a Windows-style path cannot smuggle a ".." past the
// check. Nothing here writes a file: the file system is only asked for metadata and canonical paths.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/yaml/value.h"

namespace tolvane::core::manager {

struct RuntimeAsset {
  std::string source;       // the file's canonical absolute path
  std::string destination;  // where the service places it
  friend bool operator==(const RuntimeAsset&, const RuntimeAsset&) = default;
};

struct RemoteProviderEntry {
  std::string name;  // the provider's key when it is text
  std::string destination;
  std::string url;
  std::string section;  // "proxy-providers" or "rule-providers"
  friend bool operator==(const RemoteProviderEntry&, const RemoteProviderEntry&) = default;
};

struct StagedRuntime {
  std::vector<RuntimeAsset> assets;
  std::vector<RemoteProviderEntry> remote_providers;
  yaml::Value config;
};

// The geo databases looked for directly in the configuration root, in this order.
inline constexpr std::string_view kGeoDatabases[] = {"Country.mmdb", "ASN.mmdb",     "geoip.dat",
                                                     "geosite.dat",  "geoip.metadb", "GeoSite.dat"};

// Rule 1: a relative path as a destination ("local runtime provider destination traverses outside
// the runtime", "local runtime provider destination is empty").
[[nodiscard]] Result<std::string> check_local_provider_destination(std::string_view path);
// Rule 2: a remote provider's declared path against the canonical root.
[[nodiscard]] Result<std::string> check_provider_destination(const std::filesystem::path& root, std::string_view path);
// Rule 3: a local provider's file, canonical and under the canonical root.
[[nodiscard]] Result<std::filesystem::path> resolve_local_provider(const std::filesystem::path& root,
                                                                   std::string_view path);

// Rewrites the providers of `config` into the runtime folder and lists what the service must copy
// and fetch; the first provider that cannot be staged fails the whole.
[[nodiscard]] Result<StagedRuntime> stage_runtime_providers(yaml::Value config, const std::filesystem::path& root);

// Run on every generated runtime configuration: where remote providers with different URLs would
// share one cache file, each URL gets a cache file of its own, "kzb-" and a digest of the
// destination and the URL, in the same folder and with the same extension. Nothing else changes;
// only a root that cannot be canonicalised fails it.
[[nodiscard]] Status build_runtime_bundle(yaml::Mapping& config, const std::filesystem::path& root);

}  // namespace tolvane::core::manager
