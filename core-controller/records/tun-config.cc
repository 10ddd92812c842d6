#include "core-controller/records/tun-config.h"

#include "core-controller/records/record-fields.h"

namespace tolvane::core_controller {

namespace {

// member, read key, written key. The order is the declaration order and the written order.
#define TVN_TUN_FIELDS(X)                                                                                  \
  X(enable, "enable", "enable")                                                                           \
  X(device, "device", "device")                                                                           \
  X(stack, "stack", "stack")                                                                              \
  X(dns_hijack, "dns-hijack", "dnsHijack")                                                                \
  X(auto_route, "auto-route", "autoRoute")                                                                \
  X(auto_detect_interface, "auto-detect-interface", "autoDetectInterface")                                \
  X(mtu, "mtu", "mtu")                                                                                    \
  X(gso, "gso", "gso")                                                                                    \
  X(gso_max_size, "gso-max-size", "gsoMaxSize")                                                           \
  X(inet4_address, "inet4-address", "inet4Address")                                                       \
  X(inet6_address, "inet6-address", "inet6Address")                                                       \
  X(iproute2_table_index, "iproute2-table-index", "iproute2TableIndex")                                   \
  X(iproute2_rule_index, "iproute2-rule-index", "iproute2RuleIndex")                                      \
  X(auto_redirect, "auto-redirect", "autoRedirect")                                                       \
  X(auto_redirect_input_mark, "auto-redirect-input-mark", "autoRedirectInputMark")                        \
  X(auto_redirect_output_mark, "auto-redirect-output-mark", "autoRedirectOutputMark")                     \
  X(auto_redirect_iproute2_fallback_rule_index, "auto-redirect-iproute2-fallback-rule-index",             \
    "autoRedirectIproute2FallbackRuleIndex")                                                              \
  X(loopback_address, "loopback-address", "loopbackAddress")                                              \
  X(strict_route, "strict-route", "strictRoute")                                                          \
  X(route_address, "route-address", "routeAddress")                                                       \
  X(route_address_set, "route-address-set", "routeAddressSet")                                            \
  X(route_exclude_address, "route-exclude-address", "routeExcludeAddress")                                \
  X(route_exclude_address_set, "route-exclude-address-set", "routeExcludeAddressSet")                     \
  X(include_interface, "include-interface", "includeInterface")                                           \
  X(exclude_interface, "exclude-interface", "excludeInterface")                                           \
  X(include_uid, "include-uid", "includeUid")                                                             \
  X(include_uid_range, "include-uid-range", "includeUidRange")                                            \
  X(exclude_uid, "exclude-uid", "excludeUid")                                                             \
  X(exclude_uid_range, "exclude-uid-range", "excludeUidRange")                                            \
  X(exclude_src_port, "exclude-src-port", "excludeSrcPort")                                               \
  X(exclude_src_port_range, "exclude-src-port-range", "excludeSrcPortRange")                              \
  X(exclude_dst_port, "exclude-dst-port", "excludeDstPort")                                               \
  X(exclude_dst_port_range, "exclude-dst-port-range", "excludeDstPortRange")                              \
  X(include_android_user, "include-android-user", "includeAndroidUser")                                   \
  X(include_package, "include-package", "includePackage")                                                 \
  X(exclude_package, "exclude-package", "excludePackage")                                                 \
  X(include_mac_address, "include-mac-address", "includeMacAddress")                                      \
  X(exclude_mac_address, "exclude-mac-address", "excludeMacAddress")                                      \
  X(endpoint_independent_nat, "endpoint-independent-nat", "endpointIndependentNat")                       \
  X(udp_timeout, "udp-timeout", "udpTimeout")                                                             \
  X(disable_icmp_forwarding, "disable-icmp-forwarding", "disableIcmpForwarding")                          \
  X(file_descriptor, "file-descriptor", "fileDescriptor")                                                 \
  X(inet4_route_address, "inet4-route-address", "inet4RouteAddress")                                      \
  X(inet6_route_address, "inet6-route-address", "inet6RouteAddress")                                      \
  X(inet4_route_exclude_address, "inet4-route-exclude-address", "inet4RouteExcludeAddress")               \
  X(inet6_route_exclude_address, "inet6-route-exclude-address", "inet6RouteExcludeAddress")               \
  X(recvmsgx, "recvmsgx", "recvmsgx")                                                                     \
  X(sendmsgx, "sendmsgx", "sendmsgx")

#define TVN_READ_KEY(member, read_key, written_key) read_key,
constexpr std::string_view kReadKeys[] = {TVN_TUN_FIELDS(TVN_READ_KEY)};
#undef TVN_READ_KEY

using FieldReader = void (*)(json::Cursor&, TunConfig&);
#define TVN_READER(member, read_key, written_key) [](json::Cursor& c, TunConfig& t) { read_field(c, t.member); },
constexpr FieldReader kReaders[] = {TVN_TUN_FIELDS(TVN_READER)};
#undef TVN_READER

}  // namespace

TunConfig TunConfig::deserialize(json::Cursor& cursor) {
  TunConfig tun;
  read_members(cursor, kReadKeys, tun.other_keys, [&](std::size_t field) { kReaders[field](cursor, tun); });
  return tun;
}

void TunConfig::write(std::string& out) const {
  out += "{\"enable\":";
  write_field(out, enable);
#define TVN_WRITE(member, read_key, written_key) \
  if (std::string_view(written_key) != "enable") write_member(out, "\"" written_key "\":", member);
  TVN_TUN_FIELDS(TVN_WRITE)
#undef TVN_WRITE
  json_out::other_fields(out, other_keys);
  out.push_back('}');
}

void read_field(json::Cursor& cursor, TunConfig& value) {
  cursor.begin_object("struct TunConfig");
  value = TunConfig::deserialize(cursor);
  cursor.end_object();
}

void write_field(std::string& out, const TunConfig& value) { value.write(out); }

}  // namespace tolvane::core_controller
