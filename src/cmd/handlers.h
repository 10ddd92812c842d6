// The bodies of the page commands built so far, as the command table calls them. Each reads its
// arguments from the already-checked `Args` and answers by the command conventions: the success value
// as JSON (null for nothing), a body failure as the `CommandError` object.
#pragma once

#include <expected>

#include "src/cmd/command-error.h"
#include "src/cmd/command-table.h"
#include "libs/yaml/value.h"

namespace tolvane::cmd {

// A body's failure as the call's rejection.
[[nodiscard]] inline CommandResult reject(CommandError error) {
  return std::unexpected(CommandError::to_error_answer(std::move(error)));
}

// The directory openers, also called by the tray's menu.
[[nodiscard]] std::expected<void, CommandError> open_app_dir();
[[nodiscard]] std::expected<void, CommandError> open_core_dir();
[[nodiscard]] std::expected<void, CommandError> open_logs_dir();

namespace body {
// Application and machine facts.
runtime::Task<CommandResult> get_clash_info(CommandServices&, Args);
runtime::Task<CommandResult> open_app_dir(CommandServices&, Args);
runtime::Task<CommandResult> open_core_dir(CommandServices&, Args);
runtime::Task<CommandResult> open_logs_dir(CommandServices&, Args);
CommandResult get_app_dir(CommandServices&, const Args&);
CommandResult open_devtools(CommandServices&, const Args&);
CommandResult get_embedded_server_port(CommandServices&, const Args&);
CommandResult get_system_hostname(CommandServices&, const Args&);
CommandResult get_network_interfaces(CommandServices&, const Args&);
CommandResult get_network_interfaces_info(CommandServices&, const Args&);
// The system-information record's three commands.
CommandResult get_system_info(CommandServices&, const Args&);
CommandResult export_diagnostic_info(CommandServices&, const Args&);
CommandResult get_app_uptime(CommandServices&, const Args&);
// A listener address the user typed, and its argument's reader.
runtime::Task<CommandResult> probe_listener(CommandServices&, Args);
Status check_listener_probe(const json::Value& value);
// The user's own tray icon, and its argument's reader.
runtime::Task<CommandResult> copy_icon_file(CommandServices&, Args);
Status check_icon_info(const json::Value& value);

// Run state, failures and notices.
runtime::Task<CommandResult> get_runtime_state(CommandServices&, Args);
runtime::Task<CommandResult> get_pending_failures(CommandServices&, Args);
// Schedules one coalesced rebuild of the tray menu; always null.
runtime::Task<CommandResult> sync_tray_proxy_selection(CommandServices&, Args);
CommandResult get_sidecar_failure(CommandServices&, const Args&);
CommandResult get_core_startup_error(CommandServices&, const Args&);
CommandResult take_discarded_keys_notice(CommandServices&, const Args&);
CommandResult take_service_owner_notice(CommandServices&, const Args&);
CommandResult take_service_fallback_notice(CommandServices&, const Args&);
CommandResult take_service_repair_notice(CommandServices&, const Args&);
CommandResult take_dns_override_notice(CommandServices&, const Args&);
CommandResult take_webdav_account_notice(CommandServices&, const Args&);
CommandResult sync_runtime_providers(CommandServices&, const Args&);

// Settings and the DNS override file.
runtime::Task<CommandResult> get_zelto_config(CommandServices&, Args);
runtime::Task<CommandResult> validate_dns_config(CommandServices&, Args);
runtime::Task<CommandResult> get_dns_config_content(CommandServices&, Args);

// Profiles: switching and re-applying, import, creation and update, listing and reading, deletion,
// reordering and patching, and the editor's save; the record readers of their arguments.
runtime::Task<CommandResult> patch_profiles_config(CommandServices&, Args);
runtime::Task<CommandResult> enhance_profiles(CommandServices&, Args);
runtime::Task<CommandResult> import_profile(CommandServices&, Args);
runtime::Task<CommandResult> create_profile(CommandServices&, Args);
runtime::Task<CommandResult> update_profile(CommandServices&, Args);
runtime::Task<CommandResult> get_profiles(CommandServices&, Args);
runtime::Task<CommandResult> get_next_update_time(CommandServices&, Args);
runtime::Task<CommandResult> read_profile_file(CommandServices&, Args);
runtime::Task<CommandResult> view_profile(CommandServices&, Args);
runtime::Task<CommandResult> delete_profile(CommandServices&, Args);
runtime::Task<CommandResult> reorder_profile(CommandServices&, Args);
runtime::Task<CommandResult> patch_profile(CommandServices&, Args);
runtime::Task<CommandResult> save_profile_file(CommandServices&, Args);
Status check_profiles(const json::Value& value);
Status check_prf_item(const json::Value& value);
Status check_prf_option(const json::Value& value);
// The active profile's DNS override.
runtime::Task<CommandResult> set_dns_override(CommandServices&, Args);

// The privileged service's install, reinstall, repair and removal, and the core's last log lines.
runtime::Task<CommandResult> install_service(CommandServices&, Args);
runtime::Task<CommandResult> reinstall_service(CommandServices&, Args);
runtime::Task<CommandResult> continue_with_sidecar(CommandServices&, Args);
runtime::Task<CommandResult> repair_service(CommandServices&, Args);
runtime::Task<CommandResult> uninstall_service(CommandServices&, Args);
runtime::Task<CommandResult> get_clash_logs(CommandServices&, Args);

// The application as a whole, and the handlers of the application update.
runtime::Task<CommandResult> exit_app(CommandServices&, Args);
runtime::Task<CommandResult> restart_app(CommandServices&, Args);
runtime::Task<CommandResult> entry_lightweight_mode(CommandServices&, Args);
runtime::Task<CommandResult> copy_clash_env(CommandServices&, Args);
runtime::Task<CommandResult> invoke_uwp_tool(CommandServices&, Args);
runtime::Task<CommandResult> install_update(CommandServices&, Args);
CommandResult cancel_update_download(CommandServices&, const Args&);

// The backups on the WebDAV server, its account, and a local backup's export.
runtime::Task<CommandResult> list_webdav_backup(CommandServices&, Args);
runtime::Task<CommandResult> delete_webdav_backup(CommandServices&, Args);
runtime::Task<CommandResult> save_webdav_config(CommandServices&, Args);
runtime::Task<CommandResult> export_local_backup(CommandServices&, Args);
// The local backup folder's archives, and the WebDAV server's backup made and restored.
runtime::Task<CommandResult> create_local_backup(CommandServices&, Args);
runtime::Task<CommandResult> list_local_backup(CommandServices&, Args);
runtime::Task<CommandResult> delete_local_backup(CommandServices&, Args);
runtime::Task<CommandResult> import_local_backup(CommandServices&, Args);
runtime::Task<CommandResult> restore_local_backup(CommandServices&, Args);
runtime::Task<CommandResult> create_webdav_backup(CommandServices&, Args);
runtime::Task<CommandResult> restore_webdav_backup(CommandServices&, Args);

// The operating system's proxy settings.
runtime::Task<CommandResult> get_sys_proxy(CommandServices&, Args);
runtime::Task<CommandResult> get_auto_proxy(CommandServices&, Args);

// The settings, the base core configuration, the core and its executable, the proxy ports; the
// readers of their record arguments.
runtime::Task<CommandResult> patch_zelto_config(CommandServices&, Args);
runtime::Task<CommandResult> patch_clash_config(CommandServices&, Args);
runtime::Task<CommandResult> restart_core(CommandServices&, Args);
runtime::Task<CommandResult> change_clash_core(CommandServices&, Args);
runtime::Task<CommandResult> save_proxy_ports(CommandServices&, Args);
Status check_zelto_patch(const json::Value& value);
Status check_mapping(const json::Value& value);
Status check_proxy_port_settings(const json::Value& value);
// The DNS override file saved, and applied to or withdrawn from the core.
runtime::Task<CommandResult> save_dns_config(CommandServices&, Args);
runtime::Task<CommandResult> apply_dns_config(CommandServices&, Args);
// The runtime configuration, its YAML text, its script logs and its proxy chain.
runtime::Task<CommandResult> get_runtime_config(CommandServices&, Args);
runtime::Task<CommandResult> get_runtime_yaml(CommandServices&, Args);
runtime::Task<CommandResult> get_runtime_logs(CommandServices&, Args);
runtime::Task<CommandResult> get_runtime_proxy_chain_config(CommandServices&, Args);
runtime::Task<CommandResult> update_proxy_chain_config_in_runtime(CommandServices&, Args);
// The remembered proxy selections.
runtime::Task<CommandResult> record_selected_node(CommandServices&, Args);
runtime::Task<CommandResult> forget_selected_node(CommandServices&, Args);
// A group icon downloaded once into the icon cache.
runtime::Task<CommandResult> download_icon_cache(CommandServices&, Args);
// The proxies page: the core's mode, the proxy view, the delay test.
runtime::Task<CommandResult> patch_clash_mode(CommandServices&, Args);
runtime::Task<CommandResult> get_clash_mode(CommandServices&, Args);
runtime::Task<CommandResult> get_proxy_view(CommandServices&, Args);
runtime::Task<CommandResult> test_delay(CommandServices&, Args);

// The streaming checks. Their failures answer a plain text, not the error record.
runtime::Task<CommandResult> check_media_unlock(CommandServices&, Args);
runtime::Task<CommandResult> check_media_unlock_item(CommandServices&, Args);
CommandResult get_unlock_items(CommandServices&, const Args&);

// The core upgrade: the outcome record, or the code CORE_UPGRADE_FAILED with the whole chain.
runtime::Task<CommandResult> upgrade_clash_core(CommandServices&, Args);
}  // namespace body

// A JSON value as the YAML value of the same data, objects in their member order.
[[nodiscard]] Result<yaml::Value> json_to_yaml(const Json& value);

// The answer of `take_service_fallback_notice` for a taken notice text: null for none, else
// {"kind": "coreRejected", "reason"}, {"kind": "notAutoStarted"} or {"kind": "unavailable"}.
[[nodiscard]] Json service_fallback_answer(const std::optional<std::string>& notice);

}  // namespace tolvane::cmd
