/*
 * Turns configuration text into a checked CoreConfig and stops at the first thing it refuses,
 * returning that message as the error. Sections are read in the order they depend on each other:
 * ports and scalar settings, the file's proxies, proxy providers, groups, rule providers, then
 * rules. One set of names, seeded with the built-in ones, grows on the way, and group members and
 * rule targets are looked up in it. The provider readers take their input from cfg.doc, so that
 * must be filled before they run. Entries inside a provider's own proxy list are treated more
 * gently: a bad one is dropped and the rest kept.
 */
#include "peers/core/core-config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "libs/base/space.h"

namespace tolvane::peers::core {
namespace {

namespace fs = std::filesystem;

// Changes only ASCII a to z, so the locale plays no part and UTF-8 bytes pass through untouched.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream need not set errno when opening fails, so a zero errno is reported as ENOENT instead
  // of as success. An empty file is no error and gives an empty string.
  if (!in) return fail(fmt::format("open {}: {}", path.string(), std::strerror(errno ? errno : ENOENT)));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Strings come back without the quotes dump() would add, and null becomes empty. Other scalars
// keep their JSON spelling, so an unquoted 8080 or true in the YAML still works as a name.
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// A missing or null port is 0. Integers and numeric strings are accepted; everything else leaves n
// at -1, so the one range check at the end refuses wrong types, unparsable text and numbers out of
// range alike.
Result<std::uint16_t> port_of(const Json& doc, const char* key) {
  if (!doc.contains(key) || doc[key].is_null()) return std::uint16_t{0};
  const Json& v = doc[key];
  std::int64_t n = -1;
  if (v.is_number_integer()) n = v.get<std::int64_t>();
  else if (v.is_string()) {
    try {
      std::size_t used = 0;
      n = std::stoll(v.get<std::string>(), &used);
      // stoll stops quietly at the first character it can't use. For "7890x" it reads 4 of 5
      // characters, so the sizes differ and the port is refused.
      if (used != v.get<std::string>().size()) n = -1;
    } catch (...) {
      n = -1;
    }
  }
  if (n < 0 || n > 65535) return fail(fmt::format("{}: invalid port {}", key, text_of(v)));
  return static_cast<std::uint16_t>(n);
}

// A value of another type counts as absent: a quoted "true" gives the fallback, not true and not
// an error.
bool bool_of(const Json& m, const char* key, bool fallback = false) {
  if (!m.is_object() || !m.contains(key)) return fallback;
  return m[key].is_boolean() ? m[key].get<bool>() : fallback;
}
// Gives the same empty string for a missing key, a null and an empty text, so callers treat all
// three as "not set".
std::string string_of(const Json& m, const char* key) {
  if (!m.is_object() || !m.contains(key) || m[key].is_null()) return "";
  return text_of(m[key]);
}

// A provider's file must stay inside the data folder, as the core's own rule has it: outside input must
// not steer reads to arbitrary places.
Result<fs::path> provider_path(const fs::path& home, const std::string& path, const std::string& owner) {
  fs::path p = fs::path(path);
  // An absolute path is kept as written and has to pass the same check as a relative one.
  if (p.is_relative()) p = home / p;
  fs::path norm = p.lexically_normal();
  fs::path base = home.lexically_normal();
  // Compares whole path components after "." and ".." are folded away. With home /data, "../etc/x"
  // becomes /etc/x and differs at the second component; /data2/x is refused too, because "data2"
  // is not "data".
  auto [b, n] = std::mismatch(base.begin(), base.end(), norm.begin(), norm.end());
  // A home written with a trailing slash ends in an empty component, which can't match a file
  // name. Stopping on exactly that last component still counts as inside.
  bool inside = b == base.end() || (std::next(b) == base.end() && b->empty());
  if (!inside) return fail(fmt::format("{}: path is not subpath of home directory: {}", owner, path));
  return norm;
}

Result<ProxyDef> read_proxy(const Json& p, std::size_t index, std::string provider) {
  // Until the name is known the list index identifies the entry in messages, which is why the name
  // is checked before the type.
  if (!p.is_object()) return fail(fmt::format("proxy {}: not a mapping", index));
  std::string name = string_of(p, "name");
  if (name.empty()) return fail(fmt::format("proxy {}: missing name", index));
  std::string type = string_of(p, "type");
  if (type.empty()) return fail(fmt::format("proxy {}: missing type", name));
  std::string kind = proxy_kind(type);
  if (kind.empty()) return fail(fmt::format("proxy {}: unsupport proxy type: {}", name, type));
  ProxyDef def;
  def.name = name;
  def.type = kind;
  def.provider = std::move(provider);
  // The default depends on the kind: a "tuic" entry without "udp" gets true, an "ss" entry false.
  def.udp = bool_of(p, "udp", kind == "Direct" || kind == "Hysteria2" || kind == "Tuic" || kind == "WireGuard");
  def.dialer_proxy = string_of(p, "dialer-proxy");
  def.interface_name = string_of(p, "interface-name");
  if (p.contains("routing-mark") && p["routing-mark"].is_number_integer())
    def.routing_mark = p["routing-mark"].get<std::int64_t>();
  def.tfo = bool_of(p, "tfo");
  def.mptcp = bool_of(p, "mptcp");
  return def;
}

// Skips entries that read_proxy refuses, and a list that isn't an array gives no proxies.
// Duplicate names are not looked for here.
std::vector<ProxyDef> provider_proxies(const Json& list, const std::string& provider) {
  std::vector<ProxyDef> out;
  if (!list.is_array()) return out;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (auto def = read_proxy(list[i], i, provider)) out.push_back(std::move(*def));
  return out;
}

std::string vehicle_of(std::string_view type) {
  std::string t = ascii_lower(type);
  if (t == "http") return "HTTP";
  if (t == "file") return "File";
  if (t == "inline") return "Inline";
  return "";
}

// Each entry of a providers mapping ("proxy-providers", "rule-providers"), checked alike for both kinds:
// a mapping with a known vehicle type. `read(def, entry, owner)` reads the rest into a def that has
// its name and vehicle; errors are prefixed "<kind> <name>: ".
template <class Def, class F>
Status read_providers(const Json& doc, const char* key, std::string_view kind, std::vector<Def>& out, F&& read) {
  // One arm is a temporary, so the whole expression is one: map is a copy, kept alive by the
  // reference. A missing key and an explicit null look the same from here on, and both mean no
  // providers.
  const Json& map = doc.contains(key) ? doc[key] : Json(nullptr);
  if (map.is_null()) return {};
  if (!map.is_object()) return fail(fmt::format("{}: must be a mapping", key));
  for (auto it = map.begin(); it != map.end(); ++it) {
    const Json& p = it.value();
    std::string owner = fmt::format("{} {}", kind, it.key());
    if (!p.is_object()) return fail(fmt::format("{}: not a mapping", owner));
    Def def;
    def.name = it.key();
    def.vehicle = vehicle_of(string_of(p, "type"));
    if (def.vehicle.empty()) return fail(fmt::format("{}: unsupported vehicle type: {}", owner, string_of(p, "type")));
    TVN_TRY(read(def, p, owner));
    // Appended only after `read` has succeeded, so `out` never holds a half-filled entry.
    out.push_back(std::move(def));
  }
  return {};
}

// What is required depends on the vehicle: HTTP needs a url, File needs a path, and Inline takes
// its proxies from "payload" without touching the disk.
Status read_proxy_providers(CoreConfig& cfg) {
  return read_providers(cfg.doc, "proxy-providers", "proxy-provider", cfg.proxy_providers,
                        [&](ProxyProviderDef& def, const Json& p, const std::string& owner) -> Status {
    def.url = string_of(p, "url");
    if (def.vehicle == "HTTP" && def.url.empty()) return fail(fmt::format("{}: missing url", owner));
    if (p.contains("health-check")) def.test_url = string_of(p["health-check"], "url");
    if (def.vehicle == "Inline") {
      def.proxies = provider_proxies(p.contains("payload") ? p["payload"] : Json(nullptr), def.name);
    } else {
      std::string path = string_of(p, "path");
      if (path.empty() && def.vehicle == "File") return fail(fmt::format("{}: missing path", owner));
      if (!path.empty()) {
        // A path outside home refuses the whole configuration, whereas a file that can't be read
        // or parsed just leaves the provider without proxies.
        fs::path file = TVN_TRY(provider_path(cfg.home, path, owner));
        // The stand-in downloads nothing: an HTTP provider lists what its cache file holds.
        if (auto text = read_file(file)) {
          if (auto doc = parse_yaml(*text); doc && doc->is_object() && doc->contains("proxies"))
            def.proxies = provider_proxies((*doc)["proxies"], def.name);
        }
      }
    }
    return {};
  });
}

// Keeps only the number of rules, not the rules. The count stays 0 when there is no path, when the
// file can't be read, and for the MrsRule format, whose content isn't looked at.
Status read_rule_providers(CoreConfig& cfg) {
  return read_providers(cfg.doc, "rule-providers", "rule-provider", cfg.rule_providers,
                        [&](RuleProviderDef& def, const Json& p, const std::string& owner) -> Status {
    std::string behavior = ascii_lower(string_of(p, "behavior"));
    if (behavior == "domain") def.behavior = "Domain";
    else if (behavior == "ipcidr") def.behavior = "IPCIDR";
    else if (behavior == "classical") def.behavior = "Classical";
    else return fail(fmt::format("{}: unsupported behavior type: {}", owner, string_of(p, "behavior")));
    std::string format = ascii_lower(string_of(p, "format"));
    if (format.empty() || format == "yaml") def.format = "YamlRule";
    else if (format == "text") def.format = "TextRule";
    else if (format == "mrs") def.format = "MrsRule";
    else return fail(fmt::format("{}: unsupported format type: {}", owner, string_of(p, "format")));
    if (def.vehicle == "Inline") {
      if (p.contains("payload") && p["payload"].is_array()) def.rule_count = static_cast<std::int64_t>(p["payload"].size());
    } else if (std::string path = string_of(p, "path"); !path.empty()) {
      fs::path file = TVN_TRY(provider_path(cfg.home, path, owner));
      if (auto text = read_file(file)) {
        if (def.format == "TextRule") {
          // Counts lines that hold something and don't start with '#'. The four lines "a.test",
          // "", "# note", "b.test" give 2; a lone "\r" left from a CRLF blank line isn't counted.
          std::istringstream lines(*text);
          for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != '#' && line.find_first_not_of(" \t\r") != std::string::npos) ++def.rule_count;
        } else if (def.format == "YamlRule") {
          if (auto doc = parse_yaml(*text); doc && doc->is_object() && doc->contains("payload") && (*doc)["payload"].is_array())
            def.rule_count = static_cast<std::int64_t>((*doc)["payload"].size());
        }
      }
    }
    return {};
  });
}

std::string group_kind(std::string_view type) {
  std::string t = ascii_lower(type);
  if (t == "select") return "Selector";
  if (t == "url-test") return "URLTest";
  if (t == "fallback") return "Fallback";
  if (t == "load-balance") return "LoadBalance";
  if (t == "relay") return "Relay";
  return "";
}

// Splits a rule line at the commas outside parentheses (logic rules nest their parts in them).
std::vector<std::string> split_rule(std::string_view line) {
  // "AND,((NETWORK,UDP),(DST-PORT,443)),REJECT" gives three parts: the inner commas are met at
  // depth 1 or 2 and stay in the middle part.
  std::vector<std::string> parts;
  int depth = 0;
  std::string cur;
  for (char c : line) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  // The last part is pushed even when empty, so the result has at least one element and the caller
  // may read parts[0] without a check. An empty line gives one empty part, which is no known rule
  // type.
  parts.push_back(cur);
  for (auto& p : parts) {
    p = std::string(trim_ascii_space(p));
  }
  return parts;
}

}  // namespace

// The table is built on the first call. Its keys are lower case, so the keyword is lowered before
// the lookup and "SS" finds the same kind as "ss". New keys must be lower case too.
std::string proxy_kind(std::string_view type) {
  static const std::map<std::string, std::string> kinds = {
      {"ss", "Shadowsocks"}, {"ssr", "ShadowsocksR"}, {"vmess", "Vmess"},     {"vless", "Vless"},
      {"trojan", "Trojan"},  {"socks5", "Socks5"},    {"http", "Http"},       {"snell", "Snell"},
      {"hysteria", "Hysteria"}, {"hysteria2", "Hysteria2"}, {"tuic", "Tuic"}, {"wireguard", "WireGuard"},
      {"ssh", "Ssh"},        {"mieru", "Mieru"},      {"anytls", "AnyTLS"},   {"direct", "Direct"},
      {"dns", "Dns"},        {"masque", "Masque"},    {"sudoku", "Sudoku"},   {"reject", "Reject"},
  };
  auto it = kinds.find(ascii_lower(type));
  return it == kinds.end() ? "" : it->second;
}

// Keys are upper case, matching the conversion before the lookup. IP-CIDR and IP-CIDR6 share one
// kind, so the keyword can't be recovered from the result.
std::string rule_kind(std::string_view keyword) {
  static const std::map<std::string, std::string> kinds = {
      {"DOMAIN", "Domain"}, {"DOMAIN-SUFFIX", "DomainSuffix"}, {"DOMAIN-KEYWORD", "DomainKeyword"},
      {"DOMAIN-REGEX", "DomainRegex"}, {"DOMAIN-WILDCARD", "DomainWildcard"}, {"GEOSITE", "GeoSite"},
      {"GEOIP", "GeoIP"}, {"SRC-GEOIP", "SrcGeoIP"}, {"IP-ASN", "IPASN"}, {"SRC-IP-ASN", "SrcIPASN"},
      {"IP-CIDR", "IPCIDR"}, {"IP-CIDR6", "IPCIDR"}, {"SRC-IP-CIDR", "SrcIPCIDR"}, {"IP-SUFFIX", "IPSuffix"},
      {"SRC-IP-SUFFIX", "SrcIPSuffix"}, {"SRC-PORT", "SrcPort"}, {"DST-PORT", "DstPort"}, {"IN-PORT", "InPort"},
      {"DSCP", "DSCP"}, {"IN-USER", "InUser"}, {"IN-NAME", "InName"}, {"IN-TYPE", "InType"},
      {"PROCESS-NAME", "ProcessName"}, {"PROCESS-PATH", "ProcessPath"},
      {"PROCESS-NAME-REGEX", "ProcessNameRegex"}, {"PROCESS-PATH-REGEX", "ProcessPathRegex"},
      {"PROCESS-NAME-WILDCARD", "ProcessNameWildcard"}, {"PROCESS-PATH-WILDCARD", "ProcessPathWildcard"},
      {"MATCH", "Match"}, {"RULE-SET", "RuleSet"}, {"NETWORK", "Network"}, {"UID", "Uid"},
      {"SUB-RULE", "SubRules"}, {"AND", "AND"}, {"OR", "OR"}, {"NOT", "NOT"},
  };
  auto it = kinds.find(upper(keyword));
  return it == kinds.end() ? "" : it->second;
}

Result<CoreConfig> parse_core_config(std::string_view text, const fs::path& home) {
  CoreConfig cfg;
  cfg.home = home;
  Json doc = TVN_TRY(parse_yaml(text));
  // A null document counts as an empty mapping, which leaves the settings at their defaults.
  if (doc.is_null()) doc = Json::object();
  if (!doc.is_object()) return fail("configuration is not a mapping");
  // Copied, not moved: the rest of this function goes on reading `doc`, and group_docs points into
  // it.
  cfg.doc = doc;

  cfg.port = TVN_TRY(port_of(doc, "port"));
  cfg.socks_port = TVN_TRY(port_of(doc, "socks-port"));
  cfg.redir_port = TVN_TRY(port_of(doc, "redir-port"));
  cfg.tproxy_port = TVN_TRY(port_of(doc, "tproxy-port"));
  cfg.mixed_port = TVN_TRY(port_of(doc, "mixed-port"));
  if (doc.contains("external-controller") && !doc["external-controller"].is_null()) {
    std::string ctl = text_of(doc["external-controller"]);
    if (!ctl.empty()) {
      // Only the presence of a colon is checked; the address is stored as written and its port
      // isn't parsed here.
      auto colon = ctl.rfind(':');
      if (colon == std::string::npos) return fail(fmt::format("external-controller: missing port in address {}", ctl));
      cfg.external_controller = ctl;
    }
  }
  cfg.secret = string_of(doc, "secret");
  // Leaving the key out keeps the default "rule", but an explicit null reads as empty text and is
  // refused. The log level below behaves the same way.
  if (doc.contains("mode")) {
    cfg.mode = ascii_lower(string_of(doc, "mode"));
    if (cfg.mode != "rule" && cfg.mode != "global" && cfg.mode != "direct")
      return fail(fmt::format("invalid mode: {}", string_of(doc, "mode")));
  }
  if (doc.contains("log-level")) {
    cfg.log_level = ascii_lower(string_of(doc, "log-level"));
    static const std::set<std::string> levels = {"debug", "info", "warning", "error", "silent"};
    if (!levels.contains(cfg.log_level)) return fail(fmt::format("invalid log-level: {}", string_of(doc, "log-level")));
  }

  // With the built-in names in the set from the start, groups and rules can use them undeclared,
  // and a proxy or group that takes one is refused as a duplicate.
  std::set<std::string> names = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE", "GLOBAL"};
  if (doc.contains("proxies") && !doc["proxies"].is_null()) {
    if (!doc["proxies"].is_array()) return fail("proxies: must be a list");
    const Json& list = doc["proxies"];
    for (std::size_t i = 0; i < list.size(); ++i) {
      ProxyDef def = TVN_TRY(read_proxy(list[i], i, ""));
      if (!names.insert(def.name).second) return fail(fmt::format("proxy {} is the duplicate name", def.name));
      cfg.proxies.push_back(std::move(def));
    }
  }
  // Must come before the groups, which look up both provider names and the proxies the providers
  // hold.
  TVN_TRY(read_proxy_providers(cfg));
  // Provider proxies join the set without a duplicate check, so one may share its name with a
  // proxy of the file. A group with such a name is still refused below.
  for (const auto& provider : cfg.proxy_providers)
    for (const auto& p : provider.proxies) names.insert(p.name);

  // The first pass only collects names, so that a group can list another one declared further
  // down. The pointers stay valid because `doc` isn't changed afterwards.
  std::vector<const Json*> group_docs;
  if (doc.contains("proxy-groups") && !doc["proxy-groups"].is_null()) {
    if (!doc["proxy-groups"].is_array()) return fail("proxy-groups: must be a list");
    for (const auto& g : doc["proxy-groups"]) {
      if (!g.is_object()) return fail("proxy group: not a mapping");
      std::string name = string_of(g, "name");
      if (name.empty()) return fail("proxy group: missing name");
      if (!names.insert(name).second) return fail(fmt::format("proxy group {} is the duplicate name", name));
      group_docs.push_back(&g);
    }
  }
  for (const Json* gp : group_docs) {
    const Json& g = *gp;
    GroupDef def;
    def.name = string_of(g, "name");
    def.type = group_kind(string_of(g, "type"));
    if (def.type.empty())
      return fail(fmt::format("proxy group[{}]: unsupported group type: {}", def.name, string_of(g, "type")));
    if (g.contains("proxies") && g["proxies"].is_array())
      for (const auto& m : g["proxies"]) {
        std::string member = text_of(m);
        if (!names.contains(member)) return fail(fmt::format("proxy group[{}]: '{}' not found", def.name, member));
        def.proxies.push_back(member);
      }
    if (g.contains("use") && g["use"].is_array())
      for (const auto& u : g["use"]) {
        std::string provider = text_of(u);
        auto it = std::find_if(cfg.proxy_providers.begin(), cfg.proxy_providers.end(),
                               [&](const ProxyProviderDef& p) { return p.name == provider; });
        if (it == cfg.proxy_providers.end())
          return fail(fmt::format("proxy group[{}]: proxy provider {} not found", def.name, provider));
        def.use.push_back(provider);
        // The provider's proxies follow the members named directly, and a name already listed is
        // added again.
        for (const auto& p : it->proxies) def.proxies.push_back(p.name);
      }
    // Tested before include-all is expanded. A group that uses a provider without proxies passes,
    // since `use` isn't empty, and can end up with no members.
    if (def.proxies.empty() && def.use.empty() && !bool_of(g, "include-all") && !bool_of(g, "include-all-proxies"))
      return fail(fmt::format("proxy group[{}]: `use` or `proxies` missing", def.name));
    // Adds the file's own proxies that aren't members yet, after the existing ones. With proxies
    // a, b, c and the member b the order becomes b, a, c.
    if (bool_of(g, "include-all") || bool_of(g, "include-all-proxies"))
      for (const auto& p : cfg.proxies)
        if (std::find(def.proxies.begin(), def.proxies.end(), p.name) == def.proxies.end()) def.proxies.push_back(p.name);
    def.url = string_of(g, "url");
    def.expected_status = string_of(g, "expected-status");
    def.hidden = bool_of(g, "hidden");
    def.icon = string_of(g, "icon");
    cfg.groups.push_back(std::move(def));
  }

  // Rule providers come before the rules because a RULE-SET rule needs its provider to exist and
  // copies its count.
  TVN_TRY(read_rule_providers(cfg));
  if (doc.contains("rules") && !doc["rules"].is_null()) {
    if (!doc["rules"].is_array()) return fail("rules: must be a list");
    const Json& list = doc["rules"];
    std::set<std::string> sub_rules;
    if (doc.contains("sub-rules") && doc["sub-rules"].is_object())
      for (auto it = doc["sub-rules"].begin(); it != doc["sub-rules"].end(); ++it) sub_rules.insert(it.key());
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::string line = text_of(list[i]);
      auto parts = split_rule(line);
      RuleDef rule;
      rule.type = rule_kind(parts[0]);
      if (rule.type.empty()) return fail(fmt::format("rules[{}] [{}] error: unsupported rule type: {}", i, line, parts[0]));
      // MATCH has no payload, so in "MATCH,DIRECT" the target is the second part, while
      // "DOMAIN,a.test,DIRECT" has it third. Parts after the target are ignored.
      if (rule.type == "Match") {
        if (parts.size() < 2) return fail(fmt::format("rules[{}] [{}] error: format invalid", i, line));
        rule.target = parts[1];
      } else {
        if (parts.size() < 3) return fail(fmt::format("rules[{}] [{}] error: format invalid", i, line));
        rule.payload = parts[1];
        rule.target = parts[2];
      }
      // The target of a SUB-RULE names an entry of "sub-rules", not a proxy or group, so it is
      // looked up in a set of its own.
      if (rule.type == "SubRules") {
        if (!sub_rules.contains(rule.target))
          return fail(fmt::format("rules[{}] [{}] error: sub-rule [{}] not found", i, line, rule.target));
      } else if (!names.contains(rule.target)) {
        return fail(fmt::format("rules[{}] [{}] error: proxy [{}] not found", i, line, rule.target));
      }
      if (rule.type == "RuleSet") {
        auto it = std::find_if(cfg.rule_providers.begin(), cfg.rule_providers.end(),
                               [&](const RuleProviderDef& p) { return p.name == rule.payload; });
        if (it == cfg.rule_providers.end())
          return fail(fmt::format("rules[{}] [{}] error: rule set [{}] not found", i, line, rule.payload));
        // Other kinds of rule keep the size -1.
        rule.size = it->rule_count;
      }
      cfg.rules.push_back(std::move(rule));
    }
  }
  return cfg;
}

// Only this path sets cfg.file; a configuration parsed directly from text has it empty.
Result<CoreConfig> load_core_config(const fs::path& file, const fs::path& home) {
  std::string text = TVN_TRY(read_file(file));
  CoreConfig cfg = TVN_TRY(parse_core_config(text, home));
  cfg.file = file;
  return cfg;
}

}  // namespace tolvane::peers::core
