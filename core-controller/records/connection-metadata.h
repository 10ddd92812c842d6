// Where one connection of the core's "/connections" snapshot comes from and goes to.
//
// The client never acts on these values; the record checks the shapes the core sends, maps three texts
// onto open enumerations (an unlisted text is kept as it came) and gives the front end one stable form.
// Keys are the core's camelCase ones, read in that form only; every other key travels in
// `other_fields`.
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

struct ConnectionMetaData {
  NetworkType network;  // "tcp" unless said otherwise
  InboundType type;     // "HTTP" unless said otherwise
  std::string source_ip;
  std::string destination_ip;
  std::optional<std::vector<std::string>> source_geo_ip;  // null and absent are the same
  std::optional<std::vector<std::string>> destination_geo_ip;
  std::string source_ip_asn;
  std::string destination_ip_asn;
  std::string source_port;  // ports are texts in the core's snapshot
  std::string destination_port;
  std::string inbound_ip;
  std::string inbound_port;
  std::string inbound_name;
  std::string inbound_user;
  std::string host;
  DnsMode dns_mode;  // "normal" unless said otherwise
  std::uint32_t uid = 0;
  std::string process;
  std::string process_path;
  std::string special_proxy;
  std::string special_rules;
  std::string remote_destination;
  std::uint8_t dscp = 0;
  std::string sniff_host;
  OtherFields other_fields;

  // Reads one JSON object (else the invalid-type error naming "struct ConnectionMetaData"), braces
  // included. Throws `json::CursorError`.
  [[nodiscard]] static ConnectionMetaData deserialize(json::Cursor& cursor);
  // All 24 listed keys always, then `other_fields`.
  void write(std::string& out) const;
  friend bool operator==(const ConnectionMetaData&, const ConnectionMetaData&) = default;
};

void read_field(json::Cursor& cursor, ConnectionMetaData& value);
void write_field(std::string& out, const ConnectionMetaData& value);

}  // namespace tolvane::core_controller
