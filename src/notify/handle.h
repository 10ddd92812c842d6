// `Handle`: the one process-wide way from back-end code to the shell once the application is built,
// and the exiting flag that says the program is on its way out.
//
// The setup hook stores the application handle once; every subsystem then sends front-end events,
// reaches typed state and shows notifications through here. While the flag is set every event sent
// through `send_event` is dropped, so nothing reaches a window that is closing down.
//
// The handle and the flag live in the `HandleRoot` that the program object owns for the life of the
// process (a test owns one for its case); `Handle` is the accessor onto it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/shell/app.h"
#include "src/notify/announce.h"
#include "src/notify/contract.h"

namespace tolvane::core_controller {
class Mihomo;
}  // namespace tolvane::core_controller

namespace tolvane::notify {

// Where the stored handle and the exiting flag live. One root lives at a time (a second while the
// first lives is the panic "an application handle root is already live"). While none lives there is
// no handle and the flag is clear; storing either is the panic "no application handle root is live".
class HandleRoot {
 public:
  HandleRoot();
  ~HandleRoot();
  HandleRoot(const HandleRoot&) = delete;
  HandleRoot& operator=(const HandleRoot&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class Handle {
 public:
  // Stores the handle; a second call is the panic "failed to set global app handle" and the first
  // handle stays.
  static void init(platform::shell::AppHandle app);
  // The stored handle; the panic "App handle not initialized" before `init`.
  [[nodiscard]] static platform::shell::AppHandle app_handle();
  // The stored handle, or nothing before `init` (for senders that skip rather than fail).
  [[nodiscard]] static std::optional<platform::shell::AppHandle> try_app_handle();

  [[nodiscard]] static bool is_exiting();
  static void set_exiting(bool exiting);

  // Sends one event to the front end, or drops it while exiting. The caller is never told whether
  // it arrived.
  static void send_event(FrontendEvent event);
  // The one shared client of the core's controller, as the application registered it in the shell's
  // state; "App handle not initialized" before `init`, the registry's panic naming the client's type
  // when none was registered.
  [[nodiscard]] static std::shared_ptr<core_controller::Mihomo> mihomo();
  // Shows one desktop notification through the shell's notification plugin; a refusal is ignored.
  static void show_notification(const std::string& title, const std::string& body);
  // Folds refresh requests of a short burst into one event per kind (announce.h).
  static void request_refresh(RefreshKind kind);
};

}  // namespace tolvane::notify
