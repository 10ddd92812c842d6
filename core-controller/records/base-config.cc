#include "core-controller/records/base-config.h"

#include <boost/describe/class.hpp>

#include "core-controller/records/record-fields.h"
#include "libs/json/record.h"

namespace tolvane::core_controller {

// "geox-url": an object only; its four keys are the only ones kept.
BOOST_DESCRIBE_STRUCT(GeoXUrl, (), (geo_ip, mmdb, asn, geo_site))

constexpr json::RecordForm<GeoXUrl> record_form(const GeoXUrl*) {
  return {.name = "struct GeoXUrl", .read = json::KeyStyle::Kebab, .written = json::KeyStyle::Camel};
}

void read_field(json::Cursor& c, GeoXUrl& g) { json::read_field(c, g); }
void write_field(std::string& out, const GeoXUrl& g) { json::write_field(out, g); }

// Declaration order is the written order: read under the core's kebab-case keys, written under
// camelCase ones, absent optionals written as null.
BOOST_DESCRIBE_STRUCT(BaseConfig, (),
                      (
    port, socks_port, redir_port, tproxy_port, mixed_port, tun, tuic_server, ss_config, vmess_config,
    authentication, skip_auth_prefixes, lan_allowed_ips, lan_disallowed_ips, allow_lan, bind_address,
    inbound_tfo, inbound_mptcp, mode, unified_delay, log_level, ipv6, interface_name, routing_mark, geox_url,
    geo_auto_update, geo_update_interval, geodata_mode, geodata_loader, geosite_matcher, tcp_concurrent,
    find_process_mode, sniffing, global_ua, etag_support, keep_alive_interval, keep_alive_idle,
    disable_keep_alive))

constexpr json::RecordForm<BaseConfig> record_form(const BaseConfig*) {
  return {.name = "struct BaseConfig",
          .read = json::KeyStyle::Kebab,
          .written = json::KeyStyle::Camel,
          .absent = json::Absent::Null,
          .others = &BaseConfig::other_keys};
}

Result<BaseConfig> BaseConfig::deserialize(std::string_view body) { return json::read_record<BaseConfig>(body); }

void BaseConfig::write(std::string& out) const { json::write_field(out, *this); }

}  // namespace tolvane::core_controller
