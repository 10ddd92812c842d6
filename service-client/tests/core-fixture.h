// What the lock and takeover tests share: a machine of their own (lock, temp and process folders in
// one temporary folder that other users may enter), processes that hold a file with util-linux
// `flock` or run under a core's name, and a double of the service's answers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/runtime.h"
#include "libs/test-support/temp-dir.h"
#include "platform/process/process.h"
#include "service-client/core-execution-lock.h"

namespace tolvane::service_client::testing {

namespace fs = std::filesystem;

// A lock folder and a temp folder that anyone may write (sticky, as /run/lock and /var/tmp are), and
// an empty process folder.
struct Machine {
  Machine();
  test_support::TempDir root{"tvn-core-lock"};
  CoreExecutionSettings settings;
  [[nodiscard]] fs::path mutex_file() const;
  [[nodiscard]] fs::path legacy_file() const;
  // Adds a process to the process folder: its exe link target and its cmdline, either left out
  // when not given.
  void add_process(std::uint32_t pid, std::optional<std::string> exe, std::optional<std::string> cmdline = {}) const;
};

// A runtime installed as the shared one for the test.
struct RuntimeScope {
  RuntimeScope();
  ~RuntimeScope();
  std::shared_ptr<runtime::Runtime> rt;
  std::shared_ptr<runtime::Runtime> previous;
};

// A process the test started; killed with its group when the test lets it go, which returns once
// every process of the group has closed the output it shared (and so every file it held).
struct Running {
  Running(runtime::Runtime& r, std::unique_ptr<platform::process::Child> c) : rt(&r), child(std::move(c)) {}
  Running(Running&&) = default;
  Running& operator=(Running&&) = default;
  ~Running();
  [[nodiscard]] pid_t pid() const { return child->pid(); }
  runtime::Runtime* rt;
  std::unique_ptr<platform::process::Child> child;
};

// util-linux `flock` holding `file` until killed; returns once it holds it.
[[nodiscard]] Running hold_with_flock(runtime::Runtime& rt, const fs::path& file);
// A copy of sleep under `dir/name`, running.
[[nodiscard]] Running run_copy_of_sleep(runtime::Runtime& rt, const fs::path& dir, const std::string& name);
// Whether another process could take `file` now (`flock -n`).
[[nodiscard]] bool lock_free(runtime::Runtime& rt, const fs::path& file);

// The service's answers, counted.
struct QueriesDouble final : ServiceQueries {
  enum class Inspection { Fails, Answers, Silent };
  Inspection inspection = Inspection::Fails;
  records::InstallationStatus status;
  std::optional<Error> stopped_error;
  std::vector<std::string> registered;
  std::optional<Error> registered_error;
  mutable std::atomic<int> stop_queries{0};

  runtime::Task<Result<records::InstallationStatus>> inspect_installation(
      std::vector<records::ExpectedCore> cores) const override;
  Status ensure_service_stopped() const override;
  Result<bool> service_registered(std::string_view name) const override;
};

[[nodiscard]] records::InstallationStatus installation(std::uint16_t epoch, std::uint16_t revision,
                                                      std::uint16_t min_client_revision, bool core_busy);

}  // namespace tolvane::service_client::testing
