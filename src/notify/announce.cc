#include "src/notify/announce.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "libs/runtime/sleep.h"
#include "src/notify/handle.h"

namespace tolvane::notify {
namespace {
constexpr auto kBurstWindow = std::chrono::milliseconds(20);

// The kinds one burst collects, each at most once, in first-request order. The burst's task owns
// it; the slot below only sees it while that task lives, so a task dropped with its runtime (a
// stop before the window ended) takes its list along and the next request opens a new burst.
struct Burst {
  std::vector<RefreshKind> kinds;
};

std::mutex g_burst_mutex;
std::weak_ptr<Burst> g_open_burst;

runtime::Task<void> announce_burst(std::shared_ptr<Burst> burst) {
  co_await runtime::sleep(kBurstWindow);
  std::vector<RefreshKind> taken;
  {
    std::lock_guard lock(g_burst_mutex);
    taken.swap(burst->kinds);
    if (g_open_burst.lock() == burst) g_open_burst.reset();
  }
  for (RefreshKind kind : taken) {
    FrontendEvent event{static_cast<FrontendEvent::Kind>(kind)};
    Handle::send_event(std::move(event));
  }
}
}  // namespace

void Handle::request_refresh(RefreshKind kind) {
  std::shared_ptr<Burst> opened;
  {
    std::lock_guard lock(g_burst_mutex);
    if (auto open = g_open_burst.lock()) {
      if (std::find(open->kinds.begin(), open->kinds.end(), kind) == open->kinds.end()) open->kinds.push_back(kind);
      return;
    }
    opened = std::make_shared<Burst>();
    opened->kinds.push_back(kind);
    g_open_burst = opened;
  }
  // Only the request that opens a burst starts a task; it will send the later kinds too.
  runtime::spawn(runtime::shared(), announce_burst(std::move(opened)));
}

}  // namespace tolvane::notify
