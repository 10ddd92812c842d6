// The page's core upgrade: the program's `CoreUpgrade` run with the page's `force`, its outcome
// answered as it stands and every failure with the code CORE_UPGRADE_FAILED and the whole chain.
#include "libs/runtime/task.h"
#include "src/cmd/command-error.h"
#include "src/cmd/command-services.h"
#include "src/cmd/handlers.h"
#include "src/feat/core-upgrade/core-upgrade.h"
#include "platform/shell/ordered-answer.h"

namespace tolvane::cmd {

runtime::Task<Result<feat::core_upgrade::CoreUpgradeOutcome>> CommandServices::upgrade_clash_core(bool /*force*/) {
  co_return fail("the core upgrade is not part of this program");
}

namespace body {

runtime::Task<CommandResult> upgrade_clash_core(CommandServices& services, Args args) {
  auto op = services.upgrade_clash_core(args.flag("force"));
  auto done = co_await std::move(op);
  if (!done) co_return reject(CommandError::with_code(feat::core_upgrade::kCoreUpgradeFailed, done.error()));
  co_return platform::shell::ordered_answer(done->to_json());
}

}  // namespace body
}  // namespace tolvane::cmd
