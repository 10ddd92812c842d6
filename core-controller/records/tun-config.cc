/*
 * Describes the TUN record once as a member list plus a form, and leaves reading and writing to
 * the generic JSON record code driven by both. A new setting has to be added to the struct and to
 * the list; left out of the list, its key would be treated as unknown and land in `other_keys`.
 */
#include "core-controller/records/tun-config.h"

#include <boost/describe/class.hpp>

#include "core-controller/records/record-fields.h"
#include "libs/json/record.h"

namespace tolvane::core_controller {

// The members in declaration order, which is also the written order: read under the core's kebab-case
// keys ("dns-hijack"), written under camelCase ones ("dnsHijack"), absent optionals left out.
BOOST_DESCRIBE_STRUCT(TunConfig, (),
                      (
    enable, device, stack, dns_hijack, auto_route, auto_detect_interface, mtu, gso, gso_max_size,
    inet4_address, inet6_address, iproute2_table_index, iproute2_rule_index, auto_redirect,
    auto_redirect_input_mark, auto_redirect_output_mark, auto_redirect_iproute2_fallback_rule_index,
    loopback_address, strict_route, route_address, route_address_set, route_exclude_address,
    route_exclude_address_set, include_interface, exclude_interface, include_uid, include_uid_range,
    exclude_uid, exclude_uid_range, exclude_src_port, exclude_src_port_range, exclude_dst_port,
    exclude_dst_port_range, include_android_user, include_package, exclude_package, include_mac_address,
    exclude_mac_address, endpoint_independent_nat, udp_timeout, disable_icmp_forwarding, file_descriptor,
    inet4_route_address, inet6_route_address, inet4_route_exclude_address, inet6_route_exclude_address,
    recvmsgx, sendmsgx))

constexpr json::RecordForm<TunConfig> record_form(const TunConfig*) {
  return {.name = "struct TunConfig",
          .read = json::KeyStyle::Kebab,
          .written = json::KeyStyle::Camel,
          .absent = json::Absent::Omit,
          .others = &TunConfig::other_keys};
}

TunConfig TunConfig::deserialize(json::Cursor& cursor) {
  TunConfig tun;
  // Reads members only; the braces belong to the caller. `read_field` below handles the whole
  // object instead and does not come through here.
  json::read_record_members(cursor, tun);
  return tun;
}

// The `json::` qualifier matters: an unqualified call would pick this namespace's `write_field`,
// which calls `write` again without end.
void TunConfig::write(std::string& out) const { json::write_field(out, *this); }

// Qualified for the same reason, as the plain name would call this very function.
void read_field(json::Cursor& cursor, TunConfig& value) { json::read_field(cursor, value); }

void write_field(std::string& out, const TunConfig& value) { value.write(out); }

}  // namespace tolvane::core_controller
