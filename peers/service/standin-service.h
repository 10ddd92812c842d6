// The stand-in privileged service "clash-zelto-service": the service's pipe protocol, its twelve
// endpoints and records, and the proxy core it runs for its owner.
//
// It serves HTTP/1.1 on the socket of "\\.\pipe\clash-zelto-service" in a machine-wide folder that
// root owns, records itself in the service manager as Running under LocalSystem with its pid, and
// as Stopped with its exit code when it ends. "/magic", "/version" and "/installation" answer any
// local caller. Every owner-bound request is authorised by what the kernel and the files say, not
// by the handshake phrase: the caller's uid (SO_PEERCRED) must be the one its SID names, the
// application data folder must belong to that uid (else 1012), the token must equal the owner-token
// file found there (opened without following links, a regular 32-byte file of that owner), and a
// session-bound request needs that owner's active session (else 1002; 1008 for stop and
// runtime-file). A start needs an approved core with its recorded digest (else 1003); it runs the
// core under its own file name with its controller pipe scoped to the owner and readable by that
// user alone, holds the core-execution lock meanwhile, grants the next generation and displaces
// any other owner's session.
//
// Settings and knobs (environment; the knobs file is read again on every request):
//   TOLVANE_SERVICE_PIPE_DIR       the socket folder (created 0755, root's)
//   TOLVANE_SERVICE_MANAGER_DIR    the service manager's records
//   TOLVANE_SERVICE_STATE_DIR      approvals ("approvals.json", written by the installer) and runtime folders
//   TOLVANE_LOCK_DIR, TOLVANE_TEMP_DIR   the coordination folders of the core-execution lock
//   TOLVANE_SERVICE_REQUEST_LOG    a file that gets one JSON line per request (method, path, headers, body)
//   TOLVANE_SERVICE_KNOBS          a JSON file: "codes" {path: code}, "bodies" {path: raw reply text},
//                                  "http_status" {path: status}, "hold_ms" {path: ms}, "null_data" [path],
//                                  "protocol" {build_version, epoch, revision, min_client_revision},
//                                  "core_busy" (bool), "stage" ("staged" or "restart_required"),
//                                  "chunk_size" (bytes), "status_sequence" [service_state names],
//                                  "odd_hex" (bool: the log snapshot's hex text loses its last digit),
//                                  "status_core_pid" (the status names an active core under that pid),
//                                  "hang_up" [path] (the request is read and the connection closed unanswered)
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "libs/transport/http-server.h"
#include "platform/machine-lock/coordination-file.h"

namespace tolvane::peers::service {

struct ServiceOptions {
  std::filesystem::path pipe_dir;
  std::filesystem::path state_dir;
  platform::machine_lock::CoordinationDirs lock_dirs;
  std::optional<std::filesystem::path> knobs_file;
  std::optional<std::filesystem::path> request_log;
};

// Reads the settings above, with the machine's defaults.
[[nodiscard]] ServiceOptions options_from_environment();

class StandinService {
 public:
  explicit StandinService(ServiceOptions options);
  ~StandinService();
  StandinService(const StandinService&) = delete;
  StandinService& operator=(const StandinService&) = delete;

  // One request, as the HTTP server hands it over.
  runtime::Task<transport::Reply> handle(transport::Request request, std::shared_ptr<transport::Peer> peer);
  // Ends the replies that a knob holds back; called when the service is told to stop.
  void begin_stop();
  // Ends the core it runs, if any, and lets the lock go.
  void stop_core();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::peers::service
