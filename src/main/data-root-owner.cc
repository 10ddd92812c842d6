/*
 * Makes the application data root belong to the effective user. The repair resolves the root and
 * reads its owner; on a mismatch it tries chown and, if that is refused, rebuilds the root by way
 * of a sibling folder. The check of the private entries comes last, because unlinking them needs
 * write access to the root. Changing the owner and moving entries go through `OwnerRepairOps`,
 * while setting the root aside and restoring it call the system directly.
 */
#include "src/main/data-root-owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "libs/logging/log.h"
#include "src/main/os-error.h"
#include "src/utils/dirs.h"

namespace tolvane::main {
namespace fs = std::filesystem;

namespace {

Result<uid_t> owner_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0)
    return fail(fmt::format("failed to inspect the application data root owner: Windows error {}", errno));
  return st.st_uid;
}

// Chowns through the descriptor that passed the kind check, so a path swapped in between cannot
// redirect the change. AT_EMPTY_PATH makes the call act on the descriptor itself; plain fchown
// refuses an O_PATH one. The group value of -1 leaves the group unchanged.
Status set_owner_with_chown(const fs::path& folder, uid_t user) {
  auto fd = TVN_TRY(open_path_handle(folder, ObjectKind::Folder));
  if (::fchownat(fd.get(), "", user, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0)
    return fail(os_error(errno, "failed to set the application data root owner"));
  return {};
}

Status rename_entry(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error(errno));
  return {};
}

bool is_private_entry(std::string_view name) {
  for (auto entry : kPrivateEntries)
    if (name == entry) return true;
  return false;
}

// Collects the complete listing before a caller moves anything, since it is unspecified whether an
// iterator sees entries added or removed while it runs.
Result<std::vector<fs::path>> list_entries(const fs::path& dir, std::string_view open_error, std::string_view entry_error) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(os_error(ec.value(), std::string(open_error)));
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  // A failing increment turns the iterator into the end one, so the loop finishes as if complete;
  // only `ec` tells a broken listing from a whole one.
  if (ec) return fail(os_error(ec.value(), std::string(entry_error)));
  return out;
}

// Puts a partly rebuilt root back as it was; the first error stands unless undoing fails too.
Status restore_root(const fs::path& root, const fs::path& stale, const OwnerRepairOps& ops, Error first) {
  auto entries = list_entries(root, "failed to read the partially rebuilt root", "failed to read a partially rebuilt root entry");
  if (!entries) return std::unexpected(entries.error());
  // The private entries never left `stale`, so moving back what the new root holds makes the old
  // set whole again.
  for (const auto& entry : *entries) {
    auto name = entry.filename().string();
    if (auto moved = ops.move(entry, stale / name); !moved)
      return fail(std::move(moved).error().context(fmt::format("failed to put {} back", name)));
  }
  if (::rmdir(root.c_str()) != 0) return fail(os_error(errno, "failed to remove the partially rebuilt root"));
  if (::rename(stale.c_str(), root.c_str()) != 0) return fail(os_error(errno, "failed to restore the application data root"));
  return fail(std::move(first));
}

}  // namespace

OwnerRepairOps system_owner_repair_ops() { return OwnerRepairOps{set_owner_with_chown, rename_entry}; }

bool is_access_denied(const Error& error) { return error.is(ErrorKind::AccessDenied); }

Result<PathHandle> open_path_handle(const fs::path& path, ObjectKind kind) {
  PathHandle fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(os_error(errno, "failed to open " + path.string()));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno, "failed to inspect " + path.string()));
  bool folder = S_ISDIR(st.st_mode);
  // With O_PATH, O_NOFOLLOW opens the link itself rather than failing, so links must be refused
  // here. `File` covers whatever is neither link nor folder, a FIFO included.
  if (S_ISLNK(st.st_mode) || folder != (kind == ObjectKind::Folder))
    return fail(path.string() + " is not the kind of object the owner repair expects");
  return fd;
}

Status rebuild_app_data_root(const fs::path& root, uid_t user, const OwnerRepairOps& ops) {
  // The path "/" is its own parent, and "/a/b/" has an empty last part; neither gives a sibling
  // name to move to.
  if (!root.has_parent_path() || root.parent_path() == root) return fail("application data root has no parent");
  auto name = root.filename().string();
  if (name.empty()) return fail("application data root has no name");
  // For a root "/srv/app" and process 4242 this is "/srv/app.stale-4242".
  auto stale = root.parent_path() / fmt::format("{}.stale-{}", name, ::getpid());

  if (::rename(root.c_str(), stale.c_str()) != 0) return fail(os_error(errno, "failed to set the application data root aside"));
  if (::mkdir(root.c_str(), 0700) != 0) {
    // Built before the rename below, which may overwrite errno.
    auto err = os_error(errno, "failed to recreate the application data root");
    (void)::rename(stale.c_str(), root.c_str());
    return fail(std::move(err));
  }

  auto refill = [&]() -> Status {
    auto fd = TVN_TRY(open_path_handle(root, ObjectKind::Folder));
    auto owner = TVN_TRY(owner_of(fd.get()));
    if (owner != user) TVN_TRY(ops.set_owner(root, user));
    auto entries = TVN_TRY(list_entries(stale, "failed to read the stale application data root",
                                        "failed to read a stale application data root entry"));
    for (const auto& entry : entries) {
      auto entry_name = entry.filename().string();
      if (is_private_entry(entry_name)) continue;
      if (auto moved = ops.move(entry, root / entry_name); !moved)
        return fail(std::move(moved).error().context(fmt::format("failed to move {} into the recreated root", entry_name)));
    }
    return {};
  };
  if (auto refilled = refill(); !refilled) return restore_root(root, stale, ops, std::move(refilled).error());

  std::error_code ec;
  fs::remove_all(stale, ec);
  if (ec) LOG_WARN(LogType::Setup, "旧数据目录 {} 未能清理: {}", stale.string(), os_error_text(ec.value()));
  LOG_INFO(LogType::Setup, "已重建应用数据目录");
  return {};
}

Status verify_app_data_root_entries(const fs::path& root, uid_t user) {
  for (auto entry : kPrivateEntries) {
    auto path = root / entry;
    bool drop = false;
    auto fd = open_path_handle(path, ObjectKind::File);
    if (!fd) {
      if (fd.error().is(ErrorKind::NotFound)) continue;
      // A lock entry that exists but cannot be inspected, or is of the wrong kind, ends the check
      // with its error; the other two names go on to unlink in that case. For a link, unlink
      // removes the link and not its target.
      if (entry == "singleton-instance.lock") return std::unexpected(fd.error());
      drop = true;
    } else {
      auto owner = TVN_TRY(owner_of(fd->get()));
      drop = owner != user;
    }
    if (!drop) continue;
    if (::unlink(path.c_str()) != 0) return fail(os_error(errno, fmt::format("failed to drop the stale {}", entry)));
    LOG_INFO(LogType::Setup, "已丢弃属于其它账户的 {}", entry);
  }
  return {};
}

Status repair_app_data_root_owner(const OwnerRepairOps& ops) {
  auto home = TVN_TRY(utils::dirs::app_home_dir());
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return fail(os_error(ec.value(), "failed to create the application data root before owner repair"));
  // Links are resolved here because `open_path_handle` refuses a link as the last component, and
  // the rename in a rebuild would move the link instead of the folder.
  auto root = fs::canonical(home, ec);
  if (ec) return fail(os_error(ec.value(), "failed to canonicalize the application data root"));
  uid_t user = ::geteuid();

  bool owned = false;
  {
    auto fd = TVN_TRY(open_path_handle(root, ObjectKind::Folder));
    owned = TVN_TRY(owner_of(fd.get())) == user;
  }
  if (!owned) {
    LOG_WARN(LogType::Setup, "应用数据目录 {} 的所有者不是当前用户，尝试接管", root.string());
    auto taken = ops.set_owner(root, user);
    if (taken) {
      LOG_INFO(LogType::Setup, "已接管应用数据目录所有权");
    } else if (is_access_denied(taken.error())) {
      LOG_WARN(LogType::Setup, "接管所有权被拒绝，改为重建目录: {}", taken.error().full());
      TVN_TRY(rebuild_app_data_root(root, user, ops));
    } else {
      return taken;
    }
  }
  // Runs for a root that already had the right owner too, as a file inside can still belong to
  // someone else.
  return verify_app_data_root_entries(root, user);
}

}  // namespace tolvane::main
