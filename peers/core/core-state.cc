#include "peers/core/core-state.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "libs/base/ascii.h"

namespace tolvane::peers::core {
namespace {

// Xors each byte in and then multiplies, wrapping modulo 2^64. The same text gives the same number
// in every run, which the ids and delays made from it rely on.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  // Read as unsigned char, because a signed char above 0x7f would be sign-extended and change the
  // upper bits of the hash.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// A stable identifier in the UUID text form, derived from a seed.
std::string uuid_from(std::string_view seed) {
  // One 64-bit hash can't fill a UUID, so a second one over the seed plus "#" supplies the last
  // two groups. The fixed digits 4 and 8 give the version and variant marks of a random UUID.
  std::uint64_t a = fnv1a(seed), b = fnv1a(std::string(seed) + "#");
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", static_cast<std::uint32_t>(a >> 32),
                     static_cast<std::uint32_t>((a >> 16) & 0xffff), static_cast<std::uint32_t>(a & 0xfff),
                     static_cast<std::uint32_t>((b >> 48) & 0xfff), b & 0xffffffffffffull);
}

// GLOBAL isn't in this list because it is handled as a group. plain_proxy doesn't know these names
// either, so callers that need a kind go through the list themselves.
const std::vector<std::pair<std::string, std::string>>& builtins() {
  static const std::vector<std::pair<std::string, std::string>> list = {
      {"DIRECT", "Direct"}, {"REJECT", "Reject"}, {"REJECT-DROP", "RejectDrop"}, {"PASS", "Pass"},
      {"COMPATIBLE", "Compatible"}};
  return list;
}

// A value of the wrong type gives the fallback instead of an error, and json_int does the same.
bool json_bool(const Json& m, const char* key, bool fallback) {
  return m.is_object() && m.contains(key) && m[key].is_boolean() ? m[key].get<bool>() : fallback;
}
std::string json_text(const Json& m, const char* key, std::string fallback = "") {
  if (!m.is_object() || !m.contains(key) || m[key].is_null()) return fallback;
  return m[key].is_string() ? m[key].get<std::string>() : m[key].dump();
}
std::int64_t json_int(const Json& m, const char* key, std::int64_t fallback = 0) {
  return m.is_object() && m.contains(key) && m[key].is_number_integer() ? m[key].get<std::int64_t>() : fallback;
}
// Gives null, not an empty array, when the key is missing or isn't a list, so the caller can tell
// the two apart. Items that aren't strings are turned into text.
Json json_list(const Json& m, const char* key) {
  if (!m.is_object() || !m.contains(key) || !m[key].is_array()) return nullptr;
  Json out = Json::array();
  for (const auto& v : m[key]) out.push_back(v.is_string() ? v : Json(v.dump()));
  return out;
}

}  // namespace

// Written in UTC whatever the local time zone, with the milliseconds padded to three digits: 1500
// ms after the epoch gives 1970-01-01T00:00:01.500Z.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// Invents the delay a test would measure; no value means the test fails. A delay spelled out in
// the name is looked at first and so outranks the kind.
std::optional<std::uint32_t> model_delay(const std::string& name, const std::string& kind, const std::string& url) {
  if (auto named = named_delay(name); named.kind == NamedDelay::Value) return named.ms;
  else if (named.kind != NamedDelay::None) return std::nullopt;
  std::string n = ascii_lower(name);
  // Any name containing "timeout" or "dead", in upper or lower case, fails its tests.
  if (n.find("timeout") != std::string::npos || n.find("dead") != std::string::npos) return std::nullopt;
  if (kind == "Reject" || kind == "RejectDrop" || kind == "Pass" || kind == "Compatible") return std::nullopt;
  // Gives 1 to 20 ms, depending on the URL alone.
  if (kind == "Direct") return static_cast<std::uint32_t>(1 + fnv1a(url) % 20);
  // Gives 30 to 499 ms. The same name and URL give the same delay each time, so repeated tests
  // agree and a URLTest group doesn't jump between members.
  return static_cast<std::uint32_t>(30 + fnv1a(name + "|" + url) % 470);
}

CoreState::CoreState(CoreConfig config) : config_(std::move(config)), started_(std::chrono::system_clock::now()) {
  // mixed_port_ is the port reported as in use, while config_.mixed_port is the one asked for;
  // patch can make them differ for a while.
  mixed_port_ = config_.mixed_port;
  reset_runtime();
}

void CoreState::replace_config(CoreConfig config) {
  // Comes first so that the close callbacks run while the old configuration is still in place.
  // reset_runtime also empties the list, but without calling them.
  close_all_connections();
  config_ = std::move(config);
  mixed_port_ = config_.mixed_port;
  reset_runtime();
}

void CoreState::reset_runtime() {
  // Rebuilt before the connections are added, because their chain may lead through GLOBAL. The
  // choices are dropped as well, since they may name members that no longer exist.
  global_ = global_group();
  selected_.clear();
  fixed_.clear();
  health_.clear();
  connections_.clear();
  synthetic_serial_ = 0;
  add_synthetic(view_.connections);
}

// A few connections so that the connection views have something to show and to close; the first
// three are always the same, the rest numbered.
void CoreState::add_synthetic(std::uint64_t n) {
  auto chain = chain_for_default();
  const char* hosts[] = {"example.test", "updates.example.test", "video.example.test"};
  const char* ports[] = {"443", "443", "80"};
  for (std::uint64_t k = 0; k < n; ++k) {
    // The serial runs on over calls, so connections added by churn get new numbers. For i = 4 this
    // gives host-4.example.test, port 80, source port 50004, tcp, 5120 bytes up and 20480 down.
    std::uint64_t i = synthetic_serial_++;
    Connection c;
    c.host = i < 3 ? hosts[i] : fmt::format("host-{}.example.test", i);
    c.destination_ip = "127.0.0.1";
    c.destination_port = i < 3 ? ports[i] : (i % 2 ? "443" : "80");
    // The modulo keeps the port between 50000 and 59999 however far the serial runs.
    c.source_port = std::to_string(50000 + i % 10000);
    c.network = i % 3 == 2 ? "udp" : "tcp";
    c.chains = chain;
    c.upload = 1024u * (i % 1000 + 1);
    c.download = 4096u * (i % 1000 + 1);
    add_connection(std::move(c));
  }
}

// Rebuilds the synthetic connections from serial 0 and leaves the others, with their close
// callbacks, alone.
void CoreState::set_view_knobs(ViewKnobs knobs) {
  view_ = std::move(knobs);
  if (view_.mode) config_.mode = *view_.mode;
  std::erase_if(connections_, [](const Connection& c) { return c.synthetic; });
  synthetic_serial_ = 0;
  add_synthetic(view_.connections);
}

// Replaces the oldest share of the synthetic connections by new ones, as connections come and go.
void CoreState::churn() {
  if (view_.churn_percent == 0) return;
  std::size_t synthetic = std::count_if(connections_.begin(), connections_.end(), [](const Connection& c) { return c.synthetic; });
  // At least one is replaced even if the share rounds down to nothing: 5 connections at 10 percent
  // give 0, raised to 1. With no synthetic connections `gone` stays 0 and nothing is added.
  std::size_t n = std::max<std::size_t>(1, synthetic * view_.churn_percent / 100);
  std::size_t gone = 0;
  // New connections go to the back, so the first matches are the oldest. ++gone is reached only
  // for an entry that will be removed, and its result is never zero here, so it counts and answers
  // true at once.
  std::erase_if(connections_, [&](const Connection& c) { return c.synthetic && gone < n && ++gone; });
  add_synthetic(gone);
}

Json CoreState::close_record() const {
  return Json{{"closed", closed_ids_}, {"closeAll", close_alls_}};
}

std::vector<std::string> CoreState::chain_for_default() const {
  // The chain a connection matched by the last rule would take: the target, then down the groups'
  // current members.
  std::string target = config_.rules.empty() ? "DIRECT" : config_.rules.back().target;
  std::vector<std::string> chain;
  std::string cur = target;
  // Groups can name each other in a circle, as parsing only checks that members exist. The limit
  // of 16 steps ends such a walk.
  for (int depth = 0; depth < 16; ++depth) {
    chain.push_back(cur);
    const GroupDef* g = group(cur);
    if (!g) break;
    std::string next = now_of(*g);
    if (next.empty()) break;
    cur = next;
  }
  // The proxy finally used comes first and the rule's target last: a target "Main" whose member
  // "Auto" currently uses "node-a" gives node-a, Auto, Main.
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// The order matters, since a Selector without a choice uses its first member: GLOBAL starts on the
// first group, if there is one. Proxies from providers aren't listed.
GroupDef CoreState::global_group() const {
  GroupDef g;
  g.name = "GLOBAL";
  g.type = "Selector";
  for (const auto& grp : config_.groups) g.proxies.push_back(grp.name);
  for (const auto& p : config_.proxies) g.proxies.push_back(p.name);
  for (const auto& [name, kind] : builtins()) g.proxies.push_back(name);
  return g;
}

// The pointer leads into config_ or global_ and must not be kept across replace_config. Null means
// the name is no group.
const GroupDef* CoreState::group(const std::string& name) const {
  for (const auto& g : config_.groups)
    if (g.name == name) return &g;
  if (name == "GLOBAL") return &global_;
  return nullptr;
}

bool CoreState::is_group(const std::string& name) const { return group(name) != nullptr; }

// The file's own proxies are searched first, so they win over a provider's proxy of the same name.
const ProxyDef* CoreState::plain_proxy(const std::string& name) const {
  for (const auto& p : config_.proxies)
    if (p.name == name) return &p;
  for (const auto& provider : config_.proxy_providers)
    for (const auto& p : provider.proxies)
      if (p.name == name) return &p;
  return nullptr;
}

// An empty answer means there is no single current member, as for LoadBalance, Relay and groups
// without members. Callers that walk down through groups stop there.
std::string CoreState::now_of(const GroupDef& g) const {
  if (g.proxies.empty()) return "";
  if (g.type == "Selector") {
    auto it = selected_.find(g.name);
    return it != selected_.end() ? it->second : g.proxies.front();
  }
  if (g.type == "URLTest" || g.type == "Fallback") {
    // A pinned member wins without a look at delays, even if its own test would fail.
    if (auto it = fixed_.find(g.name); it != fixed_.end()) return it->second;
    std::string best;
    std::uint32_t best_delay = UINT32_MAX;
    for (const auto& m : g.proxies) {
      // A member that is itself a group is judged by a delay made from the group's own name, not
      // by going down into it, so no recursion can arise here.
      std::string kind = group(m) ? "Selector" : (plain_proxy(m) ? plain_proxy(m)->type : "Direct");
      // Built-in names take their real kind, so REJECT gets no delay by its kind and is passed
      // over in favour of a member that answers.
      for (const auto& [n, k] : builtins())
        if (n == m) kind = k;
      auto d = model_delay(m, kind, g.url);
      if (!d) continue;
      if (g.type == "Fallback") return m;
      // Strictly smaller, so the earlier member wins a tie.
      if (*d < best_delay) best = m, best_delay = *d;
    }
    // If no member answers the group still names its first one.
    return best.empty() ? g.proxies.front() : best;
  }
  return "";
}

// Only the last path component counts, and it must match exactly; every other program name gets
// the release version.
std::string_view standin_version(std::string_view program) {
  auto slash = program.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  return name == "zelto-mihomo-alpha" ? kAlphaVersion : kReleaseVersion;
}

Json CoreState::version() const {
  return Json{{"meta", true}, {"version", version_}};
}

// Settings that CoreConfig holds in typed fields come from there, the others from the document
// with a default. patch writes to the same two places, so its changes show up here.
Json CoreState::configs() const {
  const Json& d = config_.doc;
  Json tun = Json::object();
  const Json src = d.contains("tun") && d["tun"].is_object() ? d["tun"] : Json::object();
  std::string stack = ascii_lower(json_text(src, "stack", "mixed"));
  tun["enable"] = json_bool(src, "enable", false);
  tun["device"] = json_text(src, "device");
  // Known names get the controller's spelling, and a missing one counts as "mixed". An unknown
  // stack is reported as the file has it.
  tun["stack"] = stack == "gvisor" ? "gVisor" : stack == "system" ? "System" : stack == "mixed" ? "Mixed" : json_text(src, "stack");
  Json hijack = json_list(src, "dns-hijack");
  tun["dns-hijack"] = hijack.is_null() ? Json::array() : hijack;
  tun["auto-route"] = json_bool(src, "auto-route", false);
  tun["auto-detect-interface"] = json_bool(src, "auto-detect-interface", false);
  // Unlike the keys above, these two appear only when the file sets them with the right type.
  if (src.contains("mtu") && src["mtu"].is_number_unsigned()) tun["mtu"] = src["mtu"];
  if (src.contains("strict-route") && src["strict-route"].is_boolean()) tun["strict-route"] = src["strict-route"];

  Json geox = Json::object();
  const Json gsrc = d.contains("geox-url") && d["geox-url"].is_object() ? d["geox-url"] : Json::object();
  // The answer spells some keys differently from the file: "geoip" becomes "geo-ip" and "geosite"
  // becomes "geo-site".
  geox["geo-ip"] = json_text(gsrc, "geoip");
  geox["mmdb"] = json_text(gsrc, "mmdb");
  geox["asn"] = json_text(gsrc, "asn");
  geox["geo-site"] = json_text(gsrc, "geosite");

  Json out = Json::object();
  out["port"] = config_.port;
  out["socks-port"] = config_.socks_port;
  out["redir-port"] = config_.redir_port;
  out["tproxy-port"] = config_.tproxy_port;
  out["mixed-port"] = mixed_port_;
  out["tun"] = tun;
  out["tuic-server"] = Json{{"enable", false}, {"listen", ""}, {"certificate", ""}, {"private-key", ""}, {"ech-key", ""}};
  out["ss-config"] = "";
  out["vmess-config"] = "";
  // These lists are null when absent, whereas "dns-hijack" above turns into an empty array.
  out["authentication"] = json_list(d, "authentication");
  out["skip-auth-prefixes"] = json_list(d, "skip-auth-prefixes");
  out["lan-allowed-ips"] = json_list(d, "lan-allowed-ips");
  out["lan-disallowed-ips"] = json_list(d, "lan-disallowed-ips");
  out["allow-lan"] = json_bool(d, "allow-lan", false);
  out["bind-address"] = json_text(d, "bind-address", "*");
  out["inbound-tfo"] = json_bool(d, "inbound-tfo", false);
  out["inbound-mptcp"] = json_bool(d, "inbound-mptcp", false);
  out["mode"] = config_.mode;
  out["unified-delay"] = json_bool(d, "unified-delay", false);
  out["log-level"] = config_.log_level;
  out["ipv6"] = json_bool(d, "ipv6", false);
  out["interface-name"] = json_text(d, "interface-name");
  out["routing-mark"] = json_int(d, "routing-mark");
  out["geox-url"] = geox;
  out["geo-auto-update"] = json_bool(d, "geo-auto-update", false);
  out["geo-update-interval"] = json_int(d, "geo-update-interval", 24);
  out["geodata-mode"] = json_bool(d, "geodata-mode", false);
  out["geodata-loader"] = json_text(d, "geodata-loader", "memconservative");
  out["geosite-matcher"] = json_text(d, "geosite-matcher", "succinct");
  out["tcp-concurrent"] = json_bool(d, "tcp-concurrent", false);
  std::string fpm = ascii_lower(json_text(d, "find-process-mode", "strict"));
  out["find-process-mode"] = (fpm == "always" || fpm == "off" || fpm == "strict") ? fpm : "strict";
  out["sniffing"] = d.contains("sniffer") && json_bool(d["sniffer"], "enable", false);
  out["global-ua"] = json_text(d, "global-ua", "clash.meta");
  out["etag-support"] = json_bool(d, "etag-support", true);
  out["keep-alive-interval"] = json_int(d, "keep-alive-interval", 30);
  out["keep-alive-idle"] = json_int(d, "keep-alive-idle", 600);
  out["disable-keep-alive"] = json_bool(d, "disable-keep-alive", false);
  return out;
}

// Never fails: a name that is neither group, proxy nor built-in comes out as type Direct. Callers
// taking names from outside must check them first, as proxy() does.
Json CoreState::proxy_json(const std::string& name) const {
  Json out = Json::object();
  const GroupDef* g = group(name);
  const ProxyDef* p = g ? nullptr : plain_proxy(name);
  std::string kind = g ? g->type : p ? p->type : "Direct";
  for (const auto& [n, k] : builtins())
    if (n == name) kind = k;

  if (g) {
    out["all"] = g->proxies;
    if (!g->expected_status.empty()) out["expectedStatus"] = g->expected_status;
    // A pinned group shows its member here. URLTest and Fallback groups carry the key even without
    // a pin, as empty text, and other groups leave it out.
    if (auto it = fixed_.find(name); it != fixed_.end()) out["fixed"] = it->second;
    else if (g->type == "URLTest" || g->type == "Fallback") out["fixed"] = "";
    out["hidden"] = g->hidden;
    out["icon"] = g->icon;
    std::string now = now_of(*g);
    if (g->type != "LoadBalance" && g->type != "Relay") out["now"] = now;
    out["testUrl"] = g->url.empty() ? "https://www.gstatic.com/generate_204" : g->url;
  }
  auto h = health_.find(name);
  // A proxy counts as alive until a test says otherwise. After that the newest entry decides,
  // where a delay of 0 stands for a failed test.
  bool alive = true;
  Json history = Json::array();
  Json extra = Json::object();
  if (h != health_.end()) {
    for (const auto& e : h->second.history) history.push_back(Json{{"time", e.time}, {"delay", e.delay}});
    if (!h->second.history.empty()) alive = h->second.history.back().delay > 0;
    for (const auto& [url, list] : h->second.extra) {
      Json hist = Json::array();
      for (const auto& e : list) hist.push_back(Json{{"time", e.time}, {"delay", e.delay}});
      extra[url] = Json{{"alive", !list.empty() && list.back().delay > 0}, {"history", hist}};
    }
  }
  out["alive"] = alive;
  out["dialer-proxy"] = p ? p->dialer_proxy : "";
  out["extra"] = extra;
  out["history"] = history;
  // Made from the name alone, so the id survives restarts and configuration changes.
  out["id"] = uuid_from(name);
  out["interface"] = p ? p->interface_name : "";
  out["mptcp"] = p ? p->mptcp : false;
  out["name"] = name;
  out["provider-name"] = p ? p->provider : "";
  out["routing-mark"] = p ? p->routing_mark : 0;
  out["smux"] = false;
  out["tfo"] = p ? p->tfo : false;
  out["type"] = kind;
  out["udp"] = g ? true : p ? p->udp : (kind == "Direct");
  out["uot"] = false;
  out["xudp"] = false;
  return out;
}

Json CoreState::proxies() const {
  Json map = Json::object();
  for (const auto& [name, kind] : builtins()) map[name] = proxy_json(name);
  for (const auto& p : config_.proxies) map[p.name] = proxy_json(p.name);
  for (const auto& provider : config_.proxy_providers)
    for (const auto& p : provider.proxies)
      if (!map.contains(p.name)) map[p.name] = proxy_json(p.name);
  for (const auto& g : config_.groups) map[g.name] = proxy_json(g.name);
  map["GLOBAL"] = proxy_json("GLOBAL");
  return Json{{"proxies", map}};
}

std::optional<Json> CoreState::proxy(const std::string& name) const {
  bool known = group(name) || plain_proxy(name) ||
               std::any_of(builtins().begin(), builtins().end(), [&](const auto& b) { return b.first == name; });
  if (!known) return std::nullopt;
  return proxy_json(name);
}

Json CoreState::groups() const {
  Json list = Json::array();
  // Hidden groups are left out here, though proxies() still lists them.
  for (const auto& g : config_.groups)
    if (!g.hidden) list.push_back(proxy_json(g.name));
  list.push_back(proxy_json("GLOBAL"));
  return Json{{"proxies", list}};
}

Json CoreState::provider_json(const ProxyProviderDef& p) const {
  Json proxies = Json::array();
  // Members are rendered by name, so a proxy that shares its name with one of the file appears
  // with the file's values.
  for (const auto& proxy : p.proxies) proxies.push_back(proxy_json(proxy.name));
  Json out = Json::object();
  out["expectedStatus"] = "*";
  out["name"] = p.name;
  out["proxies"] = proxies;
  out["testUrl"] = p.test_url;
  out["type"] = "Proxy";
  out["updatedAt"] = rfc3339(started_);
  out["vehicleType"] = p.vehicle;
  // Usage set through the view knobs is shown for a provider of any vehicle. Without it an HTTP
  // provider reports zeros and the others have no such key.
  if (auto usage = view_.provider_usage.find(p.name); usage != view_.provider_usage.end()) {
    const auto& u = usage->second;
    out["subscriptionInfo"] = Json{{"Upload", u.upload}, {"Download", u.download}, {"Total", u.total}, {"Expire", u.expire}};
  } else if (p.vehicle == "HTTP") {
    out["subscriptionInfo"] = Json{{"Upload", 0}, {"Download", 0}, {"Total", 0}, {"Expire", 0}};
  }
  return out;
}

Json CoreState::proxy_providers() const {
  Json map = Json::object();
  // The core's own "default" provider holds the file's proxies.
  ProxyProviderDef def;
  def.name = "default";
  def.vehicle = "Compatible";
  def.proxies = config_.proxies;
  map["default"] = provider_json(def);
  for (const auto& p : config_.proxy_providers) map[p.name] = provider_json(p);
  return Json{{"providers", map}};
}

std::optional<Json> CoreState::proxy_provider(const std::string& name) const {
  // Goes through the full map so that "default", which isn't in the configuration's provider list,
  // is found as well.
  Json all = proxy_providers()["providers"];
  if (!all.contains(name)) return std::nullopt;
  return all[name];
}

Json CoreState::rule_providers() const {
  Json map = Json::object();
  for (const auto& p : config_.rule_providers) {
    Json out = Json::object();
    out["behavior"] = p.behavior;
    out["format"] = p.format;
    out["name"] = p.name;
    out["ruleCount"] = p.rule_count;
    out["type"] = "Rule";
    out["updatedAt"] = rfc3339(started_);
    out["vehicleType"] = p.vehicle;
    map[p.name] = out;
  }
  return Json{{"providers", map}};
}

bool CoreState::has_rule_provider(const std::string& name) const {
  return std::any_of(config_.rule_providers.begin(), config_.rule_providers.end(),
                     [&](const RuleProviderDef& p) { return p.name == name; });
}

Json CoreState::rules() const {
  Json list = Json::array();
  for (std::size_t i = 0; i < config_.rules.size(); ++i) {
    const auto& r = config_.rules[i];
    list.push_back(Json{{"index", i}, {"type", r.type}, {"payload", r.payload}, {"proxy", r.target}, {"size", r.size}});
  }
  return Json{{"rules", list}};
}

Json CoreState::connections() const {
  Json list = Json::array();
  for (const auto& c : connections_) {
    Json meta = Json::object();
    meta["network"] = c.network;
    meta["type"] = c.type;
    meta["sourceIP"] = "127.0.0.1";
    meta["destinationIP"] = c.destination_ip;
    meta["sourceGeoIP"] = nullptr;
    meta["destinationGeoIP"] = nullptr;
    meta["sourceIPASN"] = "";
    meta["destinationIPASN"] = "";
    meta["sourcePort"] = c.source_port;
    meta["destinationPort"] = c.destination_port;
    meta["inboundIP"] = "127.0.0.1";
    // Port numbers in the metadata are text, not numbers.
    meta["inboundPort"] = std::to_string(mixed_port_);
    meta["inboundName"] = "DEFAULT-MIXED";
    meta["inboundUser"] = "";
    meta["host"] = c.host;
    meta["dnsMode"] = "normal";
    meta["uid"] = 0;
    meta["process"] = "";
    meta["processPath"] = "";
    meta["specialProxy"] = "";
    meta["specialRules"] = "";
    meta["remoteDestination"] = c.destination_ip;
    meta["dscp"] = 0;
    meta["sniffHost"] = "";
    Json entry = Json::object();
    entry["id"] = c.id;
    entry["metadata"] = meta;
    entry["upload"] = c.upload;
    entry["download"] = c.download;
    entry["start"] = c.start;
    entry["chains"] = c.chains;
    entry["providerChains"] = Json::array();
    entry["rule"] = c.rule;
    entry["rulePayload"] = c.rule_payload;
    list.push_back(entry);
  }
  // The totals are kept apart from the list, so bytes of connections that have since closed still
  // count.
  return Json{{"downloadTotal", download_total_}, {"uploadTotal", upload_total_}, {"connections", list},
              {"memory", memory()["inuse"]}};
}

// The rates cover the synthetic traffic of the latest tick only. Bytes reported through
// add_traffic appear in the totals but not in the rates.
Json CoreState::traffic() const {
  return Json{{"up", up_rate_}, {"down", down_rate_}, {"upTotal", upload_total_}, {"downTotal", download_total_}};
}

Json CoreState::memory() const {
  std::uint64_t rss = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long size = 0, resident = 0;
    // The second number in statm is the resident size in pages, so 2000 pages of 4096 bytes give
    // 8192000. If the file can't be read the answer is 0.
    if (std::fscanf(f, "%lu %lu", &size, &resident) == 2) rss = static_cast<std::uint64_t>(resident) * ::sysconf(_SC_PAGESIZE);
    std::fclose(f);
  }
  return Json{{"inuse", rss}, {"oslimit", 0}};
}

// No value means success, and a text is the reason for refusing. GLOBAL can be set too, as group()
// knows it.
std::optional<std::string> CoreState::select(const std::string& group_name, const std::string& member) {
  const GroupDef* g = group(group_name);
  if (!g) return "Proxy is not a group";
  if (g->type != "Selector" && g->type != "URLTest" && g->type != "Fallback") return "Must be a Selector";
  if (std::find(g->proxies.begin(), g->proxies.end(), member) == g->proxies.end())
    return fmt::format("proxy {} not exist", member);
  // The two maps differ in effect: a Selector needs a choice, while a pin suspends the automatic
  // pick of a URLTest or Fallback group until unfix removes it.
  if (g->type == "Selector") selected_[group_name] = member;
  else fixed_[group_name] = member;
  return std::nullopt;
}

std::optional<std::string> CoreState::unfix(const std::string& group_name) {
  const GroupDef* g = group(group_name);
  if (!g) return "Proxy is not a group";
  // Removing a pin that isn't there is no error. A Selector keeps its choice, which lives in the
  // other map.
  fixed_.erase(group_name);
  return std::nullopt;
}

std::optional<std::string> CoreState::patch(const Json& body) {
  // The mode, log level and ports are all checked before anything is written, so a body refused
  // for one of them changes nothing. The casts below rely on these checks.
  if (!body.is_object()) return "Body invalid";
  if (body.contains("mode")) {
    if (!body["mode"].is_string()) return "Body invalid";
    std::string mode = ascii_lower(body["mode"].get<std::string>());
    if (mode != "rule" && mode != "global" && mode != "direct") return "Body invalid";
  }
  if (body.contains("log-level")) {
    if (!body["log-level"].is_string()) return "Body invalid";
    std::string level = ascii_lower(body["log-level"].get<std::string>());
    if (level != "debug" && level != "info" && level != "warning" && level != "error" && level != "silent")
      return "Body invalid";
  }
  for (const char* key : {"mixed-port", "port", "socks-port", "redir-port", "tproxy-port"})
    if (body.contains(key) && (!body[key].is_number_integer() || body[key].get<std::int64_t>() < 0 ||
                               body[key].get<std::int64_t>() > 65535))
      return "Body invalid";

  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& key = it.key();
    if (key == "mode") config_.mode = ascii_lower(it.value().get<std::string>());
    else if (key == "log-level") config_.log_level = ascii_lower(it.value().get<std::string>());
    else if (key == "tun" && it.value().is_object()) {
      // Indexing creates the entry if it is missing. The body is merged key by key, so sending
      // only "enable" keeps the other tun settings.
      Json& tun = config_.doc["tun"];
      if (!tun.is_object()) tun = Json::object();
      for (auto t = it.value().begin(); t != it.value().end(); ++t) tun[t.key()] = t.value();
    } else if (key == "port" || key == "socks-port" || key == "redir-port" || key == "tproxy-port") {
      auto v = static_cast<std::uint16_t>(it.value().get<std::int64_t>());
      (key == "port" ? config_.port : key == "socks-port" ? config_.socks_port
                                     : key == "redir-port" ? config_.redir_port : config_.tproxy_port) = v;
    } else if (key == "mixed-port") {
      auto v = static_cast<std::uint16_t>(it.value().get<std::int64_t>());
      config_.mixed_port = v;
      // A changed port is handed to the callback if one is set, and mixed_port_ isn't touched
      // here. configs() then goes on reporting the old port until mixed_port_ is updated
      // elsewhere.
      if (v != mixed_port_ && on_mixed_port_change) on_mixed_port_change(v);
      else mixed_port_ = v;
    } else {
      config_.doc[key] = it.value();
    }
  }
  return std::nullopt;
}

// Keeps the ten newest results, once over all URLs and once for each URL; the eleventh pushes out
// the oldest. A delay of 0 records a failure.
void CoreState::record(const std::string& name, const std::string& url, std::uint32_t delay) {
  Health& h = health_[name];
  History e{rfc3339(std::chrono::system_clock::now()), delay};
  h.history.push_back(e);
  if (h.history.size() > 10) h.history.erase(h.history.begin());
  auto& list = h.extra[url];
  list.push_back(e);
  if (list.size() > 10) list.erase(list.begin());
}

std::optional<std::uint32_t> CoreState::test_delay(const std::string& name, const std::string& url,
                                                   std::uint32_t timeout_ms) {
  std::string target = name;
  // A group answers with its current member's delay.
  for (int depth = 0; depth < 16; ++depth) {
    const GroupDef* g = group(target);
    if (!g) break;
    std::string now = now_of(*g);
    if (now.empty()) break;
    target = now;
  }
  std::string kind = plain_proxy(target) ? plain_proxy(target)->type : "Direct";
  for (const auto& [n, k] : builtins())
    if (n == target) kind = k;
  // Still a group after the walk: LoadBalance, Relay, one without members, or a circle cut off at
  // 16 steps. The kind "Reject" makes model_delay fail unless the name itself sets a delay.
  if (group(target)) kind = "Reject";  // a group without a usable member
  auto d = model_delay(target, kind, url);
  // Reaching the limit counts as a timeout, so a delay of 200 fails with a limit of 200. A limit
  // of 0 means none.
  if (d && timeout_ms > 0 && *d >= timeout_ms) d.reset();
  // Stored under the name asked for and under the member that answered, but not for groups passed
  // in between.
  record(name, url, d.value_or(0));
  if (target != name) record(target, url, d.value_or(0));
  return d;
}

// Members whose test fails are missing from the answer, though their failure is recorded. An
// unknown group gives an empty object.
Json CoreState::test_group(const std::string& group_name, const std::string& url, std::uint32_t timeout_ms) {
  Json out = Json::object();
  const GroupDef* g = group(group_name);
  if (!g) return out;
  std::vector<std::string> members = g->proxies;
  for (const auto& m : members)
    if (auto d = test_delay(m, url, timeout_ms)) out[m] = *d;
  return out;
}

std::string CoreState::add_connection(Connection c) {
  // The counter makes the id unique within the process, and the process id makes it differ between
  // runs. An id already in `c` is overwritten, so callers must use the returned one.
  c.id = uuid_from(fmt::format("connection-{}-{}", next_connection_++, ::getpid()));
  if (c.start.empty()) c.start = rfc3339(std::chrono::system_clock::now());
  if (c.chains.empty()) c.chains = chain_for_default();
  connections_.push_back(std::move(c));
  return connections_.back().id;
}

void CoreState::add_traffic(const std::string& id, std::uint64_t up, std::uint64_t down) {
  // The totals grow even if the connection is already gone, so late bytes aren't lost.
  upload_total_ += up;
  download_total_ += down;
  for (auto& c : connections_)
    if (c.id == id) {
      c.upload += up;
      c.download += down;
    }
}

// Drops the entry without calling its close callback or noting the id in closed_ids_, unlike
// close_connection.
void CoreState::remove_connection(const std::string& id) {
  std::erase_if(connections_, [&](const Connection& c) { return c.id == id; });
}

void CoreState::close_connection(const std::string& id) {
  auto it = std::find_if(connections_.begin(), connections_.end(), [&](const Connection& c) { return c.id == id; });
  if (it == connections_.end()) return;
  closed_ids_.push_back(id);
  // The callback is taken out and run after the entry is erased. It may call back into this
  // object, for example to remove the same connection, and then finds neither the entry nor a
  // stale iterator.
  auto close = std::move(it->close);
  connections_.erase(it);
  if (close) close();
}

void CoreState::close_all_connections() {
  ++close_alls_;
  // The list is emptied before any callback runs, so one that removes its own connection can't
  // disturb the loop. The clear is needed because a moved-from container may still hold elements.
  auto list = std::move(connections_);
  connections_.clear();
  for (auto& c : list)
    if (c.close) c.close();
}

void CoreState::tick() {
  ++ticks_;
  // Runs before the traffic is handed out, so connections added in this tick already get their
  // share.
  churn();
  std::uint64_t up = 0, down = 0;
  for (auto& c : connections_) {
    if (!c.synthetic) continue;
    // Between 512 and 1535 bytes up and four times that down. The id sets each connection's
    // starting point, and the amount grows by one per tick until it wraps.
    std::uint64_t u = 512 + (fnv1a(c.id) + ticks_) % 1024;
    std::uint64_t d = 4 * u;
    c.upload += u;
    c.download += d;
    up += u;
    down += d;
  }
  upload_total_ += up;
  download_total_ += down;
  // Assigned, not added: the rates are the bytes of this one tick and fall to 0 when no synthetic
  // connection is left.
  up_rate_ = up;
  down_rate_ = down;
}

void CoreState::log(std::string level, std::string payload) {
  logs_.push_back(LogEntry{std::move(level), std::move(payload)});
  // Counts every entry ever logged, while the queue keeps the latest 256. The oldest entry still
  // held therefore has the number log_serial_ minus the queue's size, counting from 0.
  ++log_serial_;
  if (logs_.size() > 256) logs_.pop_front();
}

}  // namespace tolvane::peers::core
