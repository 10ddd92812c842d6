#include "src/feat/modes/proxy-view.h"

#include "core-controller/client/mihomo.h"
#include "libs/base/clock.h"
#include "libs/logging/log.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/feat/modes/proxy-view-plan.h"

namespace tolvane::feat::modes {

namespace {

using core_controller::ProxyProviders;

// The provider list, or nothing when it failed or its deadline passed first: whichever comes first
// gives the answer, and the other finds it given and is dropped.
using ProviderAnswer = runtime::OneShot<std::optional<ProxyProviders>>;

// The read holds its client, which it may outlive the call that started it with.
runtime::Task<void> fetch_providers(std::shared_ptr<core_controller::Mihomo> client, std::shared_ptr<ProviderAnswer> answer) {
  try {
    auto providers = co_await client->get_proxy_providers();
    answer->set(providers ? std::optional<ProxyProviders>(std::move(*providers)) : std::nullopt);
  } catch (...) {
    answer->set(std::nullopt);  // a read that ended in a panic leaves no wait behind it
    throw;
  }
}

// The deadline is a point in time from the call's start, not a span measured again when the wait
// begins: a wait that starts late, once the proxies' slow answer came, gets no fresh span.
runtime::Task<void> give_up_at(std::chrono::steady_clock::time_point deadline, std::shared_ptr<ProviderAnswer> answer) {
  co_await runtime::sleep_until(deadline);
  answer->set(std::nullopt);
}

}  // namespace

runtime::Task<Result<core_controller::ProxyView>> build_proxy_view(ModeServices& services,
                                                                   std::optional<std::chrono::nanoseconds> provider_limit) {
  auto store = co_await config::Config::global();
  const auto runtime = store->runtime()->latest();  // held for the whole call
  const yaml::Mapping* config = runtime->config ? &*runtime->config : nullptr;
  const auto configured = proxy_group_name_set(config);
  const auto declarations = collect_provider_and_group_entries(config);

  auto client = controller_client(services);
  if (!client) co_return std::unexpected(std::move(client.error()));
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (provider_limit) {
    const auto now = clock().steady_now();
    // A limit too large to add is as good as none in practice: the deadline is the far future.
    deadline = *provider_limit < std::chrono::steady_clock::time_point::max() - now
                   ? now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*provider_limit)
                   : std::chrono::steady_clock::time_point::max();
  }
  auto answer = std::make_shared<ProviderAnswer>();
  runtime::spawn(fetch_providers(*client, answer));
  runtime::JoinHandle<void> limit;
  if (deadline) limit = runtime::spawn(give_up_at(*deadline, answer));
  auto proxies = co_await (*client)->get_proxies();
  co_await answer->wait();
  limit.abort();
  auto providers = std::move(*answer->take());
  if (!proxies) co_return fail(proxies.error().message());
  co_return plan_proxy_view_groups(configured, *proxies, declarations, providers ? &*providers : nullptr);
}

void TrayProxySync::sync_tray_proxy_selection() {
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
    again_.store(true, std::memory_order_release);
    return;
  }
  runtime::spawn(refresh_tray_after_proxy_change(shared_from_this()));
}

runtime::Task<void> TrayProxySync::refresh_tray_after_proxy_change(std::shared_ptr<TrayProxySync> self) {
  for (;;) {
    do {
      if (Status rebuilt = co_await self->services_->update_tray_menu(); !rebuilt)
        LOG_ERROR(LogType::Cmd, "Failed to sync tray proxy selection: {}", rebuilt.error().full());
      else
        LOG_DEBUG(LogType::Cmd, "Tray proxy selection synced successfully");
    } while (self->again_.exchange(false, std::memory_order_acq_rel));
    self->running_.store(false, std::memory_order_release);
    // A request between the last pass and the flag's clearing is this task's, unless another caller
    // has started a task of its own meanwhile.
    bool idle = false;
    if (!self->again_.exchange(false, std::memory_order_acq_rel) ||
        !self->running_.compare_exchange_strong(idle, true, std::memory_order_acq_rel))
      co_return;
  }
}

}  // namespace tolvane::feat::modes
