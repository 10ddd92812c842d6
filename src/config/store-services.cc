/*
 * Plain default services: the bundle and tray operations succeed without doing anything, while
 * refresh requests and notices are passed on to the notify layer.
 */
#include "src/config/store-services.h"

#include "src/notify/handle.h"
#include "src/notify/notification.h"

namespace tolvane::config {

runtime::Task<Result<EnhanceResult>> StoreServices::enhance_config(IProfiles) {
  // Config::generate_runtime returns this error before it edits the runtime draft.
  co_return fail("the enhancement pipeline is not installed");
}

runtime::Task<Status> StoreServices::build_runtime_bundle(yaml::Mapping&, std::filesystem::path) { co_return Status{}; }

runtime::Task<Status> StoreServices::update_tray_menu() { co_return Status{}; }

runtime::Task<void> StoreServices::update_tray_tooltip() { co_return; }

void StoreServices::request_refresh(notify::RefreshKind kind) { notify::Handle::request_refresh(kind); }

void StoreServices::raise_notice(notify::NoticeStatus status, std::string message) {
  notify::notice_message(status, std::move(message));
}

}  // namespace tolvane::config
