// The running configuration of the proxy core, as the core reports it in its reply to GET "/configs".
//
// Read with the core's own keys only (kebab-case such as "socks-port", or single words such as "port"),
// written for the front end with camelCase keys ("socksPort"). A key the reader does not know is kept
// in `other_keys` and written back under its own spelling after the named fields, so a camelCase key
// sent by the core is not taken for the field: it travels as an unknown key. The client never changes
// the core through this record; changes go to the core as a JSON patch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-controller/records/controller-enums.h"
#include "core-controller/records/json-value.h"
#include "core-controller/records/tuic-server.h"
#include "core-controller/records/tun-config.h"
#include "libs/base/error.h"

namespace tolvane::core_controller {

// Where the core fetches its geo data from. Unknown keys inside "geox-url" are read over and dropped.
struct GeoXUrl {
  std::string geo_ip;
  std::string mmdb;
  std::string asn;
  std::string geo_site;
  friend bool operator==(const GeoXUrl&, const GeoXUrl&) = default;
};

// "geox-url" as a member value: an object only (else the invalid-type error naming "struct GeoXUrl").
void read_field(json::Cursor& cursor, GeoXUrl& value);
void write_field(std::string& out, const GeoXUrl& value);

struct BaseConfig {
  std::uint16_t port = 0;
  std::uint16_t socks_port = 0;
  std::uint16_t redir_port = 0;
  std::uint16_t tproxy_port = 0;
  std::uint16_t mixed_port = 0;
  TunConfig tun;
  TuicServer tuic_server;
  std::string ss_config;
  std::string vmess_config;
  std::optional<std::vector<std::string>> authentication;
  std::optional<std::vector<std::string>> skip_auth_prefixes;
  std::optional<std::vector<std::string>> lan_allowed_ips;
  std::optional<std::vector<std::string>> lan_disallowed_ips;
  bool allow_lan = false;
  std::string bind_address;
  bool inbound_tfo = false;
  bool inbound_mptcp = false;
  ClashMode mode = ClashMode::Rule;
  bool unified_delay = false;
  LogLevel log_level = LogLevel::Info;
  bool ipv6 = false;
  std::string interface_name;
  std::int64_t routing_mark = 0;
  GeoXUrl geox_url;
  bool geo_auto_update = false;
  std::int64_t geo_update_interval = 0;
  bool geodata_mode = false;
  std::string geodata_loader;
  std::string geosite_matcher;
  bool tcp_concurrent = false;
  FindProcessMode find_process_mode = FindProcessMode::Off;
  bool sniffing = false;
  std::string global_ua;
  bool etag_support = false;
  std::int64_t keep_alive_interval = 0;
  std::int64_t keep_alive_idle = 0;
  bool disable_keep_alive = false;
  // Keys the record does not list, with their values, written back after `disableKeepAlive`.
  OtherFields other_keys;

  // Reads the whole body of the reply: exactly one JSON object, blanks around it allowed. Errors carry
  // the reader's message and " at line L column C".
  [[nodiscard]] static Result<BaseConfig> deserialize(std::string_view body);
  // The compact written form handed to the front end: every named field always, in declaration order
  // (absent lists as null), then `other_keys`.
  void write(std::string& out) const;
  [[nodiscard]] std::string to_json() const {
    std::string out;
    write(out);
    return out;
  }

  friend bool operator==(const BaseConfig&, const BaseConfig&) = default;
};

}  // namespace tolvane::core_controller
