// The updater facility: asks an update endpoint whether a newer release is offered, downloads an
// offered package and accepts it only with a valid minisign signature of the configured key, and
// installs a package (install.h). It is the state of the shell's "updater" plugin, built once from
// the manifest's "updater" entry and the program's own version rule.
//
// Requests go through libcurl on the runtime's reactor with the facility's own settings: the trust
// store it is given, no proxy from the environment, a 30 s connection limit, and for a check a reply
// that stalls for 60 s is dropped. A download reports every body chunk as it arrives and verifies the
// signature, trusted comment included, before it hands the bytes back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "platform/updater/available-update.h"

namespace tolvane::platform::updater {

// Whether the announced version counts as an update for the running one; both are the texts as the
// facility read them (a leading "v" of the answer removed).
using VersionRule = std::function<bool(const std::string& running, const std::string& announced)>;

struct FacilitySettings {
  nlohmann::json config;          // the "updater" entry
  std::string running_version;    // the manifest's version
  std::string app_name = "TolvaneVPN";
  std::vector<std::string> program_args;  // empty: read from /proc/self/cmdline
  std::string ca_file = "/etc/ssl/certs/ca-certificates.crt";
  VersionRule version_rule;       // empty: the announced version ranks above the running one
  std::shared_ptr<InstallLauncher> launcher;  // empty: the shell's stand-in (install.h)
  std::function<void()> before_exit;
  std::function<void(int)> exit_process;      // empty: flush the log and end the process
  std::filesystem::path installer_dir;        // empty: the per-user private folder (install.h)
};

inline constexpr std::string_view kUserAgent = "tolvane-updater/1.0";
inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";

class Updater {
 public:
  // Asks each endpoint in turn: no update, an offered release, or the error.
  [[nodiscard]] runtime::Task<Result<std::optional<AvailableUpdate>>> check() const;

 private:
  friend class UpdaterBuilder;
  std::shared_ptr<const ReleaseHandling> handling_;
  std::string running_version_;
  VersionRule version_rule_;
  std::vector<std::string> installer_args_;
};

class UpdaterBuilder {
 public:
  UpdaterBuilder& installer_arg(std::string arg);
  // Fails on an entry that does not read as a configuration, and with "Updater does not have any
  // endpoints set." when it names none.
  [[nodiscard]] Result<Updater> build() const;

 private:
  friend class UpdaterFacility;
  std::shared_ptr<const FacilitySettings> settings_;
  std::vector<std::string> installer_args_;
};

class UpdaterFacility {
 public:
  explicit UpdaterFacility(FacilitySettings settings);
  [[nodiscard]] UpdaterBuilder builder() const;
  [[nodiscard]] const FacilitySettings& settings() const { return *settings_; }

 private:
  std::shared_ptr<const FacilitySettings> settings_;
};

// The answer of an endpoint read into a release, before the version rule: the platform entry
// chosen, the dates and fields checked.
[[nodiscard]] Result<AvailableUpdate> read_release_answer(const nlohmann::json& answer);

// The request address of an endpoint: its template variables replaced.
[[nodiscard]] std::string endpoint_url(std::string endpoint, std::string_view running_version);

// Downloads the release's package from its `download_url`: `on_chunk(length, declared total)` for
// every body chunk in order, `on_finish` once when the body ended, then the signature check.
using ChunkHandler = std::function<void(std::size_t length, std::optional<std::uint64_t> declared_total)>;
[[nodiscard]] runtime::Task<Result<std::string>> download(AvailableUpdate release, ChunkHandler on_chunk,
                                                          std::function<void()> on_finish);

// The signature check of the download: the key, the signature over the bytes and its trusted
// comment, then the version the comment names against the release's (semantic versions compared
// with leading "v" ignored, else the texts).
[[nodiscard]] Status verify_package(const AvailableUpdate& release, std::string_view bytes);

}  // namespace tolvane::platform::updater
