// The core's own verdict on a configuration: the core executable run in its test mode
// ("-t -d HOME -f FILE"), its exit code and output turned into a `ConfigUpdateOutcome`.
//
// `validate_config_with_core` checks configuration text through a scratch file with a
// `CoreConfigValidator`, which the program object owns. It is single flight (a second caller is
// answered Busy at once, never queued) and the validator remembers the fingerprint of the last text
// the core accepted, together with the core's name and the size and write time of the core
// executable and its data files, so an unchanged configuration is answered Valid without starting
// the core again. Nothing is persisted: the first check after every start runs the core.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/core/manager/outcome.h"

namespace tolvane::core::manager {

// The scratch file in the application home that receives the text under test.
inline constexpr std::string_view kCheckFileName = "clash-zelto-check.yaml";
// How long the core's test mode may run; past it the core and what it started are killed, so a
// hung core never keeps the single flight busy.
inline constexpr std::chrono::seconds kCoreTestLimit{30};

// Where a core test finds what it needs, handed to the validator at construction. The default reads
// the application home from `dirs` and takes the core from the folder of the program's own
// executable; the program object points `core_name` at the settings, tests point the folders at a
// temporary home and at the stand-in core.
struct CoreTestSetup {
  std::function<std::string()> core_name;                          // the latest `clash_core`
  std::function<Result<std::filesystem::path>()> home_dir;         // the application home
  std::function<Result<std::filesystem::path>()> executable_dir;   // where the core executables are
};

[[nodiscard]] CoreTestSetup default_core_test_setup();

// The core file of that name in the folder of the core executables; "no core executable at …"
// when there is no such file.
[[nodiscard]] Result<std::filesystem::path> core_executable_in(const Result<std::filesystem::path>& dir,
                                                               std::string_view core_name);

// What a finished test run handed back: each stream as the bytes of its lines, every line followed
// by a line feed, and the exit code unless a signal ended the core.
struct CoreTestOutput {
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

// The verdict on a finished run, with its log lines. An error was found when the exit code is
// absent or not 0, or standard error holds "FATA", "fatal", "Parse config error" or "level=fatal";
// standard output is never searched.
[[nodiscard]] ConfigUpdateOutcome judge_core_test(const CoreTestOutput& output);

// Runs the core's test mode on the file at `path`. Fails (rather than answers) when the home or a
// path is not usable, the setting names neither of the two cores (`utils::checked_core_name`), the
// core is missing beside the program, it cannot be run, or it has not finished within `kCoreTestLimit`.
[[nodiscard]] runtime::Task<Result<ConfigUpdateOutcome>> run_core_config_test(CoreTestSetup setup, std::string path);

// The 64-bit fingerprint of one check: the text, the core name and the metadata (size and write
// time, never contents) of the core executable and of the six data files in the home. A file that
// cannot be looked at counts as a marker of its own, so a file that appears or vanishes changes it.
[[nodiscard]] std::uint64_t check_fingerprint(std::string_view text, std::string_view core_name,
                                              const std::optional<std::filesystem::path>& core_executable,
                                              const std::optional<std::filesystem::path>& home);

class CoreConfigValidator {
 public:
  explicit CoreConfigValidator(CoreTestSetup setup = default_core_test_setup()) : setup_(std::move(setup)) {}
  CoreConfigValidator(const CoreConfigValidator&) = delete;
  CoreConfigValidator& operator=(const CoreConfigValidator&) = delete;

  [[nodiscard]] bool in_progress() const { return in_progress_->load(); }
  [[nodiscard]] const CoreTestSetup& setup() const { return setup_; }

 private:
  friend runtime::Task<Result<ConfigUpdateOutcome>> validate_config_with_core(CoreConfigValidator&, std::string);
  const CoreTestSetup setup_;
  // Shared with the running check, whose frame clears it on its end: a check still waiting when the
  // runtime ends is destroyed then, which may be after this validator.
  std::shared_ptr<std::atomic<bool>> in_progress_ = std::make_shared<std::atomic<bool>>(false);
  // The last text the core accepted, as a fingerprint; held only for a compare or a store.
  std::mutex last_valid_mu_;
  std::optional<std::uint64_t> last_valid_;
};

// Checks configuration text with the core: Busy while another check runs, Valid at once for the
// text last accepted under the same core and files, else the scratch file's core test. The scratch
// file is deleted after a Valid answer and kept after any other.
[[nodiscard]] runtime::Task<Result<ConfigUpdateOutcome>> validate_config_with_core(CoreConfigValidator& validator,
                                                                                   std::string text);

}  // namespace tolvane::core::manager
