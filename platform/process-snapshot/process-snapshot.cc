/*
 * Walks a procfs folder and hands each process it can name to a callback. walk_processes picks the
 * numeric entries and asks process_name for each, which tries the exe link first and the command
 * line second. A process without a name is skipped rather than failing the walk; only opening or
 * reading the folder itself yields an error.
 */
#include "platform/process-snapshot/process-snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>

#include "libs/base/utf8.h"

namespace tolvane::platform::process_snapshot {

namespace {

Error os_error(ErrorKind kind, int code) {
  return Error(kind, std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> exe_name(const std::filesystem::path& dir) {
  std::array<char, 4096> buf{};
  auto exe = dir / "exe";
  ssize_t n = ::readlink(exe.c_str(), buf.data(), buf.size());
  // readlink cuts a long target without an error, so a completely filled buffer counts as no name
  // instead of a possibly shortened one.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  std::string_view target(buf.data(), static_cast<std::size_t>(n));
  static constexpr std::string_view kDeleted = " (deleted)";
  // The mark goes before the base name is taken: "/opt/a/tool (deleted)" becomes "/opt/a/tool",
  // then "tool".
  if (target.ends_with(kDeleted)) target.remove_suffix(kDeleted.size());
  auto name = base_name(target);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> argv0_name(const std::filesystem::path& dir) {
  auto cmdline = dir / "cmdline";
  int fd = ::open(cmdline.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> buf{};
  // argv[0] ends at the first NUL; a page or two holds it.
  while (text.find('\0') == std::string::npos && text.size() < 65536) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Without a NUL, end is npos and substr takes the whole text; an empty command line thus ends as
  // no name.
  auto end = text.find('\0');
  auto name = base_name(std::string_view(text).substr(0, end));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::optional<std::string> process_name(const std::filesystem::path& process_dir) {
  auto name = exe_name(process_dir);
  if (!name) name = argv0_name(process_dir);
  if (!name) return std::nullopt;
  return utf8_lossy(*name);
}

Status walk_processes(const std::filesystem::path& proc_dir,
                      const std::function<bool(const ProcessEntry&)>& visit) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc_dir.c_str()), ::closedir);
  if (!dir) return fail(os_error(ErrorKind::Unavailable, errno));
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on every turn because the calls made for the previous entry may have set it.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(os_error(ErrorKind::Incomplete, errno));
      return {};
    }
    std::string_view file(entry->d_name);
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(file.data(), file.data() + file.size(), pid);
    // The whole name must be a nonzero number that fits 32 bits: "1234" passes, while "self",
    // "12a" and "4294967296" are skipped.
    if (ec != std::errc() || end != file.data() + file.size() || pid == 0) continue;
    auto name = process_name(proc_dir / file);
    if (!name) continue;
    // A visitor that returns false ends the walk early, and that counts as success.
    if (!visit(ProcessEntry{pid, std::move(*name)})) return {};
  }
}

}  // namespace tolvane::platform::process_snapshot
