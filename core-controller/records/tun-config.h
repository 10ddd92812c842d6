// The TUN settings of the running core: the "tun" member of the core's reply to GET "/configs".
//
// Nothing in the client decides on these settings; they are checked for shape, filled with defaults and
// handed on to the front end. The core's kebab-case keys are the only ones read ("dns-hijack"), the
// front end gets camelCase ones ("dnsHijack"), and every key the record does not know travels along in
// `other_keys` under the core's own spelling, so the front end sees all of the core's object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core-controller/records/controller-enums.h"
#include "core-controller/records/json-value.h"

namespace tolvane::json {
class Cursor;
}  // namespace tolvane::json

namespace tolvane::core_controller {

struct TunConfig {
  bool enable = false;
  std::string device;
  TunStack stack;  // Mixed unless the core says otherwise
  std::vector<std::string> dns_hijack;
  bool auto_route = false;
  bool auto_detect_interface = false;
  std::optional<std::uint32_t> mtu;
  std::optional<bool> gso;
  std::optional<std::uint32_t> gso_max_size;
  std::optional<std::vector<std::string>> inet4_address;
  std::optional<std::vector<std::string>> inet6_address;
  std::optional<std::int64_t> iproute2_table_index;
  std::optional<std::int64_t> iproute2_rule_index;
  std::optional<bool> auto_redirect;
  std::optional<std::uint32_t> auto_redirect_input_mark;
  std::optional<std::uint32_t> auto_redirect_output_mark;
  std::optional<std::int64_t> auto_redirect_iproute2_fallback_rule_index;
  std::optional<std::vector<std::string>> loopback_address;
  std::optional<bool> strict_route;
  std::optional<std::vector<std::string>> route_address;
  std::optional<std::vector<std::string>> route_address_set;
  std::optional<std::vector<std::string>> route_exclude_address;
  std::optional<std::vector<std::string>> route_exclude_address_set;
  std::optional<std::vector<std::string>> include_interface;
  std::optional<std::vector<std::string>> exclude_interface;
  std::optional<std::vector<std::uint32_t>> include_uid;
  std::optional<std::vector<std::string>> include_uid_range;  // "-range" keys are texts, not numbers
  std::optional<std::vector<std::uint32_t>> exclude_uid;
  std::optional<std::vector<std::string>> exclude_uid_range;
  std::optional<std::vector<std::uint16_t>> exclude_src_port;
  std::optional<std::vector<std::string>> exclude_src_port_range;
  std::optional<std::vector<std::uint16_t>> exclude_dst_port;
  std::optional<std::vector<std::string>> exclude_dst_port_range;
  std::optional<std::vector<std::int64_t>> include_android_user;
  std::optional<std::vector<std::string>> include_package;
  std::optional<std::vector<std::string>> exclude_package;
  std::optional<std::vector<std::string>> include_mac_address;
  std::optional<std::vector<std::string>> exclude_mac_address;
  std::optional<bool> endpoint_independent_nat;
  std::optional<std::int64_t> udp_timeout;
  std::optional<bool> disable_icmp_forwarding;
  std::int64_t file_descriptor = 0;
  std::optional<std::vector<std::string>> inet4_route_address;
  std::optional<std::vector<std::string>> inet6_route_address;
  std::optional<std::vector<std::string>> inet4_route_exclude_address;
  std::optional<std::vector<std::string>> inet6_route_exclude_address;
  std::optional<bool> recvmsgx;
  std::optional<bool> sendmsgx;
  // Keys the record does not list, with their values, written back after `sendmsgx`.
  OtherFields other_keys;

  // Reads the members of the "tun" object: the caller has consumed its opening brace (and counted the
  // level); this stops before the closing brace, which the caller consumes. Throws `json::CursorError`.
  [[nodiscard]] static TunConfig deserialize(json::Cursor& cursor);
  // Appends the written form: an object with the camelCase keys; optional fields only when present.
  void write(std::string& out) const;

  friend bool operator==(const TunConfig&, const TunConfig&) = default;
};

// "tun" as a member value: a JSON object only (else the invalid-type error naming "struct TunConfig").
void read_field(json::Cursor& cursor, TunConfig& value);
void write_field(std::string& out, const TunConfig& value);

}  // namespace tolvane::core_controller
