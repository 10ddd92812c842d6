/*
 * Turns one configured release location into the addresses of a channel's version file and
 * packages, and asks for the newest version over the routes of kRoutes in turn. A route that
 * cannot connect, gets a status outside 2xx or reads an unusable text leaves its error behind and
 * gives way to the next; the first usable text ends the loop and is returned with its route. The
 * address builders cut and join text without checking it, so check_release_location has to accept
 * the settings before they are used.
 */
#include "src/feat/core-upgrade/latest-version.h"

#include <fmt/format.h>

#include "libs/base/space.h"
#include "libs/json/decode.h"
#include "libs/logging/log.h"
#include "src/feat/core-upgrade/core-files.h"
#include "trace-sink/span-scope.h"

namespace tolvane::feat::core_upgrade {

using utils::network::DownloadOptions;

namespace {

constexpr std::string_view kDownloadSuffix = "/releases/download";
// Through the running core first, then the system's proxy, then directly.
constexpr DownloadProxyMode kRoutes[] = {DownloadProxyMode::CoreMixedPort, DownloadProxyMode::SystemProxy,
                                         DownloadProxyMode::Direct};

}  // namespace

Status check_release_location(const CoreReleaseSettings& settings) {
  const std::string& loc = settings.release_location;
  if (!loc.starts_with("https://") || !loc.ends_with(kDownloadSuffix) || loc.size() <= 8 + kDownloadSuffix.size())
    return fail(fmt::format("the core release location must be an https address ending in {}: {}", kDownloadSuffix, loc));
  return {};
}

std::string version_file_address(const CoreReleaseSettings& settings, bool alpha) {
  const std::string& loc = settings.release_location;
  if (alpha) return fmt::format("{}/{}/version.txt", loc, kAlphaTag);
  // ".../releases/download" → ".../releases/latest/download".
  const std::string project = loc.substr(0, loc.size() - std::string_view("/download").size());
  return project + "/latest/download/version.txt";
}

std::string package_address(const CoreReleaseSettings& settings, bool alpha, std::string_view version) {
  if (alpha) return fmt::format("{}/{}/{}-{}.zip", settings.release_location, kAlphaTag, kAssetStem, version);
  return fmt::format("{}/{}/{}-{}.zip", settings.release_location, version, kAssetStem, version);
}

std::string_view route_name(DownloadProxyMode route) {
  switch (route) {
    case DownloadProxyMode::CoreMixedPort: return "Localhost";
    case DownloadProxyMode::SystemProxy: return "System";
    // Direct leaves the switch for the return below, which also answers a value outside the
    // enumerators.
    case DownloadProxyMode::Direct: break;
  }
  return "None";
}

namespace {

// The settings are taken by value, so the coroutine owns them while it is suspended in a download.
runtime::Task<Result<LatestCoreVersion>> resolve_latest_version_in(bool alpha, CoreReleaseSettings settings) {
  const std::string address = version_file_address(settings, alpha);
  Error last("no route was tried");
  for (DownloadProxyMode route : kRoutes) {
    DownloadOptions options;
    options.url = address;
    options.proxy_mode = route;
    options.timeout_secs = 20;
    options.https_only = true;
    auto op = utils::network::fetch_with_tls_fallback(settings.network, std::move(options));
    auto answer = co_await std::move(op);
    if (!answer) {
      LOG_DEBUG(LogType::Core, "core upgrade: version probe via {} failed: {}", route_name(route), answer.error().full());
      // Each failure replaces the one before, so what the caller gets after three failures is the
      // direct route's error, which starts with "None could not reach".
      last = std::move(answer).error().context(fmt::format("{} could not reach {}", route_name(route), address));
      continue;
    }
    if (answer->status < 200 || answer->status > 299) {
      const std::string status =
          fmt::format("{} {}", answer->status, utils::network::reason_phrase(answer->status));
      LOG_DEBUG(LogType::Core, "core upgrade: version probe via {}: status {}", route_name(route), status);
      last = Error(fmt::format("{} returned status {}", address, status));
      continue;
    }
    const std::string_view trimmed = trim_unicode_space(answer->body);
    // trimmed points into the answer's body, so the version is copied out before the answer goes
    // away.
    if (is_usable_core_version(trimmed)) co_return LatestCoreVersion{route, std::string(trimmed)};
    LOG_WARN(LogType::Core, "core upgrade: {} returned an unusable version: {}", address, json::debug_quote(trimmed));
    // The text the server sent goes to the log, quoted, and stays out of the error.
    last = Error(address + " returned an unusable version");
  }
  co_return std::unexpected(std::move(last));
}

}  // namespace

runtime::Task<Result<LatestCoreVersion>> resolve_latest_version(bool alpha, CoreReleaseSettings settings) {
  trace_sink::Span span("resolve_latest_version", {{"alpha", alpha}}, trace_sink::Level::Debug);
  co_return co_await trace_sink::in_span(span, resolve_latest_version_in(alpha, std::move(settings)));
}

}  // namespace tolvane::feat::core_upgrade
