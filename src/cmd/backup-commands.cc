// The backup section's commands: the server's backups listed and deleted, the WebDAV account saved,
// and a local backup copied where the user chose. None has a code of its own: a failure answers
// its whole chain, as the backup layer logs it.
#include <nlohmann/json.hpp>

#include "libs/draft/draft.h"
#include "libs/runtime/task.h"
#include "src/cmd/command-services.h"
#include "src/cmd/handlers.h"
#include "src/config/config.h"
#include "src/config/startup-update.h"
#include "src/core/backup/webdav-client.h"
#include "src/feat/backup/backup-files.h"
#include "platform/shell/ordered-answer.h"

namespace tolvane::cmd::body {

runtime::Task<CommandResult> list_webdav_backup(CommandServices& services, Args) {
  auto op = feat::backup::list_webdav_backup(services.webdav_client());
  auto listed = co_await std::move(op);
  if (!listed) co_return reject(CommandError::from_error(listed.error()));
  co_return platform::shell::text_answer(utils::webdav::entries_json(*listed));
}

runtime::Task<CommandResult> delete_webdav_backup(CommandServices& services, Args args) {
  auto op = feat::backup::delete_webdav_backup(services.webdav_client(), args.text("filename"));
  Status removed = co_await std::move(op);
  if (!removed) co_return reject(CommandError::from_error(removed.error()));
  co_return Json();
}

// The three values only, set under the configuration-update lock (tried, never waited for, once the
// start-up's own update is over) and a
// reservation of the settings layer: another change in progress keeps its draft, and this one
// neither commits nor drops it.
runtime::Task<CommandResult> save_webdav_config(CommandServices& services, Args args) {
  if (Status settled = co_await config::wait_for_startup_update(); !settled)
    co_return reject(CommandError::from_error(settled.error()));
  auto update_lock = config::Config::try_update_lock();
  if (!update_lock) co_return reject(CommandError::from_text(std::string(config::kUpdateAlreadyRunning)));
  auto store = co_await config::Config::global();
  auto handle = store->settings()->layer();
  auto reservation = draft::reserve_layers({&handle});
  if (!reservation) co_return reject(CommandError::from_text(reservation.error().message()));
  config::IZelto patch;
  patch.webdav_url = args.text("url");
  patch.webdav_username = args.text("username");
  patch.webdav_password = args.text("password");
  store->settings()->edit_draft([&patch](config::IZelto& settings) { settings.patch_config(patch); });
  draft::commit_reservation(std::move(*reservation));
  auto committed = store->settings()->committed();
  Status saved = co_await committed->save_file();
  // A failed save keeps the new values in memory and the cached client as it was.
  if (!saved) co_return reject(CommandError::from_error(saved.error()));
  services.webdav_client().reset();
  co_return Json();
}

runtime::Task<CommandResult> export_local_backup(CommandServices&, Args args) {
  auto op = feat::backup::export_local_backup(args.text("filename"), args.text("destination"));
  Status exported = co_await std::move(op);
  if (!exported) co_return reject(CommandError::from_error(exported.error()));
  co_return Json();
}

}  // namespace tolvane::cmd::body
