/*
 * Removes one leading mirror or proxy prefix to get back the release address, then builds the
 * other candidates from that.
 */
#include "src/core/updater/sources.h"

#include <algorithm>

#include <boost/url/parse.hpp>

namespace tolvane::core::updater {

std::vector<std::string> update_download_sources(std::string_view url, const DownloadSourcePrefixes& p) {
  std::vector<std::string> out{std::string(url)};
  std::string_view release = url;
  if (url.starts_with(p.mirror)) release.remove_prefix(p.mirror.size());
  else if (url.starts_with(p.proxy)) release.remove_prefix(p.proxy.size());
  // Only one prefix is removed, so a mirror address that wraps a proxy address does not match here
  // and stays its own single source.
  if (!release.starts_with(p.release)) return out;
  for (std::string candidate : {p.mirror + std::string(release), p.proxy + std::string(release), std::string(release)}) {
    if (!boost::urls::parse_absolute_uri(candidate)) continue;
    if (std::find(out.begin(), out.end(), candidate) != out.end()) continue;
    out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace tolvane::core::updater
