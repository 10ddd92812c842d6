/*
 * Copies a configuration file that could not be used to a stamped name beside it, and holds back
 * saves over it while no copy exists. A load either copies at once, holding saves if that fails,
 * or only places the hold; the next save then makes the copy and lifts the hold when it succeeds.
 * The holds live in one `SaveHolds` object, reached through a global pointer and so shared by
 * loads and saves without being passed along. The coroutines do their copying on the blocking
 * pool.
 */
#include "src/config/keep-aside.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "libs/base/clock.h"
#include "libs/base/panic.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "libs/files/read-file.h"

namespace tolvane::config {

namespace fs = std::filesystem;
using files::RegularFile;

namespace {

// The file itself, never what a link in its place points to, and whatever its size: it is
// copied in blocks, not read whole.
constexpr files::ReadRule kKeepRule{std::numeric_limits<std::uint64_t>::max(), false};
constexpr std::size_t kBlock = 65536;

// Does not own the object: the constructor sets it and the destructor clears it, so a user must
// not keep the pointer past the owner's life.
std::atomic<SaveHolds*> g_live_holds{nullptr};

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
Result<std::size_t> read_at(int fd, char* buf, std::size_t size, off_t offset) {
  // `pread` may return fewer bytes than asked, so it is repeated until the block is full or the
  // file ends. It leaves the descriptor's own position alone, which lets `same_bytes` read a file
  // and `copy_into` start again at its beginning.
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, buf + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

bool same_bytes(const RegularFile& a, const RegularFile& b) {
  if (a.size() != b.size()) return false;
  std::vector<char> left(kBlock), right(kBlock);
  for (off_t at = 0;;) {
    auto l = read_at(a.fd(), left.data(), kBlock, at);
    auto r = read_at(b.fd(), right.data(), kBlock, at);
    // A read error counts as a difference, which costs at most one more copy. A 70,000-byte file
    // is compared as 65,536 bytes, then 4,464, and the zero-length read after them ends the loop
    // as equal.
    if (!l || !r || *l != *r) return false;
    if (*l == 0) return true;
    if (std::memcmp(left.data(), right.data(), *l) != 0) return false;
    at += static_cast<off_t>(*l);
  }
}

// An earlier copy of this file with the same bytes.
std::optional<fs::path> identical_copy(const fs::path& path, const RegularFile& file) {
  std::error_code ec;
  const std::string prefix = path.filename().string() + ".bad-";
  fs::directory_iterator it(path.parent_path(), ec);
  // A folder that cannot be listed means no known copy, and the caller goes on to make a new one.
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->path().filename().string().starts_with(prefix)) continue;
    auto earlier = files::open_regular_file(it->path(), kKeepRule);
    if (earlier && same_bytes(file, *earlier)) return it->path();
  }
  return std::nullopt;
}

// Copies every byte of `file` into the new file `out`, then to stable storage: the copy must
// outlast the save that follows it.
Status copy_into(const RegularFile& file, int out) {
  std::vector<char> buf(kBlock);
  for (off_t at = 0;;) {
    auto n = read_at(file.fd(), buf.data(), kBlock, at);
    if (!n) return fail(std::move(n).error());
    if (*n == 0) break;
    for (std::size_t done = 0; done < *n;) {
      ssize_t w = ::write(out, buf.data() + done, *n - done);
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes is turned into an I/O error, since trying again could loop without
      // end.
      if (w <= 0) return fail(std::strerror(w == 0 ? EIO : errno));
      done += static_cast<std::size_t>(w);
    }
    at += static_cast<off_t>(*n);
  }
  if (::fsync(out) != 0) return fail(std::strerror(errno));
  return {};
}

// A new copy under the first free stamped name.
Result<fs::path> copy_to_new_name(const fs::path& path, const RegularFile& file) {
  const auto now = std::chrono::system_clock::to_time_t(clock().system_now());
  const std::string stamp = fmt::format("{:%Y%m%d-%H%M%S}", fmt::gmtime(now));
  // Stays the answer when all 1000 names are taken: the plain stamp, then `-1` to `-999`.
  int err = EEXIST;
  for (int n = 0; n < 1000; ++n) {
    fs::path aside = path;
    aside += ".bad-" + stamp + (n == 0 ? "" : fmt::format("-{}", n));
    // `O_EXCL` makes a name already in use fail instead of being overwritten. The copy takes the
    // file's permission bits, less the umask, so its mode is no wider than the original's.
    int out = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, file.mode() & 0777);
    if (out < 0) {
      err = errno;
      if (err == EEXIST) continue;
      break;
    }
    Status copied = copy_into(file, out);
    // A close error counts only if the copy had succeeded, so the first error is the one reported.
    if (::close(out) != 0 && copied) copied = fail(std::strerror(errno));
    if (copied) return aside;
    ::unlink(aside.c_str());  // a partial copy keeps nothing
    return fail(std::move(copied).error());
  }
  return fail(std::strerror(err));
}

}  // namespace

SaveHolds::SaveHolds() {
  SaveHolds* none = nullptr;
  if (!g_live_holds.compare_exchange_strong(none, this)) panic("a set of held saves is already live");
}

SaveHolds::~SaveHolds() {
  // The exchange writes the current value into `self` when it fails, hence the local copy; a
  // pointer that is not this object is left in place.
  SaveHolds* self = this;
  g_live_holds.compare_exchange_strong(self, nullptr);
}

SaveHolds* SaveHolds::live() { return g_live_holds.load(); }

void SaveHolds::hold(const fs::path& path) {
  std::lock_guard lock(mu_);
  paths_.insert(path);
}

bool SaveHolds::held(const fs::path& path) const {
  std::lock_guard lock(mu_);
  return paths_.contains(path);
}

void SaveHolds::release(const fs::path& path) {
  std::lock_guard lock(mu_);
  paths_.erase(path);
}

Result<std::optional<fs::path>> copy_unreadable_aside(const fs::path& path) {
  const std::string what = fmt::format("failed to keep the unreadable file \"{}\" aside", path.string());
  auto file = files::open_regular_file(path, kKeepRule);
  if (!file) {
    const Error& e = file.error();
    // These cases answer success without a copy, so `keep_aside_before_save` then releases the
    // hold and the save goes ahead.
    if (e.is(ErrorKind::NotFound) || e.is(ErrorKind::NotRegularFile) || e.is(ErrorKind::SymbolicLink))
      return std::optional<fs::path>();
    return std::unexpected(Error(e).context(what));
  }
  if (auto earlier = identical_copy(path, *file)) return std::optional<fs::path>(*earlier);
  auto aside = copy_to_new_name(path, *file);
  if (!aside) return std::unexpected(std::move(aside).error().context(what));
  return std::optional<fs::path>(std::move(*aside));
}

namespace {

// Built outside the coroutines (g++ 12 and lambda temporaries in a co_await); the job owns the path.
auto copy_job(fs::path path) {
  return [path = std::move(path)] { return copy_unreadable_aside(path); };
}

}  // namespace

runtime::Task<void> keep_aside_at_load(fs::path path, std::string what) {
  auto copy = runtime::spawn_blocking(copy_job(path));
  auto kept = co_await std::move(copy);
  if (!kept) {
    LOG_ERROR(LogType::Config, "{}", kept.error().full());
    if (!hold_saves_until_kept_aside(path))
      LOG_ERROR(LogType::Config, "no store is live to hold saves over \"{}\"", path.string());
    co_return;
  }
  if (*kept)
    LOG_WARN(LogType::Config, "{} {}; its content is kept in {}", path.filename().string(), what, (*kept)->string());
}

bool hold_saves_until_kept_aside(const fs::path& path) {
  SaveHolds* holds = SaveHolds::live();
  if (holds == nullptr) return false;
  holds->hold(path);
  return true;
}

runtime::Task<Status> keep_aside_before_save(fs::path path) {
  SaveHolds* holds = SaveHolds::live();
  if (holds == nullptr || !holds->held(path)) co_return Status{};
  auto copy = runtime::spawn_blocking(copy_job(path));
  auto kept = co_await std::move(copy);
  // The hold stays in place here, so the next save tries the copy again.
  if (!kept)
    co_return fail(std::move(kept).error().context(
        fmt::format("refusing to save over \"{}\" until it can be read or kept aside", path.string())));
  if (*kept)
    LOG_WARN(LogType::Config, "{} could not be read at start; its content is kept in {}", path.filename().string(),
             (*kept)->string());
  // The owner may have ended while the copy ran: only the same holds are released.
  if (SaveHolds::live() == holds) holds->release(path);
  co_return Status{};
}

}  // namespace tolvane::config
