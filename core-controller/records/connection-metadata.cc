#include "core-controller/records/connection-metadata.h"

#include "core-controller/records/record-fields.h"

namespace tolvane::core_controller {

namespace {

#define TVN_METADATA_FIELDS(X)                \
  X(network, "network")                       \
  X(type, "type")                             \
  X(source_ip, "sourceIP")                    \
  X(destination_ip, "destinationIP")          \
  X(source_geo_ip, "sourceGeoIP")             \
  X(destination_geo_ip, "destinationGeoIP")   \
  X(source_ip_asn, "sourceIPASN")             \
  X(destination_ip_asn, "destinationIPASN")   \
  X(source_port, "sourcePort")                \
  X(destination_port, "destinationPort")      \
  X(inbound_ip, "inboundIP")                  \
  X(inbound_port, "inboundPort")              \
  X(inbound_name, "inboundName")              \
  X(inbound_user, "inboundUser")              \
  X(host, "host")                             \
  X(dns_mode, "dnsMode")                      \
  X(uid, "uid")                               \
  X(process, "process")                       \
  X(process_path, "processPath")              \
  X(special_proxy, "specialProxy")            \
  X(special_rules, "specialRules")            \
  X(remote_destination, "remoteDestination")  \
  X(dscp, "dscp")                             \
  X(sniff_host, "sniffHost")

#define TVN_KEY(member, key) key,
constexpr std::string_view kKeys[] = {TVN_METADATA_FIELDS(TVN_KEY)};
#undef TVN_KEY

using FieldReader = void (*)(json::Cursor&, ConnectionMetaData&);
#define TVN_READER(member, key) [](json::Cursor& c, ConnectionMetaData& m) { read_field(c, m.member); },
constexpr FieldReader kReaders[] = {TVN_METADATA_FIELDS(TVN_READER)};
#undef TVN_READER

}  // namespace

ConnectionMetaData ConnectionMetaData::deserialize(json::Cursor& c) {
  ConnectionMetaData m;
  c.begin_object("struct ConnectionMetaData");
  read_members(c, kKeys, m.other_fields, [&](std::size_t field) { kReaders[field](c, m); });
  c.end_object();
  return m;
}

void ConnectionMetaData::write(std::string& out) const {
  out += "{\"network\":";
  write_field(out, network);
#define TVN_WRITE(member, key)                   \
  if (std::string_view(key) != "network") {      \
    out += ",\"" key "\":";                      \
    write_field(out, member);                    \
  }
  TVN_METADATA_FIELDS(TVN_WRITE)
#undef TVN_WRITE
  json_out::other_fields(out, other_fields);
  out.push_back('}');
}

void read_field(json::Cursor& c, ConnectionMetaData& value) { value = ConnectionMetaData::deserialize(c); }
void write_field(std::string& out, const ConnectionMetaData& value) { value.write(out); }

}  // namespace tolvane::core_controller
