/*
 * Gives saves with the same key one shared gate, sweeping expired entries first; the mutex guards
 * only the map and is released before the wait for the gate.
 */
#include "src/cmd/profile-state.h"

#include "libs/runtime/task.h"

namespace tolvane::cmd {

runtime::Task<draft::DraftEditGuard> ProfileFileSaves::lock(std::string key) {
  std::shared_ptr<draft::EditGate> gate;
  {
    std::lock_guard hold(mu_);
    for (auto it = gates_.begin(); it != gates_.end();) {
      if (it->second.expired()) it = gates_.erase(it);
      else ++it;
    }
    auto& slot = gates_[key];
    gate = slot.lock();
    if (!gate) {
      gate = std::make_shared<draft::EditGate>();
      slot = gate;
    }
  }
  co_return co_await draft::wait_gate(std::move(gate));
}

}  // namespace tolvane::cmd
