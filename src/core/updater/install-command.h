// The install command: installs exactly the release the user saw. It checks the endpoint again and
// refuses a version no longer offered, takes the package from the update cache when it holds a
// verified copy of that release, else downloads it while it reports progress on the page's channel,
// and runs the installation step, which on Windows ends the process as the installer starts.
// `cancel_update_download` stops it until the installation begins, through the token the command
// registers in `UpdaterState`.
//
// Progress messages: {"event":"Started","data":{"contentLength":N|null}} once per download attempt at
// its first chunk, {"event":"Progress","data":{"chunkLength":N}} for every chunk, {"event":"Finished"}
// once the verified package is in. The bridge writes object keys in byte order.
#pragma once

#include <memory>
#include <string>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "platform/shell/commands.h"
#include "src/core/updater/updater-parts.h"
#include "src/core/updater/updater-state.h"

namespace tolvane::core::updater {

// True once the installation step returned success (the cache is then removed), false when
// cancelled before it; an error's outermost message is the command's answer.
[[nodiscard]] runtime::Task<Result<bool>> install_update(UpdaterState& state, UpdaterParts parts, std::string version,
                                                         std::shared_ptr<platform::shell::ProgressChannel> on_event);

// Takes the running install's token out of its slot and cancels it; nothing when none runs.
void cancel_update_download(UpdaterState& state);

// The facility's install on the runtime's blocking pool; dropping the wait does not stop it.
[[nodiscard]] runtime::Task<Status> install_update_blocking(AvailableUpdate update, std::string package);

}  // namespace tolvane::core::updater
