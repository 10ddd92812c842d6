#include "src/utils/restore-staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "libs/encoding/base64.h"
#include "libs/files/read-file.h"
#include "libs/logging/log.h"
#include "src/utils/help-atomic.h"

namespace tolvane::utils::staging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalName = "journal";
constexpr std::string_view kInstalledName = "installed";
constexpr std::string_view kJournalHead = "tolvane-restore-journal 1";
// A journal lists at most the archive's entries; anything longer is not one of ours.
constexpr files::ReadRule kJournalRule{std::uint64_t{32} << 20, false, true};

Error os_error(std::string_view what, const fs::path& path, int e) {
  return Error(fmt::format("failed to {} {}: {} (os error {})", what, path.string(), std::strerror(e), e));
}

bool present(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Renames and removals reach the disk with the folder that holds them.
Status sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("open", dir, errno));
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(os_error("sync", dir, e));
  return {};
}

Status sync_dirs(const std::set<fs::path>& dirs) {
  for (const fs::path& d : dirs) TVN_TRY(sync_dir(d));
  return {};
}

Status unlink_if_present(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error("remove", p, errno));
  return {};
}

Status remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return std::unexpected(os_error("remove", p, ec.value()));
  return {};
}

struct Move {
  std::string name;
  bool had_old;
};

// A name the journal may hold: relative, below the home, no empty or dot parts.
bool safe_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  for (const auto& part : fs::path(std::string(name)))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// One line per move, the name in Base64 (a file name may hold any byte but "/" and NUL), and
// a last line that says the journal is whole.
std::string journal_text(const std::vector<Move>& moves) {
  std::string text = std::string(kJournalHead) + "\n";
  for (const Move& m : moves) text += fmt::format("{} {}\n", m.had_old ? 1 : 0, encoding::base64_encode(m.name));
  return text + "end\n";
}

// The moves of the folder's journal; nothing when there is none.
Result<std::optional<std::vector<Move>>> read_journal(const fs::path& staging) {
  const fs::path path = staging / kJournalName;
  if (!present(path)) return std::optional<std::vector<Move>>{};
  std::string text = TVN_TRY(files::read_whole_file(path, kJournalRule));
  std::vector<Move> moves;
  std::size_t at = 0;
  bool head = true, ended = false;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    std::string_view line(text.data() + at, nl - at);
    at = nl + 1;
    if (ended) return fail(fmt::format("the journal {} goes on after its end", path.string()));
    if (head) {
      if (line != kJournalHead) return fail(fmt::format("{} is not a restore's journal", path.string()));
      head = false;
      continue;
    }
    if (line == "end") {
      ended = true;
      continue;
    }
    auto name = line.size() > 2 && (line[0] == '0' || line[0] == '1') && line[1] == ' '
                    ? encoding::base64_decode(line.substr(2))
                    : fail("no move");
    if (!name || !safe_name(*name)) return fail(fmt::format("the journal {} is damaged", path.string()));
    moves.push_back(Move{std::move(*name), line[0] == '1'});
  }
  if (!ended || at != text.size()) return fail(fmt::format("the journal {} is cut short", path.string()));
  return std::optional<std::vector<Move>>(std::move(moves));
}

// The folders whose entries the moves change: the home's and the aside copies'.
std::set<fs::path> parents_of(const fs::path& root, const std::vector<Move>& moves) {
  std::set<fs::path> out{root};
  for (const Move& m : moves) out.insert((root / m.name).parent_path());
  return out;
}

// Undoes the moves latest first; each step finds by itself whether it was done, so a second run
// after a kill in the first does only what is left.
Status undo_moves(const fs::path& home, const fs::path& staging, const std::vector<Move>& moves) {
  Status first;
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    const fs::path target = home / it->name, old = aside_dir(staging) / it->name;
    if (present(old)) {
      if (::rename(old.c_str(), target.c_str()) != 0 && first) first = std::unexpected(os_error("put back", target, errno));
    } else if (!it->had_old && !present(incoming_dir(staging) / it->name)) {
      if (Status gone = unlink_if_present(target); !gone && first) first = gone;
    }
  }
  return first;
}

// A folder without a journal comes from a build that kept none: every previous file still aside
// goes back to its place.
Result<bool> put_back_unjournalled(const fs::path& home, const fs::path& staging) {
  const fs::path aside = aside_dir(staging);
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(aside, ec), end; !ec && it != end; it.increment(ec))
    if (it->symlink_status().type() == fs::file_type::regular) files.push_back(it->path());
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(os_error("list", aside, ec.value()));
  for (const fs::path& file : files) {
    const fs::path target = home / file.lexically_relative(aside);
    std::error_code made;
    fs::create_directories(target.parent_path(), made);
    if (::rename(file.c_str(), target.c_str()) != 0) return std::unexpected(os_error("put back", target, errno));
  }
  if (!files.empty()) TVN_TRY(sync_dir(home));
  return !files.empty();
}

}  // namespace

fs::path incoming_dir(const fs::path& staging) { return staging / "incoming"; }
fs::path aside_dir(const fs::path& staging) { return staging / "aside"; }

Status install_staged(const fs::path& home, const fs::path& staging, const std::vector<std::string>& names,
                      const StepHook& hook) {
  std::size_t step = 0;
  auto next_step = [&] {
    if (hook) hook(step);
    ++step;
  };
  const fs::path incoming = incoming_dir(staging), aside = aside_dir(staging);
  std::vector<Move> moves;
  std::set<fs::path> staged_dirs{staging};
  for (const std::string& name : names) {
    if (!safe_name(name)) return fail(fmt::format("{} is no file of the home", name));
    const fs::path target = home / name;
    struct stat st{};
    const bool had_old = ::lstat(target.c_str(), &st) == 0;
    if (had_old && S_ISDIR(st.st_mode)) return fail(fmt::format("{} is a folder", target.string()));
    for (const fs::path& dir : {(aside / name).parent_path(), target.parent_path()}) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return std::unexpected(os_error("create", dir, ec.value()));
    }
    staged_dirs.insert((incoming / name).parent_path());
    staged_dirs.insert((aside / name).parent_path());
    moves.push_back(Move{name, had_old});
  }
  // The new files and the journal are on the disk before anything of the home moves.
  TVN_TRY(sync_dirs(staged_dirs));
  next_step();
  if (Status written = help::write_atomic_sync(staging / kJournalName, journal_text(moves)); !written)
    return std::unexpected(std::move(written).error().context("failed to write the restore's journal"));
  TVN_TRY(sync_dir(staging));

  auto undo = [&](Error e) -> Status {
    // When undoing fails too, the journal stays and the next start finishes the undo.
    if (Status back = roll_back_staged(home, staging); !back)
      LOG_ERROR(LogType::Backup, "Failed to put the previous files back; the next start does it: {}",
                back.error().full());
    return std::unexpected(std::move(e));
  };
  for (const Move& m : moves) {
    const fs::path target = home / m.name;
    if (m.had_old) {
      next_step();
      if (::rename(target.c_str(), (aside / m.name).c_str()) != 0) return undo(os_error("move aside", target, errno));
    }
    next_step();
    if (::rename((incoming / m.name).c_str(), target.c_str()) != 0) return undo(os_error("install", target, errno));
  }
  std::set<fs::path> changed = parents_of(home, moves);
  changed.merge(parents_of(aside, moves));
  if (Status synced = sync_dirs(changed); !synced) return undo(std::move(synced).error());
  next_step();
  if (Status marked = help::write_atomic_sync(staging / kInstalledName, "whole\n"); !marked) return undo(marked.error());
  if (Status synced = sync_dir(staging); !synced) return undo(std::move(synced).error());
  next_step();
  return {};
}

Status roll_back_staged(const fs::path& home, const fs::path& staging) {
  auto journal = TVN_TRY(read_journal(staging));
  if (!journal) return {};
  // Without the marker the folder says "half done" from here on, whatever happens next.
  TVN_TRY(unlink_if_present(staging / kInstalledName));
  TVN_TRY(sync_dir(staging));
  TVN_TRY(undo_moves(home, staging, *journal));
  TVN_TRY(sync_dirs(parents_of(home, *journal)));
  TVN_TRY(unlink_if_present(staging / kJournalName));
  return sync_dir(staging);
}

Status remove_staging(const fs::path& staging, const StepHook& hook) {
  std::size_t step = 0;
  auto next_step = [&] {
    if (hook) hook(step);
    ++step;
  };
  if (!present(staging)) return {};
  if (present(staging / kJournalName) && !present(staging / kInstalledName))
    return fail(fmt::format("the restore in {} is half done", staging.string()));
  next_step();
  TVN_TRY(remove_tree(aside_dir(staging)));
  next_step();
  TVN_TRY(remove_tree(incoming_dir(staging)));
  // The journal before the marker: a journal without its marker would undo a whole install.
  next_step();
  TVN_TRY(unlink_if_present(staging / kJournalName));
  TVN_TRY(sync_dir(staging));
  next_step();
  TVN_TRY(unlink_if_present(staging / kInstalledName));
  next_step();
  return remove_tree(staging);
}

std::vector<Recovered> recover_staging_folders(const fs::path& home) {
  std::vector<Recovered> out;
  std::error_code ec;
  fs::directory_iterator it(home, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kRestoreStagingPrefix)) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
    const fs::path folder = it->path();
    auto kept = [&](const Error& e) { out.push_back(Recovered{folder, Recovery::Kept, e.full()}); };
    Recovery what = Recovery::Removed;
    if (present(folder / kInstalledName)) {
      what = Recovery::Finished;
    } else if (present(folder / kJournalName)) {
      if (Status back = roll_back_staged(home, folder); !back) {
        kept(back.error());
        continue;
      }
      what = Recovery::RolledBack;
    } else {
      auto back = put_back_unjournalled(home, folder);
      if (!back) {
        kept(back.error());
        continue;
      }
      if (*back) what = Recovery::RolledBack;
    }
    if (Status removed = remove_staging(folder); !removed) {
      kept(removed.error());
      continue;
    }
    out.push_back(Recovered{folder, what, {}});
  }
  return out;
}

}  // namespace tolvane::utils::staging
