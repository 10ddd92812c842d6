// The newest core of a release channel: the channel's "version.txt", read through the running core's
// mixed port, then the system proxy, then directly, the first usable answer winning, so the package
// can be fetched the way that worked.
//
// The release location is a deployment setting and must be an https address; the version file and
// every redirect on its way stay on https, since what the answer names is a program that is run.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/utils/network/download.h"

namespace tolvane::feat::core_upgrade {

using utils::network::DownloadProxyMode;

// Where the core's releases are, and the key their packages are signed with.
struct CoreReleaseSettings {
  // "<project>/releases/download": the packages lie under it, the release channel's version file
  // under "<project>/releases/latest/download".
  std::string release_location = "https://github.com/MetaCubeX/mihomo/releases/download";
  // The Base64 of a minisign public key file. Empty: no signature is asked for.
  std::string public_key{};
  // The routes and roots the version file, the package and its signature are fetched with.
  utils::network::NetworkEnvironment network;
};

inline constexpr std::string_view kAlphaTag = "Prerelease-Alpha";
inline constexpr std::string_view kAssetStem = "mihomo-windows-amd64-v2";

// Refused unless the location is an https address ending in "/releases/download".
[[nodiscard]] Status check_release_location(const CoreReleaseSettings& settings);
// ".../releases/latest/download/version.txt", or ".../releases/download/Prerelease-Alpha/version.txt".
[[nodiscard]] std::string version_file_address(const CoreReleaseSettings& settings, bool alpha);
// "<location>/<V>/<stem>-<V>.zip", or "<location>/Prerelease-Alpha/<stem>-<V>.zip".
[[nodiscard]] std::string package_address(const CoreReleaseSettings& settings, bool alpha, std::string_view version);

// The route's name in log lines and errors: "Localhost", "System", "None".
[[nodiscard]] std::string_view route_name(DownloadProxyMode route);

struct LatestCoreVersion {
  DownloadProxyMode route = DownloadProxyMode::Direct;
  std::string version;
};

// At most three requests, one after the other, 20 s each; the answer of the first route with a 2xx
// status and a usable trimmed body, else the direct route's error.
[[nodiscard]] runtime::Task<Result<LatestCoreVersion>> resolve_latest_version(bool alpha, CoreReleaseSettings settings);

}  // namespace tolvane::feat::core_upgrade
