// The proxy view the page and the tray share, built from the running core and the latest runtime
// configuration, and the tray's rebuild after a proxy selection changed.
//
// The view reads the core's proxies and its providers at once; the provider read may be bounded (the
// tray gives it 750 ms) and a provider list that fails or comes too late leaves the view without
// providers rather than failing it. The rebuild runs as at most one task: requests that arrive while
// it runs cause exactly one more rebuild, however many there were.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "core-controller/records/proxy-view.h"
#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/feat/modes/mode-services.h"

namespace tolvane::feat::modes {

inline constexpr std::chrono::milliseconds kTrayProviderLimit{750};

// The view, or the error of the core's proxy list, whose message is the controller client's own text
// (the page's command answers it without a code).
[[nodiscard]] runtime::Task<Result<core_controller::ProxyView>> build_proxy_view(
    ModeServices& services, std::optional<std::chrono::nanoseconds> provider_limit = std::nullopt);

// The tray's rebuild after a selection change, as one task at a time. Owned by a shared pointer.
class TrayProxySync : public std::enable_shared_from_this<TrayProxySync> {
 public:
  explicit TrayProxySync(std::shared_ptr<ModeServices> services) : services_(std::move(services)) {}

  // Starts the rebuild task, or asks the running one for one more pass; never waits, never fails.
  void sync_tray_proxy_selection();
  [[nodiscard]] bool running() const { return running_.load(std::memory_order_acquire); }

 private:
  // The task holds the object, whose flags it owns until its end.
  [[nodiscard]] static runtime::Task<void> refresh_tray_after_proxy_change(std::shared_ptr<TrayProxySync> self);

  std::shared_ptr<ModeServices> services_;
  std::atomic<bool> running_{false};
  std::atomic<bool> again_{false};
};

}  // namespace tolvane::feat::modes
