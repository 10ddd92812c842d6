#include "src/config/keep-aside.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "libs/base/clock.h"
#include "libs/logging/log.h"

namespace tolvane::config {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_bytes(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;  // the stream reports some read errors by throwing
  }
}

// An earlier copy of this file with the same bytes.
std::optional<fs::path> identical_copy(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  const std::string prefix = path.filename().string() + ".bad-";
  fs::directory_iterator it(path.parent_path(), ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::error_code size_ec;
    if (fs::file_size(it->path(), size_ec) != bytes.size() || size_ec) continue;
    if (read_bytes(it->path()) == bytes) return it->path();
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<fs::path>> keep_unreadable_aside(const fs::path& path) {
  std::error_code ec;
  const auto type = fs::status(path, ec).type();
  // Only a file holds the user's text; a missing path or a folder in its place has nothing to keep.
  if (type == fs::file_type::not_found || type == fs::file_type::directory) return std::optional<fs::path>();
  const std::string what = fmt::format("failed to keep the unreadable file \"{}\" aside", path.string());
  auto bytes = read_bytes(path);
  if (bytes) {
    if (auto earlier = identical_copy(path, *bytes)) {
      LOG_WARN(LogType::Config, "{} could not be read; its content is kept in {}", path.filename().string(),
               earlier->string());
      return std::optional<fs::path>(*earlier);
    }
  }
  const auto now = std::chrono::system_clock::to_time_t(clock().system_now());
  const std::string stamp = fmt::format("{:%Y%m%d-%H%M%S}", fmt::gmtime(now));
  for (int n = 0; n < 1000; ++n) {
    fs::path aside = path;
    aside += ".bad-" + stamp + (n == 0 ? "" : fmt::format("-{}", n));
    ec.clear();
    if (fs::copy_file(path, aside, fs::copy_options::none, ec)) {
      LOG_WARN(LogType::Config, "{} could not be read; its content is kept in {}", path.filename().string(),
               aside.string());
      return std::optional<fs::path>(aside);
    }
    if (ec != std::errc::file_exists) break;
  }
  return std::unexpected(Error(ec.message()).context(what));
}

}  // namespace tolvane::config
