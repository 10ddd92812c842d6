#include "src/core/manager/version-compare.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "platform/security/private-file.h"

namespace tolvane::core::manager {

std::vector<std::uint64_t> parse_version_numbers(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  if (auto cut = text.find_first_of("-+"); cut != std::string_view::npos) text = text.substr(0, cut);
  std::vector<std::uint64_t> out;
  while (true) {
    auto dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) out.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

bool version_at_most(std::string_view a, std::string_view b) {
  auto x = parse_version_numbers(a), y = parse_version_numbers(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    std::uint64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q;
  }
  return true;
}

bool is_build_variant_of(std::string_view running, std::string_view other) {
  while (running.starts_with('v')) running.remove_prefix(1);
  const auto plus = running.find('+');
  if (plus == std::string_view::npos || plus + 1 == running.size()) return false;
  const std::string_view base = running.substr(0, plus);
  if (base.find('-') != std::string_view::npos) return false;
  while (other.starts_with('v')) other.remove_prefix(1);
  return other == base;
}

Result<std::pair<std::filesystem::path, int>> create_unique_staging_file(const std::filesystem::path& dir,
                                                                        std::string_view base, bool* name_taken) {
  static std::atomic<std::uint64_t> counter{0};
  if (name_taken) *name_taken = false;
  const std::uint64_t n = counter.fetch_add(1);
  auto path = dir / fmt::format(".{}.{}.{}.tmp", base, ::getpid(), n);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      if (name_taken) *name_taken = true;
      return fail(fmt::format("failed to create a unique staging file in {}", dir.string()));
    }
    return fail(platform::security::os_error(errno, fmt::format("failed to create {}", path.string())));
  }
  return std::pair{path, fd};
}

}  // namespace tolvane::core::manager
