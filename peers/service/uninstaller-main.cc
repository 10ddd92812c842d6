// The stand-in uninstaller "clash-zelto-service-uninstall": stops the service (SIGTERM to the pid its
// record names, then waits for it to say Stopped), removes its record and exits 0, or with
// TOLVANE_UNINSTALLER_EXIT_CODE when that is set.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/service-manager/service-manager.h"

using namespace tolvane;

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "administrator rights (root) are needed to remove the service\n");
    return 1;
  }
  constexpr std::string_view name = "clash_zelto_service";
  if (auto record = platform::service_manager::query_service({}, name); record && record->state == 4 && record->pid != 0) {
    ::kill(static_cast<pid_t>(record->pid), SIGTERM);
    for (int i = 0; i < 1000; ++i) {
      auto now = platform::service_manager::query_service({}, name);
      if (!now || now->state == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (auto removed = platform::service_manager::delete_service({}, name); !removed) {
    std::fprintf(stderr, "%s\n", removed.error().full().c_str());
    return 1;
  }
  if (const char* code = std::getenv("TOLVANE_UNINSTALLER_EXIT_CODE"); code && *code) return std::atoi(code);
  return 0;
}
