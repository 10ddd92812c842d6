/*
 * Builds the program's application manifest from literals, the grant tables and the embedded
 * assets, and provides the small version and URL parsers it needs. generate_context fills the
 * plain fields first, then builds the grant tables, checks their window names and derives the
 * permission manifests from them, so that order matters. Permissions are tied together by
 * identifier strings alone: a command's underscores become dashes behind "allow-" or "deny-", and
 * default sets refer to those spellings. The parsers report bad input as an error, which
 * generate_context turns into an exception.
 */
#include "platform/manifest/app-manifest.h"

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

namespace tolvane::platform::manifest {

namespace {

// Accepts plain decimal digits only: "0" passes, while "01", "", "-1" and "12a" fail, as does a
// number too large for 64 bits. The end pointer check is what refuses trailing characters.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

// Every published plugin group carries an allow and a deny permission per command, and a default
// set; the program's own controller plugin is described the same way.
PermissionManifest manifest_for_commands(const std::vector<std::string>& commands,
                                         std::vector<std::string> default_permissions) {
  // For "write_text_file" this gives "allow-write-text-file" and "deny-write-text-file", while the
  // command inside keeps its underscores. A command listed twice just overwrites its own two
  // entries. The default identifiers are taken as given, without checking that such permissions
  // exist.
  PermissionManifest m;
  m.default_set = {"default", "", std::move(default_permissions)};
  for (const auto& c : commands) {
    std::string dashed = c;
    for (char& ch : dashed)
      if (ch == '_') ch = '-';
    m.permissions["allow-" + dashed] = Permission{"allow-" + dashed, {c}, {}, {}, {}, {}};
    m.permissions["deny-" + dashed] = Permission{"deny-" + dashed, {}, {c}, {}, {}, {}};
  }
  return m;
}

// Must spell identifiers exactly as manifest_for_commands does, since the default sets made here
// refer to its entries by name.
std::vector<std::string> allow_all(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (auto c : commands) {
    for (char& ch : c)
      if (ch == '_') ch = '-';
    out.push_back("allow-" + c);
  }
  return out;
}

// Commands of a plugin group as the grant table names them.
std::vector<std::string> granted_commands(const GrantTables& t, std::string_view plugin) {
  std::vector<std::string> out;
  // With an empty command the key is just the part shared by the whole group, so cutting it off
  // leaves the bare command name.
  const std::string prefix = command_key(plugin, "");
  for (const auto& [key, grants] : t.grants)
    if (key.starts_with(prefix)) out.push_back(key.substr(prefix.size()));
  return out;
}

std::map<std::string, PermissionManifest> build_permission_manifests(const GrantTables& t) {
  std::map<std::string, PermissionManifest> m;
  const char* core_groups[] = {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"};
  for (auto g : core_groups) {
    // The grant table is asked with the bare group name, but the manifest is stored with "core:"
    // in front. A group without grants still gets an entry, with no permissions and an empty
    // default set.
    auto commands = granted_commands(t, g);
    m["core:" + std::string(g)] = manifest_for_commands(commands, allow_all(commands));
  }
  // Holds no permissions of its own, only references to the default sets of the groups built
  // above. A group added to core_groups is not part of the core default until it is named here
  // too.
  m["core"] = PermissionManifest{{"default", "",
                                  {"core:path:default", "core:event:default", "core:window:default",
                                   "core:webview:default", "core:app:default", "core:image:default",
                                   "core:resources:default", "core:menu:default", "core:tray:default"}},
                                 {},
                                 {}};
  for (auto g : {"autostart", "deep-link", "dialog", "http", "notification", "opener", "process", "updater"}) {
    auto commands = granted_commands(t, g);
    m[g] = manifest_for_commands(commands, allow_all(commands));
  }
  // Their default sets are empty, so each command of these two groups has to be allowed by its own
  // identifier.
  for (auto g : {"clipboard-manager", "global-shortcut"}) m[g] = manifest_for_commands(granted_commands(t, g), {});
  {
    auto commands = granted_commands(t, "fs");
    // Added to the commands found in the grant table so that their allow and deny permissions
    // exist as well. One that is already granted does no harm as a duplicate.
    for (auto c : {"copy_file", "create", "mkdir", "remove", "rename", "size", "truncate", "write_text_file"})
      commands.push_back(c);
    PermissionManifest fs = manifest_for_commands(commands, {"allow-exists", "allow-read-text-file"});
    // Adds a permission with paths but no commands. It writes into fs by reference, so the calls
    // have to come before fs is moved into the map.
    auto scoped = [&](std::string id, std::vector<std::string> paths) {
      std::vector<ScopeValue> allow;
      for (auto& p : paths) allow.push_back(ScopeValue{{"path", p}});
      fs.permissions[id] = Permission{id, {}, {}, allow, {}, {}};
    };
    scoped("scope-app", {"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*",
                         "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"});
    scoped("scope-app-recursive", {"$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA",
                                   "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**"});
    scoped("scope-appcache", {"$APPCACHE", "$APPCACHE/*"});
    scoped("scope-appcache-recursive", {"$APPCACHE", "$APPCACHE/**"});
    scoped("scope-appconfig", {"$APPCONFIG", "$APPCONFIG/*"});
    scoped("scope-appconfig-recursive", {"$APPCONFIG", "$APPCONFIG/**"});
    fs.sets["read-all"] = {"read-all", "", {"allow-exists", "allow-read-file", "allow-read-text-file", "allow-read-dir",
                                            "allow-stat", "allow-lstat", "allow-fstat"}};
    fs.sets["write-all"] = {"write-all", "", {"allow-write", "allow-write-file", "allow-mkdir", "allow-remove"}};
    m["fs"] = std::move(fs);
  }
  m["mihomo"] = manifest_for_commands(mihomo_commands(), allow_all(mihomo_commands()));
  // Present but granted nowhere: the pages can start no process and keep no window state themselves.
  m["shell"] = manifest_for_commands({"execute", "kill", "open", "spawn", "stdin_write"}, {"allow-open"});
  m["window-state"] = manifest_for_commands({"filename", "restore_state", "save_window_state"},
                                            {"allow-filename", "allow-restore-state", "allow-save-window-state"});
  return m;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // The build part is cut off first because it may contain a dash: "1.2.3+b-7" has build "b-7" and
  // no pre-release, which a search for the dash first would split wrongly.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) return fail(fmt::format("invalid version: {}", text));
  }
  // Only the first dash separates, so "1.0.0-rc-1" has the pre-release "rc-1". Apart from being
  // non-empty, the text of both parts is not checked.
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre.empty()) return fail(fmt::format("invalid version: {}", text));
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    const std::string_view piece = i < 2 ? core.substr(0, dot) : core;
    if ((i < 2 && dot == std::string_view::npos) || !parse_number(piece, *parts[i]))
      return fail(fmt::format("invalid version: {}", text));
    if (i < 2) core = core.substr(dot + 1);
  }
  return v;
}

Result<ParsedUrl> parse_simple_url(std::string_view text) {
  ParsedUrl u;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail(fmt::format("invalid URL: {}", text));
  u.scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::uint64_t port = 0;
    // The range test keeps the cast to 16 bits from losing digits. A colon with nothing after it
    // is refused too; without a colon the port keeps its default.
    if (!parse_number(authority.substr(colon + 1), port) || port == 0 || port > 65535)
      return fail(fmt::format("invalid URL: {}", text));
    u.port = static_cast<std::uint16_t>(port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return fail(fmt::format("invalid URL: {}", text));
  u.host = std::string(authority);
  return u;
}

AppManifest generate_context() {
  // A failed parse of a literal is a build fault; it ends the constructing thread with a fatal
  // error that start-up reports as a failed context creation.
  auto must = [](auto result) {
    if (!result) throw std::runtime_error(result.error().message());
    return std::move(*result);
  };

  AppManifest m;
  m.product_name = "TolvaneVPN";
  m.version = "2.0.2";
  m.identifier = kAppIdentifier;
  m.asset_protocol = {{"**"}, {}};
  m.capabilities = {"desktop-capability", "desktop-windows-capability", "migrated"};
  m.dev_url = must(parse_simple_url("http://127.0.0.1:3000/"));
  m.frontend_dist = "../dist";
  m.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico",   "icons/Assets.car"};
  m.external_bin = {"sidecar/zelto-mihomo", "sidecar/zelto-mihomo-alpha"};

  // The two schemes form a JSON array inside nested objects, the shape deep_link_schemes walks
  // through.
  m.plugins["deep-link"] = {{"desktop", {{"schemes", {"clash", "clash-zelto"}}}}};
  m.plugins["updater"] = {
      {"endpoints", {"https://127.0.0.1:8443/v2/update.php"}},
      {"pubkey",
       "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNkQ3Q0JEODQwQzJEODhBNApSV1NraUMwTWhMMThiZEsxUm1WMFk0aHpY"
       "UXFVRktQYnRRZ3lMT1RTNnoxRnRHVzBXTU43b2FKUAo="},
      {"windows", {{"installMode", "passive"}}}};

  m.package_name = m.product_name;
  // Reads m.version, which therefore has to be set before; "2.0.2" gives 2, 0 and 2 with no
  // pre-release or build.
  m.package_version = must(parse_semantic_version(m.version));
  m.authors = "TolvaneVPN maintainers";
  m.description = "TolvaneVPN";
  m.crate_name = "tolvanevpn";

  m.grant_tables = build_grant_tables();
  // The comparison is exact, so a wildcard or a second window in any grant ends the construction
  // with an exception.
  for (const auto& [key, grants] : m.grant_tables.grants)
    for (const auto& g : grants)
      for (const auto& w : g.windows)
        if (w != "main") throw std::runtime_error("invalid window pattern: " + w);
  m.permission_manifests = build_permission_manifests(m.grant_tables);
  // Held through a shared pointer to const, so copies of the manifest share one table and cannot
  // change it through this pointer.
  m.assets = std::make_shared<const AssetTable>(embedded_asset_data());
  return m;
}

// A missing or wrongly typed level gives an empty list rather than an error, and entries that are
// not strings are skipped. The manifest built above yields "clash" and "clash-zelto".
std::vector<std::string> deep_link_schemes(const AppManifest& manifest) {
  std::vector<std::string> out;
  auto entry = manifest.plugins.find("deep-link");
  if (entry == manifest.plugins.end()) return out;
  const auto desktop = entry->second.find("desktop");
  if (desktop == entry->second.end() || !desktop->is_object()) return out;
  const auto schemes = desktop->find("schemes");
  if (schemes == desktop->end() || !schemes->is_array()) return out;
  for (const auto& s : *schemes)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

}  // namespace tolvane::platform::manifest
