// The start-up instance check: decides whether this process is the user's first copy of the program.
//
// The first copy takes the single-instance lock, binds its embedded server on 127.0.0.1 (reusing the
// port of the previous run when it is free), writes the instance record and starts the server. A
// later copy finds the lock held and hands its request over to the first copy instead: it asks it to
// show its window, or passes on the "clash:" deep link it was started with, retrying every 50 ms for
// up to 20 s while the first copy is still starting. If the first copy ends meanwhile, the lock
// comes free and this copy carries on as the first. Waits run on the process clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/utils/instance/singleton-lock.h"
#include "src/utils/server/embedded-server.h"
#include "src/utils/server/route-services.h"

namespace tolvane::utils::instance {

enum class AppInitOutcome {
  Continue,  // this process is the first copy: it holds the lock and runs the embedded server
  Exit,      // the running copy accepted the hand-over; this process ends with exit code 0
};

inline constexpr auto kLockWaitLimit = std::chrono::seconds(20);
inline constexpr int kMaxHandOverAttempts = 401;
inline constexpr auto kHandOverPause = std::chrono::milliseconds(50);
inline constexpr auto kHandOverTimeout = std::chrono::milliseconds(500);
inline constexpr std::string_view kDeepLinkPrefix = "clash:";

// What the first copy keeps for the life of the process: its lock and its embedded server. The
// program object owns one; when it ends the lock is released and the server stops.
struct InstanceState {
  SingletonLockSlot lock;
  server::EmbeddedServer server;
};

struct AppInitOptions {
  // The application home; default `dirs::app_home_dir`.
  std::function<Result<std::filesystem::path>()> home_dir;
  // The arguments after the program path; default the process's own command line.
  std::optional<std::vector<std::string>> args;
  // What the embedded server's routes call; default the routes' own fallbacks.
  std::shared_ptr<server::RouteServices> routes;
};

// Runs the check (see above). Errors name the failed step: "failed to resolve singleton instance
// record path", "failed to initialize singleton lock", "failed to acquire singleton lock",
// "another app instance is starting", "the link is N bytes long; a running instance takes links of
// at most M bytes" (a link longer than `server::kHandOverLinkLimit`, refused before any attempt),
// "failed to reserve embedded server port", "failed to read
// embedded server address", "failed to generate singleton instance token", "failed to persist
// singleton instance record", "singleton lock is already initialized". Run it on the shared runtime
// (block_on from the main thread); the listener it binds is served there. The first copy's lock and
// server go into `state`, which must outlive the server.
[[nodiscard]] runtime::Task<Result<AppInitOutcome>> app_init(InstanceState& state, AppInitOptions options = {});

// The hand-over request's target for the first argument after the program path:
// "/commands/scheme?param=<form-encoded argument>" for an argument that begins with "clash:",
// else "/commands/visible".
[[nodiscard]] std::string hand_over_target(const std::optional<std::string>& first_argument);

// application/x-www-form-urlencoded: space becomes "+", every byte but ASCII letters, digits and
// "*-._" becomes "%XX" with upper-case hex.
[[nodiscard]] std::string form_urlencode(std::string_view text);

// The process's arguments after the program path, from /proc/self/cmdline.
[[nodiscard]] std::vector<std::string> process_arguments();

// One GET of `target` on 127.0.0.1:`port` with the instance token header; the response's status,
// read from its head alone, or an error (transport, invalid token value, `limit` passed).
[[nodiscard]] runtime::Task<Result<unsigned>> send_hand_over(std::uint16_t port, std::string target,
                                                             std::string token,
                                                             std::chrono::nanoseconds limit = kHandOverTimeout);

}  // namespace tolvane::utils::instance
