#include "core-controller/records/base-config.h"

#include "core-controller/records/record-fields.h"

namespace tolvane::core_controller {

// "geox-url": an object only; its four keys are the only ones kept.
void read_field(json::Cursor& c, GeoXUrl& g) {
  static constexpr std::string_view kKeys[] = {"geo-ip", "mmdb", "asn", "geo-site"};
  c.begin_object("struct GeoXUrl");
  read_members(c, kKeys, [&](std::size_t field) {
    switch (field) {
      case 0: c.read_string(g.geo_ip); break;
      case 1: c.read_string(g.mmdb); break;
      case 2: c.read_string(g.asn); break;
      case 3: c.read_string(g.geo_site); break;
    }
  });
  c.end_object();
}

void write_field(std::string& out, const GeoXUrl& g) {
  out += "{\"geoIp\":";
  json_out::string(out, g.geo_ip);
  out += ",\"mmdb\":";
  json_out::string(out, g.mmdb);
  out += ",\"asn\":";
  json_out::string(out, g.asn);
  out += ",\"geoSite\":";
  json_out::string(out, g.geo_site);
  out.push_back('}');
}

namespace {

// member, read key, written key; declaration order is the written order.
#define TVN_BASE_FIELDS(X)                                        \
  X(port, "port", "port")                                         \
  X(socks_port, "socks-port", "socksPort")                        \
  X(redir_port, "redir-port", "redirPort")                        \
  X(tproxy_port, "tproxy-port", "tproxyPort")                     \
  X(mixed_port, "mixed-port", "mixedPort")                        \
  X(tun, "tun", "tun")                                            \
  X(tuic_server, "tuic-server", "tuicServer")                     \
  X(ss_config, "ss-config", "ssConfig")                           \
  X(vmess_config, "vmess-config", "vmessConfig")                  \
  X(authentication, "authentication", "authentication")           \
  X(skip_auth_prefixes, "skip-auth-prefixes", "skipAuthPrefixes") \
  X(lan_allowed_ips, "lan-allowed-ips", "lanAllowedIps")          \
  X(lan_disallowed_ips, "lan-disallowed-ips", "lanDisallowedIps") \
  X(allow_lan, "allow-lan", "allowLan")                           \
  X(bind_address, "bind-address", "bindAddress")                  \
  X(inbound_tfo, "inbound-tfo", "inboundTfo")                     \
  X(inbound_mptcp, "inbound-mptcp", "inboundMptcp")               \
  X(mode, "mode", "mode")                                         \
  X(unified_delay, "unified-delay", "unifiedDelay")               \
  X(log_level, "log-level", "logLevel")                           \
  X(ipv6, "ipv6", "ipv6")                                         \
  X(interface_name, "interface-name", "interfaceName")            \
  X(routing_mark, "routing-mark", "routingMark")                  \
  X(geox_url, "geox-url", "geoxUrl")                              \
  X(geo_auto_update, "geo-auto-update", "geoAutoUpdate")          \
  X(geo_update_interval, "geo-update-interval", "geoUpdateInterval") \
  X(geodata_mode, "geodata-mode", "geodataMode")                  \
  X(geodata_loader, "geodata-loader", "geodataLoader")            \
  X(geosite_matcher, "geosite-matcher", "geositeMatcher")         \
  X(tcp_concurrent, "tcp-concurrent", "tcpConcurrent")            \
  X(find_process_mode, "find-process-mode", "findProcessMode")    \
  X(sniffing, "sniffing", "sniffing")                             \
  X(global_ua, "global-ua", "globalUa")                           \
  X(etag_support, "etag-support", "etagSupport")                  \
  X(keep_alive_interval, "keep-alive-interval", "keepAliveInterval") \
  X(keep_alive_idle, "keep-alive-idle", "keepAliveIdle")          \
  X(disable_keep_alive, "disable-keep-alive", "disableKeepAlive")

#define TVN_READ_KEY(member, read_key, written_key) read_key,
constexpr std::string_view kReadKeys[] = {TVN_BASE_FIELDS(TVN_READ_KEY)};
#undef TVN_READ_KEY

using FieldReader = void (*)(json::Cursor&, BaseConfig&);
#define TVN_READER(member, read_key, written_key) [](json::Cursor& c, BaseConfig& b) { read_field(c, b.member); },
constexpr FieldReader kReaders[] = {TVN_BASE_FIELDS(TVN_READER)};
#undef TVN_READER

BaseConfig read_base_config(json::Cursor& c) {
  BaseConfig config;
  c.begin_object("struct BaseConfig");
  read_members(c, kReadKeys, config.other_keys, [&](std::size_t field) { kReaders[field](c, config); });
  c.end_object();
  return config;
}

}  // namespace

Result<BaseConfig> BaseConfig::deserialize(std::string_view body) {
  return json::Cursor::run<BaseConfig>(body, read_base_config);
}

void BaseConfig::write(std::string& out) const {
  out.push_back('{');
  bool first = true;
#define TVN_WRITE(member, read_key, written_key) \
  if (!first) out.push_back(',');                \
  first = false;                                 \
  out += "\"" written_key "\":";                 \
  write_field(out, member);
  TVN_BASE_FIELDS(TVN_WRITE)
#undef TVN_WRITE
  json_out::other_fields(out, other_keys);
  out.push_back('}');
}

}  // namespace tolvane::core_controller
