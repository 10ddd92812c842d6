/*
 * Builds and recognises the temporary names beside a target and clears away files whose writers
 * are gone. A writer draws an id, forms the path, creates the file and then calls hold_temporary.
 * remove_ended_temporaries filters a folder by prefix, name shape and file type, and unlinks a
 * file only after winning the same flock. It uses the process id as part of the name's shape, not
 * to judge whether the writer lives.
 */
#include "libs/files/temporary-name.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "libs/base/random-bytes.h"

namespace tolvane::files {

namespace fs = std::filesystem;

std::optional<std::string_view> file_name_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

fs::path temporary_path_for(const fs::path& target, std::string_view random_id) {
  std::string name = target.filename().string();
  std::string suffix = fmt::format("tmp-{}-{}", ::getpid(), random_id);
  auto ext = file_name_extension(name);
  // The dot stays with the stem: "zelto.yaml" becomes "zelto.tmp-42-ID", while "token" and
  // ".encryption_key" have no extension and get ".tmp-42-ID" appended.
  std::string tmp_name = ext ? name.substr(0, name.size() - ext->size()) + suffix : name + "." + suffix;
  return target.parent_path() / tmp_name;
}

Result<std::string> random_file_id() {
  static constexpr char alphabet[] = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::array<unsigned char, 21> bytes{};
  TVN_TRY(fill_random(bytes));
  std::string id;
  for (unsigned char b : bytes) id += alphabet[b & 63];  // 64 symbols: the low six bits are uniform
  return id;
}

std::optional<long> temporary_name_owner(std::string_view name) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  auto id_char = [&](char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-'; };
  // The id may itself hold "-", so it is cut by its length from the end.
  for (std::size_t len : {std::size_t{21}, std::size_t{16}}) {
    if (name.size() < len) continue;
    std::string_view id = name.substr(name.size() - len);
    if (!(len == 21 ? std::all_of(id.begin(), id.end(), id_char) : std::all_of(id.begin(), id.end(), hex))) continue;
    std::string_view rest = name.substr(0, name.size() - len);
    if (!rest.ends_with('-')) continue;
    rest.remove_suffix(1);
    // For "zelto.tmp-42-" and an id, the cuts above leave "zelto.tmp-42"; the marker is found at 5
    // and the process id starts at 10. A marker at 0 would mean an empty NAME and is refused.
    auto at = rest.rfind(".tmp-");
    if (at == std::string_view::npos || at == 0) continue;
    std::string_view pid = rest.substr(at + 5);
    // At most nine digits fit in any long, so stol cannot throw.
    if (pid.empty() || pid.size() > 9 || pid[0] == '0' || !std::all_of(pid.begin(), pid.end(), digit)) continue;
    return std::stol(std::string(pid));
  }
  return std::nullopt;
}

bool hold_temporary(int fd) {
  int rc = 0;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return errno != EWOULDBLOCK;
  // A sweep that took the lock between the create and this one removed the name.
  struct stat st {};
  // An unlinked file stays open with a link count of 0, which is how a lost name shows.
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

namespace {

// The lock is taken on the file itself, and the name is removed only while it still names that
// file: a writer renames its file only while it holds the lock.
bool remove_if_unlocked(const fs::path& path) {
  // The entry may have changed since the folder was listed: O_NOFOLLOW refuses a link put there,
  // and O_NONBLOCK keeps a FIFO from holding up the sweep.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat held {}, named {};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
      ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
    removed = ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
}

}  // namespace

std::vector<fs::path> remove_ended_temporaries(const fs::path& folder, std::string_view prefix) {
  std::vector<fs::path> removed;
  std::error_code ec;
  // A bare file name has an empty parent path, which stands for the working folder. If the folder
  // cannot be opened, ec skips the loop and the answer is empty.
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (!temporary_name_owner(name)) continue;
    std::error_code type_ec;
    // symlink_status looks at the entry itself, so a link with a matching name stays even when it
    // points to a regular file.
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    if (remove_if_unlocked(it->path())) removed.push_back(it->path());
  }
  return removed;
}

}  // namespace tolvane::files
