// The running stand-in core: the loaded configuration plus what changes while it runs.
//
// Selections, fixed members, delay history, connections and traffic counters live here, and every
// controller answer is built from this one object in the core's own key style. Nothing here does I/O
// or waits: delay tests are answered from a deterministic model (a name hash; members whose names say
// "timeout" or "dead" never answer), so the same configuration always gives the same results.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peers/core/core-config.h"
#include "peers/core/view-knobs.h"

namespace tolvane::peers::core {

struct Connection {
  std::string id;
  std::string host;
  std::string destination_ip;
  std::string destination_port;
  std::string source_port;
  std::string network = "tcp";
  std::string type = "HTTP";
  std::vector<std::string> chains;
  std::string rule = "Match";
  std::string rule_payload;
  std::string start;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  bool synthetic = true;
  std::function<void()> close;  // ends the real connection behind the entry, if there is one
};

struct LogEntry {
  std::string level;  // "debug", "info", "warning", "error"
  std::string payload;
};

// The versions the two installed names report, so a client that switches builds can see which runs.
inline constexpr std::string_view kReleaseVersion = "v1.19.0-standin";
inline constexpr std::string_view kAlphaVersion = "v1.20.0-alpha-standin";

// The version of the program named `program` (its path as started): the alpha name reports its own.
[[nodiscard]] std::string_view standin_version(std::string_view program);

class CoreState {
 public:
  explicit CoreState(CoreConfig config);

  [[nodiscard]] const CoreConfig& config() const { return config_; }
  // Replaces the configuration (reload, restart): selections, history and connections start over.
  void replace_config(CoreConfig config);

  // The port the mixed proxy really listens on (the file may ask for 0).
  void set_mixed_port(std::uint16_t port) { mixed_port_ = port; }
  [[nodiscard]] std::uint16_t mixed_port() const { return mixed_port_; }

  // The version text "/version" answers (the alpha build reports its own).
  void set_version(std::string version) { version_ = std::move(version); }

  // --- answers in the core's own JSON ---
  [[nodiscard]] Json version() const;
  [[nodiscard]] Json configs() const;
  [[nodiscard]] Json proxies() const;
  [[nodiscard]] std::optional<Json> proxy(const std::string& name) const;
  [[nodiscard]] Json groups() const;
  [[nodiscard]] bool is_group(const std::string& name) const;
  [[nodiscard]] Json proxy_providers() const;
  [[nodiscard]] std::optional<Json> proxy_provider(const std::string& name) const;
  [[nodiscard]] Json rule_providers() const;
  [[nodiscard]] bool has_rule_provider(const std::string& name) const;
  [[nodiscard]] Json rules() const;
  [[nodiscard]] Json connections() const;
  [[nodiscard]] Json traffic() const;
  [[nodiscard]] Json memory() const;

  // --- changes ---
  // Selects `member` in a group; answers the refusal text when it cannot.
  [[nodiscard]] std::optional<std::string> select(const std::string& group, const std::string& member);
  [[nodiscard]] std::optional<std::string> unfix(const std::string& group);
  // Applies the keys of a PATCH body that the stand-in knows; answers the refusal text for a bad value.
  [[nodiscard]] std::optional<std::string> patch(const Json& body);

  // One delay test of a proxy or group (a group tests its current member); none when it timed out.
  std::optional<std::uint32_t> test_delay(const std::string& name, const std::string& url, std::uint32_t timeout_ms);
  // The delays of a group's members that answered.
  Json test_group(const std::string& group, const std::string& url, std::uint32_t timeout_ms);

  std::string add_connection(Connection c);
  void add_traffic(const std::string& id, std::uint64_t up, std::uint64_t down);
  void remove_connection(const std::string& id);  // forgets a connection that ended by itself
  void close_connection(const std::string& id);
  void close_all_connections();

  // Advances the synthetic counters by one second of traffic.
  void tick();

  void log(std::string level, std::string payload);
  [[nodiscard]] const std::deque<LogEntry>& recent_logs() const { return logs_; }
  [[nodiscard]] std::uint64_t log_serial() const { return log_serial_; }

  // The page knobs: the synthetic connections start over with their count, and the mode they name.
  void set_view_knobs(ViewKnobs knobs);
  [[nodiscard]] const ViewKnobs& view_knobs() const { return view_; }
  // The connections closed one by one, in order, and how often all were closed (a reload too).
  [[nodiscard]] Json close_record() const;

  // Set by the run mode: called after a PATCH changed the mixed port.
  std::function<void(std::uint16_t)> on_mixed_port_change;

 private:
  struct History {
    std::string time;
    std::uint32_t delay = 0;
  };
  struct Health {
    std::vector<History> history;
    std::map<std::string, std::vector<History>> extra;  // by test URL
  };

  void reset_runtime();
  [[nodiscard]] const GroupDef* group(const std::string& name) const;
  [[nodiscard]] const ProxyDef* plain_proxy(const std::string& name) const;
  [[nodiscard]] std::string now_of(const GroupDef& g) const;
  [[nodiscard]] Json proxy_json(const std::string& name) const;
  [[nodiscard]] Json provider_json(const ProxyProviderDef& p) const;
  void record(const std::string& name, const std::string& url, std::uint32_t delay);
  [[nodiscard]] std::vector<std::string> chain_for_default() const;
  [[nodiscard]] GroupDef global_group() const;

  std::string version_ = std::string(kReleaseVersion);
  CoreConfig config_;
  GroupDef global_;  // "GLOBAL", rebuilt with every configuration
  std::uint16_t mixed_port_ = 0;
  std::map<std::string, std::string> selected_;
  std::map<std::string, std::string> fixed_;
  std::map<std::string, Health> health_;
  std::vector<Connection> connections_;
  std::uint64_t next_connection_ = 1;
  std::uint64_t upload_total_ = 0;
  std::uint64_t download_total_ = 0;
  std::uint64_t up_rate_ = 0;
  std::uint64_t down_rate_ = 0;
  std::uint64_t ticks_ = 0;
  std::deque<LogEntry> logs_;
  std::uint64_t log_serial_ = 0;
  std::chrono::system_clock::time_point started_;
  ViewKnobs view_;
  std::vector<std::string> closed_ids_;
  std::uint64_t close_alls_ = 0;
  std::uint64_t synthetic_serial_ = 0;
  void add_synthetic(std::uint64_t n);
  void churn();
};

// The deterministic delay of a proxy name against a URL, before the time limit is applied; none when
// the proxy never answers.
[[nodiscard]] std::optional<std::uint32_t> model_delay(const std::string& name, const std::string& kind,
                                                       const std::string& url);

// RFC 3339 time text in UTC with milliseconds.
[[nodiscard]] std::string rfc3339(std::chrono::system_clock::time_point t);

}  // namespace tolvane::peers::core
