/*
 * Each call reads the store afresh and stops at the first source that answers, with 0 as the mark
 * for no moved port.
 */
#include "src/config/mixed-port.h"

#include "src/config/config.h"

namespace tolvane::config::mixed_port {

runtime::Task<std::uint16_t> effective_mixed_port() {
  auto store = co_await Config::global();
  if (auto moved = store->mixed_port().moved_port(); moved != 0) co_return moved;
  if (auto chosen = store->settings()->latest()->zelto_mixed_port) co_return *chosen;
  co_return IClashTemp::guard_mixed_port(store->base()->latest()->mapping());
}

}  // namespace tolvane::config::mixed_port
