// A restore's staging folder in the home, and the journal that lets its install survive a kill.
//
// The archive's files wait in "incoming/" of a fresh folder of the home whose name begins with
// `kRestoreStagingPrefix`. The install moves each target of the home into "aside/" and the new file
// into its place, two renames per file; before the first rename a journal of the moves is synced
// into the folder, and once the last one has landed a marker says the install is whole. So at
// whatever instant the process dies the folder tells the next start what to do: with the marker the
// home holds the new files and the old copies go; with the journal alone every move is undone (the
// previous files back, the new ones out). Each undo step can be done twice, so a start that dies
// while it undoes is mended by the one after. A folder goes only once nothing in it is still needed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace tolvane::utils::staging {

inline constexpr std::string_view kRestoreStagingPrefix = ".backup-restore-";

// Called before each step of an install or of a folder's removal, numbered from 0: a test ends the
// process there to see what a kill leaves.
using StepHook = std::function<void(std::size_t step)>;

[[nodiscard]] std::filesystem::path incoming_dir(const std::filesystem::path& staging);
[[nodiscard]] std::filesystem::path aside_dir(const std::filesystem::path& staging);

// Moves the files `names` (relative to the home: "config.yaml", "profiles/r1.yaml"), staged and
// synced in "incoming/", into the home; a target that is a folder fails before anything moves. When
// a move fails, the moves made are undone before the error is answered; when undoing fails too, the
// journal stays for the next start.
[[nodiscard]] Status install_staged(const std::filesystem::path& home, const std::filesystem::path& staging,
                                    const std::vector<std::string>& names, const StepHook& hook = {});

// Undoes an install by its journal, also one that was whole (its marker goes first). Nothing to do
// once the journal is gone.
[[nodiscard]] Status roll_back_staged(const std::filesystem::path& home, const std::filesystem::path& staging);

// Removes the folder when nothing in it is needed any more: the old copies first, then the journal,
// the marker and the rest, so that a kill in between leaves a folder the next start reads right.
// While the journal says an install is half done the folder is kept and this fails.
[[nodiscard]] Status remove_staging(const std::filesystem::path& staging, const StepHook& hook = {});

// What the start did with one staging folder an interrupted restore left.
enum class Recovery {
  Removed,     // nothing had moved: the folder went
  RolledBack,  // the install was half done: the previous files are back, the folder went
  Finished,    // the install was whole: the restored files stay, the old copies went
  Kept,        // a step failed: the folder stays for the next start (`detail` says why)
};
struct Recovered {
  std::filesystem::path folder;
  Recovery what;
  std::string detail;
};

// Every staging folder in `home` (a link of that name is left alone, never followed), brought to
// the old set or the new one and removed. A folder without a journal that still holds previous
// files (made by a build without the journal) has them put back. Run at start, before any restore
// can begin.
[[nodiscard]] std::vector<Recovered> recover_staging_folders(const std::filesystem::path& home);

}  // namespace tolvane::utils::staging
