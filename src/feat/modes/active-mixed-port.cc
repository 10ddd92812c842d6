/*
 * Fetches the port in effect before asking the core, so that a null client, a failed request or a
 * reported port of 0 all have a fallback ready.
 */
#include "src/feat/modes/active-mixed-port.h"

#include "core-controller/client/mihomo.h"
#include "src/config/mixed-port.h"

namespace tolvane::feat::modes {

runtime::Task<std::uint16_t> active_mixed_port(std::shared_ptr<core_controller::Mihomo> client) {
  const std::uint16_t effective = co_await config::mixed_port::effective_mixed_port();
  if (!client) co_return effective;
  auto running = co_await client->get_base_config();
  if (running && running->mixed_port != 0) co_return running->mixed_port;
  co_return effective;
}

}  // namespace tolvane::feat::modes
