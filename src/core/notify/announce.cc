#include "src/core/notify/announce.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "libs/runtime/sleep.h"
#include "src/core/notify/handle.h"

namespace tolvane::core::notify {
namespace {
constexpr auto kBurstWindow = std::chrono::milliseconds(20);

std::mutex g_pending_mutex;
std::vector<RefreshKind> g_pending;  // each kind at most once, in first-request order
}  // namespace

void Handle::request_refresh(RefreshKind kind) {
  bool was_empty;
  {
    std::lock_guard lock(g_pending_mutex);
    if (std::find(g_pending.begin(), g_pending.end(), kind) != g_pending.end()) return;
    was_empty = g_pending.empty();
    g_pending.push_back(kind);
  }
  // Only the request that opens a burst starts a task; it will send the later kinds too.
  if (was_empty) runtime::spawn(runtime::shared(), refresh_announce_task());
}

runtime::Task<void> refresh_announce_task() {
  co_await runtime::sleep(kBurstWindow);
  std::vector<RefreshKind> taken;
  {
    std::lock_guard lock(g_pending_mutex);
    taken.swap(g_pending);
  }
  for (RefreshKind kind : taken) {
    FrontendEvent event{static_cast<FrontendEvent::Kind>(kind)};
    Handle::send_event(std::move(event));
  }
}

}  // namespace tolvane::core::notify
