// The proxies page's remembered selections: the node chosen in a group recorded in the current
// profile, and a group's records forgotten. Only the remembered list changes; the core's running
// selection is the page's own call to the core.
#include "libs/runtime/task.h"
#include "src/cmd/command-services.h"
#include "src/cmd/handlers.h"
#include "src/feat/selection/selected-nodes.h"

namespace tolvane::cmd::body {

runtime::Task<CommandResult> record_selected_node(CommandServices& services, Args args) {
  auto op = services.selected_nodes().record_profile_selected_node(args.text("groupName"), args.text("node"));
  if (Status recorded = co_await std::move(op); !recorded) co_return reject(CommandError::from_error(recorded.error()));
  co_return Json();
}

runtime::Task<CommandResult> forget_selected_node(CommandServices& services, Args args) {
  auto op = services.selected_nodes().forget_profile_selected_node(args.text("groupName"));
  if (Status forgotten = co_await std::move(op); !forgotten) co_return reject(CommandError::from_error(forgotten.error()));
  co_return Json();
}

}  // namespace tolvane::cmd::body
