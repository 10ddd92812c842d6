/*
 * Does the file work of a core replacement. An archive's first entry is written to a temporary
 * file beside the managed core, that file is run with "-v" to check its version, and it is then
 * renamed over the managed core. A StagedCore carries the temporary file between these steps, so a
 * run that stops early deletes it. The renames depend on all the names lying in one folder, since
 * a rename cannot cross file systems. Failures travel up as Error values that gain context at each
 * level.
 */
#include "src/feat/core-upgrade/core-files.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "libs/base/space.h"
#include "libs/base/utf8.h"
#include "libs/files/temporary-name.h"
#include "libs/files/write-file.h"
#include "libs/logging/log.h"
#include "platform/process/process.h"
#include "platform/security/private-file.h"

namespace tolvane::feat::core_upgrade {


namespace {

// Call this straight after the failing system call, because a later call may overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

Error os_failure(const std::error_code& ec, std::string context) {
  return platform::security::os_error(ec.value(), context);
}

// Between words `start` is npos; inside one it holds the word's first byte. A separator may take
// several bytes, so the index advances by the length found. Runs of spaces give no empty words: "
// a  bc" yields "a" and "bc". The views point into `text`, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t space = unicode_space_at_front(text.substr(i))) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += space;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    ++i;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// One write may take only part of the data, so the loop moves on by what was accepted. A call
// interrupted by a signal before writing anything is repeated; another error ends the copy with
// the file partly filled.
Status write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(platform::security::os_error(errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// The new core beside the managed one under a temporary name of its own, put there whole by the
// file writer, synced and executable; a run killed before it is published leaves it for the next
// write of a core file to remove.
Result<fs::path> write_staged_core(const fs::path& core_path, std::span<const std::uint8_t> package) {
  auto id = files::random_file_id();
  if (!id) return fail(std::move(id).error());
  const fs::path staged = files::temporary_path_for(core_path, *id);
  // Kept outside the callback so that the extraction's own error can be told apart from the
  // writer's. It is tested first below, since a failed extraction also makes the writer's callback
  // fail.
  Status extracted;
  auto written = files::write_file_into_place(
      staged,
      [&](files::FileOutput& out) {
        extracted = extract_core_from_archive(package, out.fd());
        return extracted;
      },
      {.mode = 0755});
  if (!extracted) return fail(std::move(extracted).error());
  if (!written) return fail(std::move(written).error());
  return staged;
}

}  // namespace

std::error_code FileOps::rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_error();
}

std::error_code FileOps::hard_link(const fs::path& target, const fs::path& link) {
  return ::link(target.c_str(), link.c_str()) == 0 ? std::error_code{} : last_error();
}

std::error_code FileOps::remove(const fs::path& path) {
  return ::unlink(path.c_str()) == 0 ? std::error_code{} : last_error();
}

// The one instance is built at the first call and shared by later callers, so the reference stays
// valid until the program's statics are destroyed.
FileOps& system_file_ops() {
  static FileOps ops;
  return ops;
}

Result<fs::path> managed_core_path(const Result<fs::path>& executable_dir, std::string_view core_name) {
  if (!executable_dir) return fail(Error(executable_dir.error()).context("failed to locate the current executable"));
  return *executable_dir / std::string(core_name);
}

// Only what follows the last dot is replaced, so "zelto-mihomo-alpha" becomes
// "zelto-mihomo-alpha.old" while "core.bin" would become "core.old".
fs::path aside_path(const fs::path& core_path) {
  fs::path p = core_path;
  return p.replace_extension("old");
}

// The name stays in the core's own folder because both the hard link that makes the copy and the
// rename that brings it back need one file system.
fs::path rollback_path(const fs::path& core_path) {
  // Appended, not prefixed ("." + …): g++ 12 at -O3 takes the insertion at the front for an overlapping copy.
  std::string name = ".";
  name += core_path.filename().string();
  name += ".rollback";
  return core_path.parent_path() / name;
}

// A signal wins over a code. With neither set, -1 stands in and becomes 0xffffffff as an unsigned
// number; its top bit is set, so the text is "exit code: 0xffffffff". A code of 2 gives "exit
// code: 2".
std::string exit_status_text(std::optional<int> code, std::optional<int> signal) {
  if (signal) return fmt::format("signal: {}", *signal);
  const auto raw = static_cast<std::uint32_t>(code.value_or(-1));
  if (raw & 0x8000'0000u) return fmt::format("exit code: 0x{:x}", raw);
  return fmt::format("exit code: {}", raw);
}

runtime::Task<Result<std::string>> probe_core_version(fs::path path, std::chrono::nanoseconds limit) {
  platform::process::Command command;
  command.program = path.string();
  command.args = {"-v"};
  auto op = platform::process::output(std::move(command), limit);
  auto ran = co_await std::move(op);
  if (!ran) {
    if (ran.error().is(ErrorKind::Timeout))
      co_return fail(ErrorKind::Timeout, fmt::format("{} -v did not exit within {}s", path.string(),
                                                     std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    co_return fail(Error(ran.error()).context(fmt::format("failed to run {} -v", path.string())));
  }
  if (!ran->status.success())
    co_return fail(fmt::format("{} -v exited with {}", path.string(), exit_status_text(ran->status.code, ran->status.signal)));
  std::string out;
  // The line breaks go back in so that the last word of one line and the first of the next stay
  // apart.
  for (const auto& line : ran->stdout_lines) {
    out += line;
    out += '\n';
  }
  out = utf8_lossy(out);
  // The words are views into `out`, so the result below is copied into a string of its own. Output
  // "Name Kind v1.2.3 more" gives "v1.2.3"; fewer than three words is an error that quotes the
  // output.
  auto found = words(out);
  if (found.size() < 3) co_return fail(fmt::format("unexpected version output from {}: {}", path.string(), out));
  co_return std::string(found[2]);
}

// Without '/' in the allowed set, an accepted text cannot add a path component, and the rule for
// the first character refuses "..", ".x" and "-v". A text of 65 bytes fails on length alone.
bool is_usable_core_version(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alnum(text.front())) return false;
  for (char c : text)
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// An empty path means the file was published or its ownership moved to another StagedCore, so
// there is nothing to delete. A destructor cannot return the failure, hence the log.
StagedCore::~StagedCore() {
  if (path_.empty()) return;
  const std::error_code ec = ops_->remove(path_);
  if (ec && ec != std::errc::no_such_file_or_directory)
    LOG_WARN(LogType::Core, "core upgrade: failed to clean {}: {}", path_.string(), os_failure(ec, "").message());
}

// The archive is read directly from `package`, whose bytes are not copied and must stay valid
// during the call. On failure `fd` may already hold part of the entry, so the caller must discard
// that file.
Status extract_core_from_archive(std::span<const std::uint8_t> package, int fd, std::uint64_t max_bytes) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(package.data(), package.size(), 0, &zerr);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &zerr) : nullptr;
  if (!za) {
    // An opened archive owns its source, so the source is freed by hand only when opening failed.
    // The error text belongs to `zerr` and is read before zip_error_fini releases it.
    if (src) zip_source_free(src);
    Error cause(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return fail(std::move(cause).context("invalid core archive"));
  }
  zip_error_fini(&zerr);
  // Declared before the entry's handle so that it is destroyed after it: the entry closes first,
  // then the archive is discarded without writing anything.
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive(za, [](zip_t* z) { zip_discard(z); });
  if (zip_get_num_entries(za, 0) <= 0) return fail(Error("the archive has no entries").context("the core archive is empty"));
  const std::string too_large = fmt::format("the core unpacks to more than {} bytes", max_bytes);
  zip_stat_t st;
  zip_stat_init(&st);
  // A declared size over the limit fails before a byte is written; a size equal to the limit
  // passes. An entry that declares no size is left to the count in the loop.
  if (zip_stat_index(za, 0, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > max_bytes)
    return fail(Error(too_large).context("failed to extract the core"));
  zip_file_t* zf = zip_fopen_index(za, 0, 0);
  if (!zf) return fail(Error(zip_strerror(za)).context("the core archive is empty"));
  // A read error, a CRC mismatch at the end included, is reported by zip_fread already.
  std::unique_ptr<zip_file_t, void (*)(zip_file_t*)> entry(zf, [](zip_file_t* f) { zip_fclose(f); });
  std::vector<char> buf(64 * 1024);
  // The count rises before the chunk is written, so no more than `max_bytes` reach the file. With
  // a limit of 100000 and full chunks of 65536, the first is written and the second brings the
  // count to 131072 and fails.
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) return fail(Error(zip_file_strerror(zf)).context("failed to extract the core"));
    if (n == 0) break;
    // Counted as well as declared: the entry's sizes are the package's own word.
    if ((written += static_cast<std::uint64_t>(n)) > max_bytes) return fail(Error(too_large).context("failed to extract the core"));
    if (Status w = write_all(fd, buf.data(), static_cast<std::size_t>(n)); !w)
      return fail(std::move(w).error().context("failed to extract the core"));
  }
  return {};
}

// The coroutine keeps only a view of `package` and a reference to `ops`, so both must outlive it;
// the returned StagedCore goes on using `ops` after that.
runtime::Task<Result<StagedCore>> unpack_core_package(fs::path core_path, std::span<const std::uint8_t> package,
                                                      std::string expected, FileOps& ops,
                                                      std::chrono::nanoseconds probe_limit) {
  const fs::path dir = core_path.parent_path();
  if (dir.empty()) co_return fail(fmt::format("the managed core has no parent directory: {}", core_path.string()));
  const fs::path name = core_path.filename();
  if (name.empty()) co_return fail(fmt::format("the managed core has no file name: {}", core_path.string()));

  auto written = write_staged_core(core_path, package);
  if (!written) co_return fail(std::move(written).error().context("failed to unpack the core package for " + expected));
  // From here the staged file has an owner, so the failing returns below delete it.
  StagedCore staged(std::move(*written), ops);

  auto probe = probe_core_version(staged.path(), probe_limit);
  auto reported = co_await std::move(probe);
  if (!reported) co_return fail(std::move(reported).error().context("the staged core is not runnable"));
  if (*reported != expected)
    co_return fail(fmt::format("the staged core reports {}, expected {}", *reported, expected));
  // The move empties the local path, so destroying the local object does not delete the file
  // handed to the caller.
  co_return std::move(staged);
}

// Taking `staged` by value ties its file to this call: a return without published() deletes it.
Status move_running_core_aside(StagedCore staged, const fs::path& core_path, FileOps& ops) {
  // An empty error code means success, so this branch is the plain replacement, with no moment at
  // which the core path is empty.
  if (!ops.rename(staged.path(), core_path)) {
    staged.published();
    return {};
  }
  const fs::path aside = aside_path(core_path);
  ops.remove(aside);  // a leftover that cannot go yet fails the move below
  if (std::error_code ec = ops.rename(core_path, aside))
    return fail(os_failure(ec, "failed to move the running core aside from " + core_path.string()));
  // The core path is empty at this point. If this rename fails, the old core is moved back; if
  // that fails too, the error names the aside file, where the old core still lies.
  if (std::error_code ec = ops.rename(staged.path(), core_path)) {
    Error cause = os_failure(ec, "");
    if (std::error_code back = ops.rename(aside, core_path))
      return fail(std::move(cause).context(fmt::format("failed to publish the core to {} and to restore it from {}: {}",
                                                       core_path.string(), aside.string(),
                                                       os_failure(back, "").message())));
    return fail(std::move(cause).context("failed to publish the core to " + core_path.string()));
  }
  staged.published();
  ops.remove(aside);  // the old core may still run from it; a later run removes it
  return {};
}

}  // namespace tolvane::feat::core_upgrade
