/*
 * Applies a settings patch as one transaction with the effects derived from it, either under a
 * lock the caller already holds (`apply_zelto_patch`) or under one taken here without waiting
 * (`patch_zelto`).
 */
#include "src/feat/patch.h"

#include <string>

#include "src/config/config.h"
#include "src/feat/effects.h"

namespace tolvane::feat {

runtime::Task<Status> apply_zelto_patch(const config::IZelto& patch, bool skip_save,
                                        core::manager::CoreManager& manager, executor::EffectServices& services) {
  auto effects = effects::effects_of_patch(patch);
  co_return co_await executor::run_patch_transaction(executor::ZeltoTarget{patch, !skip_save}, effects, manager,
                                                     services);
}

runtime::Task<Status> patch_zelto(config::IZelto patch, bool skip_save, core::manager::CoreManager& manager,
                                  executor::EffectServices& services) {
  {
    // The block releases the lock before the TUN check, which waits for the same lock and could
    // otherwise never get it.
    auto lock = config::Config::try_update_lock();
    if (!lock) co_return fail(std::string(config::kUpdateAlreadyRunning));
    if (auto tried = co_await apply_zelto_patch(patch, skip_save, manager, services); !tried) co_return std::unexpected(std::move(tried.error()));
  }
  // Tests whether the patch mentions TUN at all, so a patch that turns it off runs the check too.
  if (patch.enable_tun_mode) co_await services.disable_tun_if_unsupported();
  co_return Status{};
}

}  // namespace tolvane::feat
