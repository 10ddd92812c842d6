// `Program`: the composition root. It builds the program's subsystems in the order they depend on
// each other and hands each, at construction, the narrow interface it calls in the others; nothing
// is plugged in later through process-wide slots.
//
// `run` builds one Program for the life of the process. The accessors the rest of the code reaches
// through (`Config::global`, `Handle`) answer from the parts this object owns while it lives. A test
// of one part builds that part alone with doubles; a test of the wiring builds a Program.
//
// A new subsystem joins by taking the interface it needs in its constructor (or the function that
// starts it), by getting a member here, built after what it calls, and by implementing the
// interfaces of the parts below it that it serves (docs/architecture.md, "Composition root").
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/cmd/command-services.h"
#include "src/config/config-root.h"
#include "src/config/port-check.h"
#include "src/config/store-services.h"
#include "src/core/manager/core-config-test.h"
#include "src/core/manager/core-manager.h"
#include "src/core/backup/webdav-client.h"
#include "src/notify/handle.h"
#include "src/core/tray/tray.h"
#include "src/enhance/managed-keys.h"
#include "src/feat/backup/auto-backup.h"
#include "src/feat/backup/restore.h"
#include "src/feat/core-upgrade/core-upgrade.h"
#include "src/feat/deep-link/deep-link.h"
#include "src/feat/listener.h"
#include "src/feat/modes/proxy-modes.h"
#include "src/feat/modes/restart.h"
#include "src/feat/selection/selected-nodes.h"
#include "src/feat/timer/timer.h"
#include "src/feat/sysopt/sysopt.h"
#include "src/main/program-commands.h"
#include "src/main/program-startup.h"
#include "src/main/program-tray.h"
#include "src/main/program-updater.h"
#include "src/main/startup-parts.h"
#include "src/utils/instance/app-init.h"
#include "src/utils/server/route-services.h"
#include "service-client/records/service-requests.h"
#include "service-client/service-ipc.h"

namespace tolvane::main {

// What the configuration store calls in the rest of the program: the enhancement pipeline and the
// core manager's provider cache names; the tray and the front end keep the store's defaults until
// their subsystems exist.
class ProgramStoreServices : public config::StoreServices {
 public:
  // The pipeline publishes the managed keys it discarded into `discarded`.
  explicit ProgramStoreServices(std::shared_ptr<enhance::DiscardedKeys> discarded) : discarded_(std::move(discarded)) {}
  runtime::Task<Result<config::EnhanceResult>> enhance_config(config::IProfiles profiles) override;
  runtime::Task<Status> build_runtime_bundle(yaml::Mapping& config, std::filesystem::path home) override;
  // The tray's menu and tooltip, once the program has linked its tray (it is built after the store).
  void bind_tray(std::weak_ptr<core::tray::Tray> tray) { tray_ = std::move(tray); }
  runtime::Task<Status> update_tray_menu() override;
  runtime::Task<void> update_tray_tooltip() override;

 private:
  std::shared_ptr<enhance::DiscardedKeys> discarded_;
  std::weak_ptr<core::tray::Tray> tray_;
};

// What the embedded server's routes call: the committed settings' PAC text, the effective mixed
// port and the import of a deep link a second start hands over; the window hand-over keeps the
// routes' default until its subsystem exists. The routes answer only once the program is built, so
// they reach the import through the program's member, which is built after them.
class ProgramRoutes : public utils::server::RouteServices {
 public:
  ProgramRoutes(const std::shared_ptr<feat::deep_link::DeepLinkServices>& deep_links,
                const std::shared_ptr<core::lightweight::Lightweight>& lightweight)
      : deep_links_(deep_links), lightweight_(lightweight) {}
  runtime::Task<std::optional<std::string>> pac_file_content() override;
  runtime::Task<std::uint16_t> effective_mixed_port() override;
  runtime::Task<void> resolve_deep_link(std::string link) override;
  // A second start's hand-over: lightweight mode left, else the window shown through the window
  // manager.
  void restore_window() override;

 private:
  const std::shared_ptr<feat::deep_link::DeepLinkServices>& deep_links_;
  const std::shared_ptr<core::lightweight::Lightweight>& lightweight_;
};

// What a deep link's import calls beside the store: the profile timer's refresh and the core
// manager's forced configuration update.
class ProgramDeepLinkServices final : public feat::deep_link::DeepLinkServices {
 public:
  ProgramDeepLinkServices(std::shared_ptr<core::manager::CoreManager> core, std::shared_ptr<feat::timer::Timer> timer,
                          std::shared_ptr<feat::timer::TimerServices> timer_services, utils::network::NetworkEnvironment network)
      : core_(std::move(core)), timer_(std::move(timer)), timer_services_(std::move(timer_services)), network_(std::move(network)) {}
  utils::network::NetworkEnvironment network_environment() override { return network_; }
  // The start-up's last step marks it for the timer too.
  bool startup_settled() override { return timer_services_->resolve_done(); }
  runtime::Task<void> refresh_timer() override;
  runtime::Task<Result<core::manager::ConfigUpdateOutcome>> update_config_with_force(bool force) override;

 private:
  std::shared_ptr<core::manager::CoreManager> core_;
  std::shared_ptr<feat::timer::Timer> timer_;
  std::shared_ptr<feat::timer::TimerServices> timer_services_;
  utils::network::NetworkEnvironment network_;
};

// What the mixed-port check asks: the core's test of the candidate, and whether this user's service
// core holds the port: the service health once no service operation is in flight, the owner
// credentials, the service's status for them and the mixed port of the core it runs. The check runs
// inside the core manager's start, and the manager is built with these services, so they reach it
// through a weak link the program's constructor sets once; without it they answer "no service".
class ProgramMixedPortServices : public config::port::MixedPortServices {
 public:
  explicit ProgramMixedPortServices(core::manager::CoreConfigValidator& validator) : validator_(validator) {}
  void bind(std::weak_ptr<core::manager::CoreManager> manager) { manager_ = std::move(manager); }
  runtime::Task<Health> await_service_idle() override;
  runtime::Task<Status> load_owner_credentials() override;
  runtime::Task<Result<std::optional<config::port::ServiceCoreStatus>>> service_status() override;
  runtime::Task<Result<std::uint16_t>> service_core_mixed_port() override;
  runtime::Task<Result<std::optional<std::string>>> validate_runtime_text(std::string text) override;

 private:
  core::manager::CoreConfigValidator& validator_;
  std::weak_ptr<core::manager::CoreManager> manager_;
  // The credentials the check loaded, for its status request; the check runs under the
  // configuration-update lock, one at a time.
  std::mutex mu_;
  std::optional<service_client::records::OwnerCredentials> credentials_;
};

// What the system proxy reads of the program: the embedded server's port for the PAC address; the
// settings and the mixed port come from the store.
class ProgramSysoptServices : public feat::sysopt::SysoptServices {
 public:
  explicit ProgramSysoptServices(utils::server::EmbeddedServer& server) : server_(server) {}
  Result<std::uint16_t> embedded_server_port() override { return server_.require_port(); }

 private:
  utils::server::EmbeddedServer& server_;
};

class ProgramPatchServices;

// The TUN check every run-state publication starts. Turning TUN off is a settings change, whose
// effects call the core manager that publishes; so the check reaches those effects, which are built
// after the manager, through a weak link the program's constructor sets once.
class ProgramTunCheck {
 public:
  void bind(std::weak_ptr<ProgramPatchServices> patch) { patch_ = std::move(patch); }
  // Starts `disable_tun_if_unsupported` as a detached task; nothing before the link is set.
  void start() const;

 private:
  std::weak_ptr<ProgramPatchServices> patch_;
};

// What the core manager calls in the rest of the program: the embedded server's PAC route flag and
// the privileged service's queries over the program's service client, the system-information
// record (the administrator flag, the run mode it shows), the core's check of a runtime text, the
// mixed-port check, the system proxy's apply, clear and guard, the remembered proxy selections it
// puts back after a start, and the TUN check of every run-state publication.
class ProgramCoreServices : public core::manager::CoreServices {
 public:
  // Without `sysopt` the system-proxy steps keep the manager's defaults.
  ProgramCoreServices(utils::server::EmbeddedServer& server, std::shared_ptr<const service_client::ServiceIpc> ipc,
                      core::manager::CoreConfigValidator& validator,
                      std::shared_ptr<config::port::MixedPortServices> mixed_port,
                      std::shared_ptr<feat::sysopt::Sysopt> sysopt = nullptr,
                      std::shared_ptr<feat::selection::SelectedNodes> selection = nullptr,
                      std::shared_ptr<const ProgramTunCheck> tun_check = nullptr);
  // The tray, built after the core manager, rebuilt after service operations.
  void bind_tray(std::weak_ptr<core::tray::Tray> tray) { tray_ = std::move(tray); }
  runtime::Task<Status> update_tray_menu() override;
  void set_core_available(bool available) override;
  void start_tun_check() override;
  [[nodiscard]] bool app_is_admin() override;
  void set_app_core_mode(std::string mode) override;
  runtime::Task<Status> proxy_apply() override;
  runtime::Task<Status> proxy_clear() override;
  runtime::Task<bool> proxy_stop_guard() override;
  runtime::Task<Status> proxy_refresh_guard() override;
  runtime::Task<Result<core::manager::ConfigUpdateOutcome>> validate_runtime_config(std::string text) override;
  runtime::Task<Result<bool>> ensure_mixed_port() override;
  runtime::Task<void> activate_selected_nodes_and_wait() override;
  void advance_selection_generation() override;

 private:
  utils::server::EmbeddedServer& server_;
  core::manager::CoreConfigValidator& validator_;
  std::shared_ptr<config::port::MixedPortServices> mixed_port_;
  std::shared_ptr<feat::sysopt::Sysopt> sysopt_;
  std::shared_ptr<feat::selection::SelectedNodes> selection_;
  std::shared_ptr<const ProgramTunCheck> tun_check_;
  std::weak_ptr<core::tray::Tray> tray_;
};

class ProgramRestartServices;

// What the page's commands call: the core manager, the embedded server's port, the core test the
// DNS file's check runs with, the system proxy's reads, the WebDAV client and the proxy-mode
// features; the quit, the restart, the proxy environment copy, the updater and the backups' restores;
// lightweight mode and the core upgrade keep the command layer's defaults until their subsystems
// exist.
class ProgramCommandServices : public cmd::CommandServices {
 public:
  // The profile commands' neighbours: the auto-update timer, the remembered selections and the
  // automatic backups; each keeps the command layer's default when not given.
  struct ProfileParts {
    std::shared_ptr<feat::timer::Timer> timer;
    std::shared_ptr<feat::selection::SelectedNodes> selection;
    std::shared_ptr<feat::backup::AutoBackupManager> auto_backup;
    // What settings, base-configuration and proxy-port changes call beside the core manager.
    std::shared_ptr<feat::listener::PortChangeServices> patch_services;
  };
  // The application commands' and the restores' parts; each keeps the command layer's default when
  // not given.
  struct AppParts {
    std::shared_ptr<ProgramRestartServices> restart;
    std::shared_ptr<feat::modes::ProxyModes> modes;
    std::shared_ptr<ProgramUpdater> updater;
    std::shared_ptr<feat::backup::RestoreServices> restore;
    std::shared_ptr<core::lightweight::Lightweight> lightweight;
    // The managed keys the pipeline discarded, whose notice the page takes.
    std::shared_ptr<enhance::DiscardedKeys> discarded_keys;
    // The download client's routes and roots (the default environment when not given).
    utils::network::NetworkEnvironment network;
  };
  ProgramCommandServices(std::shared_ptr<core::manager::CoreManager> core, utils::server::EmbeddedServer& server,
                         core::manager::CoreConfigValidator& validator, std::shared_ptr<feat::sysopt::Sysopt> sysopt,
                         std::shared_ptr<core::backup::WebDavClient> webdav, ProfileParts profile_parts = {},
                         AppParts app_parts = {}, std::shared_ptr<feat::core_upgrade::CoreUpgrade> core_upgrade = nullptr)
      : core_(std::move(core)),
        server_(server),
        validator_(validator),
        sysopt_(std::move(sysopt)),
        webdav_(std::move(webdav)),
        profile_parts_(std::move(profile_parts)),
        app_parts_(std::move(app_parts)),
        core_upgrade_(std::move(core_upgrade)) {}
  Result<std::uint16_t> embedded_server_port() override { return server_.require_port(); }
  core::manager::CoreManager& core_manager() override { return *core_; }
  core::backup::WebDavClient& webdav_client() override { return *webdav_; }
  core::manager::CoreTestSetup core_test_setup() override { return validator_.setup(); }
  runtime::Task<Result<cmd::SystemProxyReading>> read_system_proxy() override;
  runtime::Task<Result<cmd::AutoProxyReading>> read_auto_proxy() override;
  runtime::Task<void> refresh_timer() override;
  runtime::Task<std::optional<std::int64_t>> next_update_time(std::string uid) override;
  void spawn_selection_activation() override;
  void advance_selection_generation() override;
  runtime::Task<Status> record_selected_node(std::string group, std::string node) override;
  runtime::Task<Status> forget_selected_node(std::string group) override;
  void trigger_backup(feat::backup::AutoBackupTrigger trigger) override;
  feat::selection::SelectedNodes& selected_nodes() override;
  feat::listener::PortChangeServices& patch_services() override;
  std::shared_ptr<feat::modes::ProxyModes> proxy_modes() override { return app_parts_.modes; }
  std::shared_ptr<feat::window::ExitServices> exit_services() override;
  feat::modes::RestartServices& restart_services() override;
  runtime::Task<void> copy_clash_env() override;
  runtime::Task<Result<bool>> install_update(std::string version,
                                             std::shared_ptr<platform::shell::ProgressChannel> on_event) override;
  void cancel_update_download() override;
  feat::backup::RestoreServices& restore_services() override;
  runtime::Task<Result<feat::core_upgrade::CoreUpgradeOutcome>> upgrade_clash_core(bool force) override;
  void sync_tray_proxy_selection() override {
    if (app_parts_.modes) app_parts_.modes->tray_sync().sync_tray_proxy_selection();
  }
  runtime::Task<void> enter_lightweight_mode() override;
  std::optional<std::string> take_discarded_keys_notice() override;
  utils::network::NetworkEnvironment network_environment() override { return app_parts_.network; }

 private:
  std::shared_ptr<core::manager::CoreManager> core_;
  utils::server::EmbeddedServer& server_;
  core::manager::CoreConfigValidator& validator_;
  std::shared_ptr<feat::sysopt::Sysopt> sysopt_;
  std::shared_ptr<core::backup::WebDavClient> webdav_;
  ProfileParts profile_parts_;
  AppParts app_parts_;
  std::shared_ptr<feat::core_upgrade::CoreUpgrade> core_upgrade_;
};

// What a settings change and the proxy-port change call: the core's test of the candidate, the
// embedded server's PAC route switch, the system proxy's apply and guard, the automatic backups'
// settings refresh and the core manager's restart, start, configuration apply and system proxy after
// a start, the TUN check after a change of the TUN switch, the start-at-login task and the tray's
// menu, image and tooltip; hotkeys keep the effects' defaults until their subsystem is wired here.
class ProgramPatchServices : public feat::listener::PortChangeServices {
 public:
  ProgramPatchServices(core::manager::CoreConfigValidator& validator, utils::server::EmbeddedServer& server,
                       std::shared_ptr<feat::sysopt::Sysopt> sysopt,
                       std::shared_ptr<feat::backup::AutoBackupManager> auto_backup = nullptr,
                       std::shared_ptr<core::manager::CoreManager> core = nullptr,
                       std::shared_ptr<feat::modes::ProxyModes> modes = nullptr,
                       std::shared_ptr<const ProgramUpdater> updater = nullptr,
                       std::shared_ptr<core::tray::Tray> tray = nullptr,
                       std::shared_ptr<core::hotkey::Hotkey> hotkey = nullptr,
                       std::shared_ptr<core::lightweight::Lightweight> lightweight = nullptr)
      : validator_(validator),
        server_(server),
        sysopt_(std::move(sysopt)),
        auto_backup_(std::move(auto_backup)),
        core_(std::move(core)),
        modes_(std::move(modes)),
        updater_(std::move(updater)),
        tray_(std::move(tray)),
        hotkey_(std::move(hotkey)),
        lightweight_(std::move(lightweight)) {}
  runtime::Task<Result<std::optional<std::string>>> validate_runtime_text(std::string text) override;
  void set_pac_endpoint_active(bool active) override;
  runtime::Task<Status> proxy_control_apply() override;
  runtime::Task<Status> refresh_proxy_guard() override;
  runtime::Task<void> apply_auto_backup_settings() override;
  runtime::Task<Status> restart_core_inner() override;
  runtime::Task<Status> start_core() override;
  runtime::Task<Result<core::manager::ConfigUpdateOutcome>> apply_config_by_service() override;
  runtime::Task<Status> apply_proxy_after_start() override;
  // The administrator flag of the system-information record (none yet: not an administrator).
  [[nodiscard]] bool app_is_admin() override;
  runtime::Task<Status> sync_auto_launch_task(bool enabled, bool admin) override;
  runtime::Task<Result<feat::executor::ServiceReply>> update_service_writer(std::uint64_t max_log_size,
                                                                          std::uint64_t max_log_files) override;
  runtime::Task<void> disable_tun_if_unsupported() override;
  void cancel_silent_updater() override;
  runtime::Task<Status> update_tray_menu() override;
  runtime::Task<Status> update_tray_icon(const config::IZelto& settings) override;
  runtime::Task<Status> update_tray_tooltip() override;
  runtime::Task<Status> set_tray_click_shows_menu(bool show_menu) override;
  runtime::Task<Status> update_hotkeys(std::vector<std::string> list) override;
  void set_auto_lightweight(bool enabled) override;

 private:
  core::manager::CoreConfigValidator& validator_;
  utils::server::EmbeddedServer& server_;
  std::shared_ptr<feat::sysopt::Sysopt> sysopt_;
  std::shared_ptr<feat::backup::AutoBackupManager> auto_backup_;
  std::shared_ptr<core::manager::CoreManager> core_;
  std::shared_ptr<feat::modes::ProxyModes> modes_;
  std::shared_ptr<const ProgramUpdater> updater_;
  std::shared_ptr<core::tray::Tray> tray_;
  std::shared_ptr<core::hotkey::Hotkey> hotkey_;
  std::shared_ptr<core::lightweight::Lightweight> lightweight_;
};

// What the restart calls: the core manager's stop and the embedded server's shutdown; the save and
// the shell's restart are the restart's own defaults.
class ProgramRestartServices : public feat::modes::RestartServices {
 public:
  ProgramRestartServices(utils::server::EmbeddedServer& server, std::shared_ptr<core::manager::CoreManager> core)
      : server_(server), core_(std::move(core)) {}
  runtime::Task<feat::modes::CoreExitStop> stop_core_for_exit() override;
  void shutdown_embedded_server() override;

 private:
  utils::server::EmbeddedServer& server_;
  std::shared_ptr<core::manager::CoreManager> core_;
};

// The download client's routes: through the core on the mixed port every proxy user takes, and
// through the operating system's fixed proxy as the system proxy's calls read it.
[[nodiscard]] utils::network::NetworkEnvironment program_network(const feat::sysopt::Sysopt& sysopt);

// The system proxy over this machine's proxy calls.
[[nodiscard]] std::shared_ptr<feat::sysopt::Sysopt> make_sysopt(std::shared_ptr<core::manager::PendingFailures> failures,
                                                                utils::server::EmbeddedServer& server);

// The proxy-mode features over the given services, the delay test trusting the compiled-in roots.
[[nodiscard]] std::shared_ptr<feat::modes::ProxyModes> make_proxy_modes(std::shared_ptr<feat::modes::ModeServices> services);

class Program {
 public:
  Program();
  // With the core's configuration check run as `core_test` says (a test's core double) in place of
  // the core beside the program.
  explicit Program(core::manager::CoreTestSetup core_test);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  [[nodiscard]] config::ConfigRoot& config() { return config_; }
  // The core's configuration check, with the core the latest settings name.
  [[nodiscard]] core::manager::CoreConfigValidator& validator() { return validator_; }
  // The first copy's lock and embedded server, filled by the instance check.
  [[nodiscard]] utils::instance::InstanceState& instance() { return instance_; }
  // What the start-up, the setup hook and the run-event handler call.
  [[nodiscard]] std::shared_ptr<const StartupParts> parts() const { return parts_; }
  // What the embedded server is spawned with (through the instance check).
  [[nodiscard]] const std::shared_ptr<ProgramRoutes>& routes() const { return routes_; }
  // The command handler and the core controller plugin it routes to.
  [[nodiscard]] const std::shared_ptr<ProgramCommands>& commands() const { return commands_; }
  // The one core manager.
  [[nodiscard]] const std::shared_ptr<core::manager::CoreManager>& core_manager() const { return core_manager_; }
  // The privileged service's client settings, which the start-up completes.
  [[nodiscard]] const std::shared_ptr<service_client::ServiceIpc>& service_ipc() const { return service_ipc_; }
  // What `feat::patch_zelto` and `feat::listener::apply_proxy_ports` are handed beside the core manager.
  [[nodiscard]] const std::shared_ptr<ProgramPatchServices>& patch_services() const { return patch_services_; }
  // The one WebDAV client and the automatic backups, which the backup commands call.
  [[nodiscard]] const std::shared_ptr<core::backup::WebDavClient>& webdav() const { return webdav_; }
  [[nodiscard]] const std::shared_ptr<feat::backup::AutoBackupManager>& auto_backup() const { return auto_backup_; }
  // The remembered proxy selections: recording them, and putting them back into the core.
  [[nodiscard]] const std::shared_ptr<feat::selection::SelectedNodes>& selection() const { return selection_; }
  // The profile auto-update timer, started by the start-up's second stage.
  [[nodiscard]] const std::shared_ptr<feat::timer::Timer>& timer() const { return timer_; }
  [[nodiscard]] const std::shared_ptr<feat::timer::TimerServices>& timer_services() const { return timer_services_; }
  // The tray icon, and what the start-up sequence reaches.
  [[nodiscard]] const std::shared_ptr<core::tray::Tray>& tray() const { return tray_; }
  // Lightweight mode: `lightweight()->enter_lightweight_mode()` is the body of the page's
  // "entry_lightweight_mode"; the hotkeys.
  [[nodiscard]] const std::shared_ptr<core::lightweight::Lightweight>& lightweight() const { return lightweight_; }
  [[nodiscard]] const std::shared_ptr<core::hotkey::Hotkey>& hotkey() const { return hotkey_; }
  [[nodiscard]] const std::shared_ptr<ProgramStartupServices>& startup() const { return startup_; }
  // The system proxy: its expected records, its guard and its writers' locks.
  [[nodiscard]] const std::shared_ptr<feat::sysopt::Sysopt>& sysopt() const { return sysopt_; }
  // The proxy-mode features' state: the TUN check, the tray's rebuild, the delay test.
  [[nodiscard]] const std::shared_ptr<feat::modes::ProxyModes>& modes() const { return modes_; }
  // What `feat::modes::restart_app` is handed.
  [[nodiscard]] const std::shared_ptr<ProgramRestartServices>& restart_services() const { return restart_services_; }
  // The application updater: its state, the "updater" plugin and the silent updater's start.
  [[nodiscard]] const std::shared_ptr<ProgramUpdater>& updater() const { return updater_; }
  // The download client's routes and roots, which every download of the program takes.
  [[nodiscard]] const utils::network::NetworkEnvironment& network() const { return network_; }
  // What a subscription update reaches: the download's routes and the core manager's forced
  // configuration update.
  [[nodiscard]] feat::ProfileUpdateDeps profile_updates() const;
  // The core upgrade over the core manager: `upgrade_clash_core(force)` is the page command's body.
  [[nodiscard]] const std::shared_ptr<feat::core_upgrade::CoreUpgrade>& core_upgrade() const { return core_upgrade_; }

 private:
  // 0. The application handle's root: every part below may reach the shell through `Handle`.
  notify::HandleRoot handle_;
  // 0'. The managed keys the enhancement pipeline last discarded and their pending notice.
  std::shared_ptr<enhance::DiscardedKeys> discarded_keys_ = std::make_shared<enhance::DiscardedKeys>();
  // 1. The configuration store, over the services it calls.
  std::shared_ptr<ProgramStoreServices> store_services_ = std::make_shared<ProgramStoreServices>(discarded_keys_);
  config::ConfigRoot config_{store_services_};
  // 2. The core's configuration check, which reads the store's settings.
  core::manager::CoreConfigValidator validator_;
  // 3. The embedded server's routes, which read the store.
  std::shared_ptr<ProgramRoutes> routes_ = std::make_shared<ProgramRoutes>(deep_links_, lightweight_);
  // 4. The instance check's lock and the embedded server, which serves the routes.
  utils::instance::InstanceState instance_;
  // 5. The privileged service's client settings: its socket and service manager folders and the
  // connection settings that the start-up stores.
  std::shared_ptr<service_client::ServiceIpc> service_ipc_ = std::make_shared<service_client::ServiceIpc>();
  // 5b. The pending failures the page reads, and the system proxy that records into them: it writes
  // the operating system's proxy calls (here the desktop's proxy settings, `make_proxy_api`, with the
  // user's own kept in the home while the program's is on) with the embedded server's port in the
  // PAC address.
  std::shared_ptr<core::manager::PendingFailures> pending_failures_ = std::make_shared<core::manager::PendingFailures>();
  std::shared_ptr<feat::sysopt::Sysopt> sysopt_ = make_sysopt(pending_failures_, instance_.server);
  // 5b'. The download client's routes, through the core and through the system proxy.
  utils::network::NetworkEnvironment network_ = program_network(*sysopt_);
  // 5c. The remembered proxy selections, over the store.
  std::shared_ptr<feat::selection::SelectedNodes> selection_ = feat::selection::SelectedNodes::create();
  // 5c'. The proxy-mode features over the application's controller client and tray, with the
  // compiled-in roots for the delay test, and the run-state publisher's TUN check.
  std::shared_ptr<ProgramModeServices> mode_services_ = std::make_shared<ProgramModeServices>();
  std::shared_ptr<feat::modes::ProxyModes> modes_ = make_proxy_modes(mode_services_);
  std::shared_ptr<ProgramTunCheck> tun_check_ = std::make_shared<ProgramTunCheck>();
  // 5d. What the mixed-port check asks: the core's test of the candidate.
  std::shared_ptr<ProgramMixedPortServices> mixed_port_ = std::make_shared<ProgramMixedPortServices>(validator_);
  // 6. The core manager, which opens the server's PAC route while a core runs, reads the store,
  // checks runtime texts with the validator, moves the mixed port, asks the privileged service
  // through the client, applies and clears the system proxy and puts the selections back after a
  // start, and starts the TUN check at every publication of its run state.
  std::shared_ptr<ProgramCoreServices> core_services_ = std::make_shared<ProgramCoreServices>(
      instance_.server, service_ipc_, validator_, mixed_port_, sysopt_, selection_, tun_check_);
  std::shared_ptr<core::manager::CoreManager> core_manager_ =
      std::make_shared<core::manager::CoreManager>(core_services_, pending_failures_);
  // 6'. The profile auto-update timer, whose updates download over the program's routes and hand
  // the current profile's new configuration to the core manager.
  std::shared_ptr<feat::timer::TimerServices> timer_services_ =
      std::make_shared<feat::timer::TimerServices>(profile_updates());
  std::shared_ptr<feat::timer::Timer> timer_ = std::make_shared<feat::timer::Timer>(timer_services_);
  // 6''. Lightweight mode, the tray icon (made by the start-up) and the hotkeys, which act through
  // the core manager, the proxy-mode features, the remembered selections and one another; the links
  // to the parts built after them are set by the constructor.
  std::shared_ptr<ProgramLightweightServices> lightweight_services_ = std::make_shared<ProgramLightweightServices>(timer_);
  std::shared_ptr<core::lightweight::Lightweight> lightweight_ =
      std::make_shared<core::lightweight::Lightweight>(lightweight_services_);
  std::shared_ptr<ProgramActionParts> action_parts_ = std::make_shared<ProgramActionParts>(
      ProgramActionParts{core_manager_, modes_, selection_, lightweight_, {}, {}, {}, {}});
  std::shared_ptr<core::tray::Tray> tray_ =
      std::make_shared<core::tray::Tray>(std::make_shared<ProgramTrayServices>(action_parts_));
  std::shared_ptr<core::hotkey::Hotkey> hotkey_ =
      std::make_shared<core::hotkey::Hotkey>(std::make_shared<ProgramHotkeyServices>(action_parts_));
  // 6a'. The import of deep links, which refreshes the timer and updates the core's configuration.
  std::shared_ptr<feat::deep_link::DeepLinkServices> deep_links_ =
      std::make_shared<ProgramDeepLinkServices>(core_manager_, timer_, timer_services_, network_);
  // 6a. Backups: the WebDAV client and the automatic backups, which read the store's settings.
  std::shared_ptr<core::backup::WebDavClient> webdav_ = std::make_shared<core::backup::WebDavClient>();
  std::shared_ptr<feat::backup::AutoBackupManager> auto_backup_ = feat::backup::AutoBackupManager::create();
  // 6a'. The application updater: its state and the facility its plugin's set-up makes.
  std::shared_ptr<ProgramUpdater> updater_ = std::make_shared<ProgramUpdater>();
  // 6a''. The core upgrade: the settings' core, the program's folder, the mode, the restart and the
  // service installer through the core manager; its lock serialises the runs for the program's life.
  std::shared_ptr<feat::core_upgrade::CoreUpgrade> core_upgrade_ = std::make_shared<feat::core_upgrade::CoreUpgrade>(
      std::make_shared<feat::core_upgrade::ManagerUpgradeServices>(core_manager_),
      feat::core_upgrade::CoreReleaseSettings{.network = network_});
  // 6b. What settings changes call in the core's test, the embedded server, the system proxy, the
  // automatic backups, the core manager, the TUN check, the updater and the tray.
  std::shared_ptr<ProgramPatchServices> patch_services_ = std::make_shared<ProgramPatchServices>(
      validator_, instance_.server, sysopt_, auto_backup_, core_manager_, modes_, updater_, tray_, hotkey_, lightweight_);
  // 6c. What the restart stops and shuts down.
  std::shared_ptr<ProgramRestartServices> restart_services_ =
      std::make_shared<ProgramRestartServices>(instance_.server, core_manager_);
  // 7. The start-up sequence's reach into the parts above (the service client's settings, the core
  // manager, the timer and `resolve_done`, the automatic backups, the tray, the server's check), and
  // the start-up's parts, which run it, import deep links and stop the core and the embedded server on
  // quit.
  std::shared_ptr<ProgramStartupServices> startup_ = std::make_shared<ProgramStartupServices>(
      instance_.server, service_ipc_, core_manager_, timer_, timer_services_, auto_backup_, tray_, updater_,
      restart_services_);
  std::shared_ptr<ProgramParts> parts_ =
      std::make_shared<ProgramParts>(instance_.server, startup_, core_manager_, deep_links_);
  // 8. The command handler: the page's commands over the parts above, and the core controller's
  // client once the shell has set its plugin up. The backups' restores wait in the core manager's
  // service-operation slot and apply the restored settings through the settings effects.
  std::shared_ptr<ProgramCommands> commands_ = std::make_shared<ProgramCommands>(
      std::make_shared<ProgramCommandServices>(
          core_manager_, instance_.server, validator_, sysopt_, webdav_,
          ProgramCommandServices::ProfileParts{timer_, selection_, auto_backup_, patch_services_},
          ProgramCommandServices::AppParts{
              restart_services_, modes_, updater_,
              std::make_shared<feat::backup::CoreRestoreServices>(*core_manager_, *patch_services_), lightweight_,
              discarded_keys_, network_},
          core_upgrade_));
};

}  // namespace tolvane::main
