// The entry of every settings change made while the program runs (the settings page, the tray and
// hotkey toggles, the TUN switch, a backup restore): it keeps changes apart through the
// configuration-update lock, works out the side effects the change needs and hands both to the patch
// transaction, which applies, saves and commits them or puts everything back.
#pragma once

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/config/zelto.h"
#include "src/feat/executor.h"

namespace tolvane::feat {

// Tries the configuration-update lock ("configuration update is already running" when it is held),
// applies the patch, releases the lock, then, for a patch that carries `enable_tun_mode`, runs the
// TUN check (which never turns success into failure). `skip_save` leaves "zelto.yaml" unwritten.
[[nodiscard]] runtime::Task<Status> patch_zelto(config::IZelto patch, bool skip_save,
                                                core::manager::CoreManager& manager,
                                                executor::EffectServices& services);
// The same work for a caller that already holds the configuration-update lock, without the TUN check.
[[nodiscard]] runtime::Task<Status> apply_zelto_patch(const config::IZelto& patch, bool skip_save,
                                                      core::manager::CoreManager& manager,
                                                      executor::EffectServices& services);

}  // namespace tolvane::feat
