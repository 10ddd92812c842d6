/*
 * Pins the generated manifest to values written out here and checks the two text parsers next to
 * it. The first two tests each take a fresh manifest from generate_context(), so a change of the
 * program's identity, plugins or permission sets must be made here as well.
 */
#include "platform/manifest/app-manifest.h"

#include <gtest/gtest.h>

namespace tolvane::platform::manifest {
namespace {

TEST(AppManifest, IdentityPluginsAndPackage) {
  const AppManifest m = generate_context();
  EXPECT_EQ(m.product_name, "TolvaneVPN");
  EXPECT_EQ(m.version, "2.0.2");
  EXPECT_EQ(m.package_name + "/" + m.version, "TolvaneVPN/2.0.2");  // the IP-lookup user agent
  EXPECT_EQ(m.package_version, (SemanticVersion{2, 0, 2, "", ""}));
  EXPECT_EQ(m.crate_name, "tolvanevpn");
  EXPECT_FALSE(m.content_security_policy.has_value());
  EXPECT_EQ(m.asset_protocol.allow, std::vector<std::string>{"**"});
  EXPECT_TRUE(m.asset_protocol.deny.empty());
  EXPECT_EQ(m.capabilities, (std::vector<std::string>{"desktop-capability", "desktop-windows-capability", "migrated"}));
  EXPECT_EQ(m.dev_url.port, 3000);
  EXPECT_EQ(m.dev_url.path, "/");
  EXPECT_EQ(m.external_bin, (std::vector<std::string>{"sidecar/zelto-mihomo", "sidecar/zelto-mihomo-alpha"}));
  // Together with the two lookups by name below, the count shows that no other plugin is
  // configured.
  ASSERT_EQ(m.plugins.size(), 2u);
  EXPECT_EQ(m.plugins.at("deep-link"), nlohmann::json::parse(R"({"desktop":{"schemes":["clash","clash-zelto"]}})"));
  const auto& updater = m.plugins.at("updater");
  EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
  EXPECT_EQ(updater.at("windows").at("installMode"), "passive");
  // Must stop the test on failure, because indexing a constant list past its end is undefined.
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  EXPECT_TRUE(updater.at("endpoints")[0].get<std::string>().ends_with("/v2/update.php"));
  EXPECT_TRUE(updater.at("endpoints")[0].get<std::string>().starts_with("https://"));
  ASSERT_NE(m.assets, nullptr);
  EXPECT_NE(m.assets->find("/index.html"), nullptr);
}

TEST(AppManifest, PermissionManifests) {
  const AppManifest m = generate_context();
  std::vector<std::string> names;
  for (const auto& [name, _] : m.permission_manifests) names.push_back(name);
  // The comparison includes order, so the manifests have to iterate in the byte order listed.
  EXPECT_EQ(names, (std::vector<std::string>{"autostart", "clipboard-manager", "core", "core:app", "core:event",
                                             "core:image", "core:menu", "core:path", "core:resources", "core:tray",
                                             "core:webview", "core:window", "deep-link", "dialog", "fs",
                                             "global-shortcut", "http", "mihomo", "notification", "opener", "process",
                                             "shell", "updater", "window-state"}));
  EXPECT_TRUE(m.permission_manifests.at("clipboard-manager").default_set.permissions.empty());
  EXPECT_TRUE(m.permission_manifests.at("global-shortcut").default_set.permissions.empty());
  // Nine is the number of "core:" names in the list above.
  EXPECT_EQ(m.permission_manifests.at("core").default_set.permissions.size(), 9u);
  EXPECT_EQ(m.permission_manifests.count("system-info"), 0u);
  const auto& mihomo = m.permission_manifests.at("mihomo");
  EXPECT_EQ(mihomo.default_set.permissions.size(), 39u);
  EXPECT_EQ(mihomo.default_set.permissions.front(), "allow-update-controller");
  // Twice the 39 commands: one allow and one deny permission for each, with underscores turned
  // into hyphens, as in get_proxies and "allow-get-proxies".
  EXPECT_EQ(mihomo.permissions.size(), 78u);
  EXPECT_EQ(mihomo.permissions.at("allow-get-proxies").commands_allow, std::vector<std::string>{"get_proxies"});
  EXPECT_EQ(mihomo.permissions.at("deny-get-proxies").commands_deny, std::vector<std::string>{"get_proxies"});
  for (const auto& [name, pm] : m.permission_manifests)
    if (name != "fs") { EXPECT_TRUE(pm.sets.empty()) << name; }
}

TEST(AppManifest, VersionAndAddressParsing) {
  // The refused rows each break one rule: a missing third number, a leading zero, an empty part
  // after the hyphen, letters for numbers, a fourth number, and no text at all.
  struct Row {
    const char* text;
    bool ok;
  } versions[] = {{"2.0.2", true}, {"1.2.3-beta.1+7", true}, {"2.0", false}, {"02.0.1", false},
                  {"2.0.2-", false}, {"a.b.c", false}, {"1.2.3.4", false}, {"", false}};
  for (const Row& r : versions) EXPECT_EQ(parse_semantic_version(r.text).has_value(), r.ok) << r.text;
  auto v = parse_semantic_version("1.2.3-beta.1+7");
  EXPECT_EQ(*v, (SemanticVersion{1, 2, 3, "beta.1", "7"}));
  // An address needs a scheme and a port other than 0; a missing path is read as "/".
  EXPECT_FALSE(parse_simple_url("127.0.0.1:3000").has_value());
  EXPECT_FALSE(parse_simple_url("http://127.0.0.1:0/").has_value());
  EXPECT_EQ(parse_simple_url("http://127.0.0.1:3000")->path, "/");
}

}  // namespace
}  // namespace tolvane::platform::manifest
