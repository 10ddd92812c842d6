// `Mihomo`: the one shared client of the core's controller.
//
// It holds the current settings snapshot behind an atomically swapped pointer: every operation takes the
// snapshot once and keeps it to its end, and the update operations publish a changed copy by
// compare-and-swap, so readers never wait and concurrent updates of different fields never lose each
// other. The REST operations build one request each, judge the reply by its status (200 to 299 is
// success) and decode the body into a controller record; failures are the client's error kinds
// (`mihomo-error.h`).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-controller/client/controller-request.h"
#include "core-controller/client/mihomo-settings.h"
#include "core-controller/client/stream-registry.h"
#include "core-controller/records/records.h"
#include "libs/base/error.h"
#include "libs/runtime/task.h"
#include "platform/shell/app.h"

namespace tolvane::core_controller {

class Mihomo : public std::enable_shared_from_this<Mihomo> {
 public:
  // `Mihomo::new`: the snapshot in a new swappable pointer and an empty stream registry.
  [[nodiscard]] static std::shared_ptr<Mihomo> create(MihomoSettings settings);
  ~Mihomo();
  Mihomo(const Mihomo&) = delete;
  Mihomo& operator=(const Mihomo&) = delete;

  [[nodiscard]] std::shared_ptr<const MihomoSettings> settings() const { return settings_.load(); }

  void update_secret(std::optional<std::string> secret);
  // The host first, then the port: a reader between the two sees the new host with the old port.
  void update_controller(std::optional<std::string> host, std::optional<std::uint16_t> port);
  // A new client for the new pipe; requests and streams already running keep the old one.
  [[nodiscard]] Status update_socket_path(std::string path);

  // REST operations.
  [[nodiscard]] runtime::Task<Result<Proxies>> get_proxies() const;
  [[nodiscard]] runtime::Task<Result<MihomoVersion>> get_version() const;
  [[nodiscard]] runtime::Task<Status> reload_config(bool force, std::string path) const;
  [[nodiscard]] runtime::Task<Result<BaseConfig>> get_base_config() const;
  [[nodiscard]] runtime::Task<Result<Proxy>> get_group_by_name(std::string group) const;
  [[nodiscard]] runtime::Task<Result<RuleProviders>> get_rule_providers() const;
  [[nodiscard]] runtime::Task<Result<ProxyDelay>> delay_proxy_by_name(std::string proxy, std::string test_url,
                                                                      std::uint32_t timeout_ms) const;
  [[nodiscard]] runtime::Task<Result<ProxyProviders>> get_proxy_providers() const;
  [[nodiscard]] runtime::Task<Status> close_all_connections() const;
  [[nodiscard]] runtime::Task<Status> select_node_for_group(std::string group, std::string node) const;
  [[nodiscard]] runtime::Task<Result<ProxyDelay>> healthcheck_node_in_provider(std::string provider,
                                                                               std::string proxy,
                                                                               std::string test_url,
                                                                               std::uint32_t timeout_ms) const;
  // Sends a JSON patch of the running configuration (PATCH "/configs").
  [[nodiscard]] runtime::Task<Status> patch_base_config(std::string patch) const;

  // The operations only the plugin's commands use. Names go escaped into paths and unescaped into the
  // failure texts; a connection id goes into its path as it is (the router refuses ids that would
  // change the path or break the request line).
  [[nodiscard]] runtime::Task<Result<Rules>> get_rules() const;
  [[nodiscard]] runtime::Task<Status> update_rule_provider(std::string provider) const;  // 30 s
  [[nodiscard]] runtime::Task<Result<Proxy>> get_proxy_by_name(std::string proxy) const;
  [[nodiscard]] runtime::Task<Status> unfixed_proxy(std::string group) const;
  [[nodiscard]] runtime::Task<Result<ProxyProvider>> get_proxy_provider_by_name(std::string provider) const;
  [[nodiscard]] runtime::Task<Status> update_proxy_provider(std::string provider) const;       // 30 s
  [[nodiscard]] runtime::Task<Status> healthcheck_proxy_provider(std::string provider) const;  // 60 s
  [[nodiscard]] runtime::Task<Result<Groups>> get_groups() const;
  // The group's delay test alone (query url, then timeout; limit timeout + 5 s).
  [[nodiscard]] runtime::Task<Result<GroupDelays>> delay_group(std::string group, std::string test_url,
                                                               std::uint32_t timeout_ms) const;
  [[nodiscard]] runtime::Task<Result<Connections>> get_connections() const;
  [[nodiscard]] runtime::Task<Status> close_connection(std::string id) const;
  [[nodiscard]] runtime::Task<Status> flush_fakeip() const;
  [[nodiscard]] runtime::Task<Status> flush_dns() const;
  // Maintenance: POST, no body, null on success.
  [[nodiscard]] runtime::Task<Status> update_geo() const;   // 60 s
  [[nodiscard]] runtime::Task<Status> restart() const;      // the settings' own limit
  [[nodiscard]] runtime::Task<Status> upgrade_core(CoreUpdateChannel channel, bool force) const;  // 90 s
  [[nodiscard]] runtime::Task<Status> upgrade_ui() const;   // 90 s
  [[nodiscard]] runtime::Task<Status> upgrade_geo() const;  // 90 s

  // Streams (ws-stream.cc). The reply is the stream id.
  [[nodiscard]] runtime::Task<Result<std::string>> connect_ws(
      std::string path, std::vector<std::pair<std::string, std::string>> query,
      std::shared_ptr<platform::shell::ProgressChannel> channel, ForwardKind kind);
  [[nodiscard]] runtime::Task<Result<std::string>> ws_traffic(std::shared_ptr<platform::shell::ProgressChannel> ch);
  [[nodiscard]] runtime::Task<Result<std::string>> ws_memory(std::shared_ptr<platform::shell::ProgressChannel> ch);
  [[nodiscard]] runtime::Task<Result<std::string>> ws_connections(std::shared_ptr<platform::shell::ProgressChannel> ch);
  [[nodiscard]] runtime::Task<Result<std::string>> ws_connections_count(
      std::shared_ptr<platform::shell::ProgressChannel> ch);
  [[nodiscard]] runtime::Task<Result<std::string>> ws_logs(LogLevel level,
                                                           std::shared_ptr<platform::shell::ProgressChannel> ch);
  // Sends the close frame (1000, "Disconnected by client"); after `force_timeout_ms`, a stream still
  // registered is stopped.
  [[nodiscard]] runtime::Task<Status> disconnect_ws(std::string id, std::optional<std::uint64_t> force_timeout_ms);

  [[nodiscard]] const std::shared_ptr<ConnectionManager>& connection_manager() const { return connections_; }

  // Keeps the id-log task's handle so that a client dropped in a test stops its task.
  void keep_upkeep_task(runtime::JoinHandle<void> task) { upkeep_ = std::move(task); }

 private:
  struct Shape {
    std::string_view method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::optional<std::string> body;
    std::optional<std::chrono::nanoseconds> timeout;
    std::uint64_t reply_limit = kSmallReplyBytes;
  };

  explicit Mihomo(MihomoSettings settings);
  template <class F>
  void update(F&& change);
  [[nodiscard]] runtime::Task<Result<ControllerReply>> send(Shape shape) const;
  [[nodiscard]] runtime::Task<Status> send_without_result(Shape shape, std::string phrase) const;
  [[nodiscard]] runtime::Task<Result<ProxyDelay>> probe(Shape shape, std::string phrase, std::string log_prefix) const;

  std::atomic<std::shared_ptr<const MihomoSettings>> settings_;
  std::shared_ptr<ConnectionManager> connections_;
  runtime::JoinHandle<void> upkeep_;
};

// Builds the client from the configuration, starts the id-log task and registers the client as the
// application's state (a client already registered stays; the new one is dropped).
[[nodiscard]] Status mihomo_plugin_setup(const MihomoConfig& config, const platform::shell::AppHandle& app);
// The plugin as the builder takes it ("mihomo").
[[nodiscard]] platform::shell::Plugin mihomo_plugin(MihomoConfig config);

}  // namespace tolvane::core_controller
