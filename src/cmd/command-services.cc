#include "src/cmd/command-services.h"

#include "libs/runtime/await-token.h"
#include "libs/runtime/task.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/core-update.h"

namespace tolvane::cmd {

Result<std::uint16_t> CommandServices::embedded_server_port() { return fail("embedded server port is not initialized"); }

core::manager::CoreTestSetup CommandServices::core_test_setup() { return core::manager::default_core_test_setup(); }

std::optional<std::string> CommandServices::take_service_owner_notice() {
  return core_manager().service_session().take_owner_notice();
}

bool CommandServices::take_service_repair_flag() { return core_manager().service_session().take_repair_notice(); }

runtime::Task<Status> CommandServices::update_config() {
  return core::manager::update_config(core_manager().shared_from_this());
}

runtime::Task<core::manager::RuntimeState> CommandServices::wait_for_idle_runtime_state() {
  auto& state = core_manager().run_state();
  for (;;) {
    // The ticket is taken before the look, so an end between the look and the wait still wakes us.
    auto ticket = state.idle_ticket();
    auto captured = state.capture();
    if (!captured.op_in_flight) co_return captured;
    auto [ec, woken] = co_await ticket->async_wait(runtime::use_error_code);
    if (ec) co_return state.capture();
  }
}

runtime::Task<Result<SystemProxyReading>> CommandServices::read_system_proxy() {
  co_return fail("the system proxy cannot be read yet");
}

runtime::Task<Result<AutoProxyReading>> CommandServices::read_auto_proxy() {
  co_return fail("the system proxy cannot be read yet");
}

}  // namespace tolvane::cmd
