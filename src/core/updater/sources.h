// The download sources of an update package: the address the update endpoint announced, then the
// same release file through the update mirror, through the download proxy and straight from the
// release host, as far as they differ. The three prefixes are deployment settings, each "https://",
// a host and "/"; every comparison with one is an exact one of bytes at the start of the address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::core::updater {

struct DownloadSourcePrefixes {
  std::string mirror = "https://update-mirror.tolvane.net/";
  std::string proxy = "https://download-proxy.tolvane.net/";
  std::string release = "https://releases.tolvane.net/";
};

// Never empty; the given address comes first. A candidate that does not parse as an absolute
// address, or repeats one already listed, is left out.
[[nodiscard]] std::vector<std::string> update_download_sources(std::string_view url,
                                                               const DownloadSourcePrefixes& prefixes);

}  // namespace tolvane::core::updater
