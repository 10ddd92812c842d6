/*
 * Binds ConnectionMetaData to the generic JSON record reader and writer. The described member
 * list, the rename table and the record form together settle which key belongs to which member.
 * Reading goes from read_field through deserialize into the generic reader, and writing takes the
 * mirrored path through write.
 */
#include "core-controller/records/connection-metadata.h"

#include <boost/describe/class.hpp>

#include "core-controller/records/record-fields.h"
#include "libs/json/record.h"

namespace tolvane::core_controller {

// The members in declaration order, which is also the written order, under the core's camelCase keys
// (read and written alike, absent optionals written as null); the core spells "IP" in capitals.
BOOST_DESCRIBE_STRUCT(ConnectionMetaData, (),
                      (
    network, type, source_ip, destination_ip, source_geo_ip, destination_geo_ip, source_ip_asn,
    destination_ip_asn, source_port, destination_port, inbound_ip, inbound_port, inbound_name, inbound_user,
    host, dns_mode, uid, process, process_path, special_proxy, special_rules, remote_destination, dscp,
    sniff_host))

namespace {
// Plain camel-casing would turn source_ip into "sourceIp". Without its row the core's "sourceIP"
// would count as an unlisted key and the member would keep its default.
constexpr json::KeyRename kRenames[] = {
    {"source_ip", "sourceIP"},
    {"destination_ip", "destinationIP"},
    {"source_geo_ip", "sourceGeoIP"},
    {"destination_geo_ip", "destinationGeoIP"},
    {"source_ip_asn", "sourceIPASN"},
    {"destination_ip_asn", "destinationIPASN"},
    {"inbound_ip", "inboundIP"},
};
}  // namespace

constexpr json::RecordForm<ConnectionMetaData> record_form(const ConnectionMetaData*) {
  return {.name = "struct ConnectionMetaData",
          .read = json::KeyStyle::Camel,
          .written = json::KeyStyle::Camel,
          .renames = kRenames,
          .absent = json::Absent::Null,
          .others = &ConnectionMetaData::other_fields};
}

ConnectionMetaData ConnectionMetaData::deserialize(json::Cursor& c) {
  ConnectionMetaData m;
  // The json:: qualifier matters: unqualified, the call would pick this namespace's own
  // read_field, which calls deserialize again without end.
  json::read_field(c, m);
  return m;
}

void ConnectionMetaData::write(std::string& out) const { json::write_field(out, *this); }

// The record is built apart and then assigned, so a throw leaves value as it was, and keys absent
// from the input reset their members to defaults.
void read_field(json::Cursor& c, ConnectionMetaData& value) { value = ConnectionMetaData::deserialize(c); }
void write_field(std::string& out, const ConnectionMetaData& value) { value.write(out); }

}  // namespace tolvane::core_controller
