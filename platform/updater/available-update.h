// The updater facility's records: its configuration (the "updater" entry of the application
// manifest, or a test's own) and one offered release as a check returns it.
//
// A release record carries everything that a later download or installation of it needs from the
// facility (the trusted key, the trust store, the installation settings and the process-exit hook),
// so the download and the install take the record alone, as a caller hands it on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"

namespace tolvane::platform::updater {

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;                         // Base64 of a minisign public key file
  std::string install_mode = "passive";       // "windows"."installMode": passive, quiet or basicUi
  std::vector<std::string> installer_args;    // "windows"."installerArgs"
  bool insecure_transport = false;            // "dangerousInsecureTransportProtocol": http allowed
  bool accept_invalid_certs = false;          // "dangerousAcceptInvalidCerts"
  bool accept_invalid_hostnames = false;      // "dangerousAcceptInvalidHostnames"
  bool require_signed_version = false;        // "requireSignedVersion"
  bool allow_downgrades = false;              // "allowDowngrades" (the program's version rule decides)

  // Every switch absent reads as false; "pubkey" is required; endpoints must be texts.
  [[nodiscard]] static Result<UpdaterConfig> from_json(const nlohmann::json& entry);
};

// What starts an installer: the stand-in of the Windows shell's open verb on this machine.
class InstallLauncher {
 public:
  virtual ~InstallLauncher() = default;
  // Starts `file` with the parameter text; an error carries the system's error code.
  virtual Status shell_execute(const std::string& file, const std::string& parameters) = 0;
};

// What a release record hands back to the facility for its download and installation.
struct ReleaseHandling {
  UpdaterConfig config;
  std::string ca_file;                         // the trust store (PEM) every request verifies with
  std::string app_name;                        // names the installer file
  std::vector<std::string> program_args;       // the program's command line at start, its path first
  std::filesystem::path installer_dir;         // private (0700) folder for installer files
  std::shared_ptr<InstallLauncher> launcher;
  std::function<void()> before_exit;           // the facility's own step before the process ends
  std::function<void(int)> exit_process;       // ends the process; tests replace it
};

struct AvailableUpdate {
  std::string version;          // the announced version, canonical semantic-version text
  std::string current_version;  // the running version
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339 as announced
  std::string download_url;
  std::string signature;  // Base64 of a minisign signature file
  nlohmann::json raw_json;
  // Request settings of the download; a check leaves them empty and off.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::chrono::seconds> timeout;
  std::optional<std::string> proxy;
  bool no_proxy = false;
  // Installation settings.
  std::string install_mode = "passive";
  std::vector<std::string> installer_args;
  bool relaunch = true;
  std::shared_ptr<const ReleaseHandling> handling;
};

}  // namespace tolvane::platform::updater
