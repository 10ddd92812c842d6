/*
 * Pins what the command gate answers for the tables that build_grant_tables returns. The tests
 * hand the tables to a gate and call admit with a command and a call origin; an admitted call
 * carries its route and the matching grants, from which scopes_of gets the scopes that
 * scopes_admit weighs against a value. One test reads the tables directly and pins their totals,
 * and the last checks glob_match alone. The counts follow the tables, so a grant added or dropped
 * there has to be matched here.
 */
#include "platform/manifest/command-gate.h"

#include <gtest/gtest.h>

namespace tolvane::platform::manifest {
namespace {

// A call origin that defaults to the program's own top frame, so a row passes the two flags only
// when it departs from that.
CallOrigin from(std::string window, std::string webview, bool top = true, bool own = true) {
  return {std::move(window), std::move(webview), top, own};
}

TEST(CommandGate, PermissionTable) {
  const GrantTables tables = build_grant_tables();
  const CommandGate gate(tables);
  // A row that expects refusal has 0 in `grants`, but the loop moves on before comparing it. An
  // admitted row with 0 expects an application command, one with more a plugin command.
  // "plugin:dialog|message" matches four grants from main/main and three from popup/main: every
  // grant names the window "main", and only some name the webview "main" as well.
  struct Row {
    const char* command;
    CallOrigin origin;
    bool admitted;
    std::size_t grants;  // matching grants when admitted
  } rows[] = {
      // Application commands go to the dispatcher from any window of the program's own top frame.
      {"get_profiles", from("main", "main"), true, 0},
      {"get_profiles", from("settings", "settings"), true, 0},
      {"patch_zelto_config", from("", ""), true, 0},
      {"plugin:__channel__|fetch", from("other", "other"), true, 0},
      // The mend: sub-frames and pages of other origins call nothing, not even application commands.
      {"get_profiles", from("main", "main", false, true), false, 0},
      {"get_profiles", from("main", "main", true, false), false, 0},
      {"plugin:mihomo|get_proxies", from("main", "main", false, true), false, 0},
      {"plugin:mihomo|get_proxies", from("main", "main", true, false), false, 0},
      // Granted plugin commands from the window "main".
      {"plugin:mihomo|get_proxies", from("main", "main"), true, 1},
      {"plugin:mihomo|restart", from("main", "main"), true, 1},
      {"plugin:mihomo|upgrade_core", from("main", "main"), true, 1},
      {"plugin:mihomo|upgrade_ui", from("main", "main"), true, 1},
      {"plugin:mihomo|upgrade_geo", from("main", "main"), true, 1},
      {"plugin:mihomo|update_controller", from("main", "main"), true, 1},
      {"plugin:mihomo|update_secret", from("main", "main"), true, 1},
      {"plugin:event|listen", from("main", "main"), true, 1},
      {"plugin:window|minimize", from("main", "main"), true, 2},
      {"plugin:window|set_theme", from("main", "main"), true, 1},
      {"plugin:fs|read_text_file", from("main", "main"), true, 6},
      {"plugin:fs|exists", from("main", "main"), true, 7},
      {"plugin:fs|write_file", from("main", "main"), true, 1},
      {"plugin:dialog|message", from("main", "main"), true, 4},
      {"plugin:http|fetch", from("main", "main"), true, 3},
      {"plugin:updater|check", from("main", "main"), true, 3},
      {"plugin:opener|open_url", from("main", "main"), true, 1},
      {"plugin:app|version", from("main", "main"), true, 1},
      {"plugin:clipboard-manager|read_text", from("main", "main"), true, 1},
      // The webview pattern alone admits where the window label differs.
      {"plugin:mihomo|get_proxies", from("popup", "main"), true, 1},
      {"plugin:dialog|message", from("popup", "main"), true, 3},
      {"plugin:event|listen", from("popup", "main"), false, 0},
      // Other window labels: no plugin command; labels match case-sensitively and whole.
      {"plugin:mihomo|get_proxies", from("settings", "settings"), false, 0},
      {"plugin:event|listen", from("Main", "Main"), false, 0},
      {"plugin:event|listen", from("main2", "main2"), false, 0},
      {"plugin:event|listen", from("mai", "mai"), false, 0},
      // Not granted anywhere.
      {"plugin:window|destroy", from("main", "main"), false, 0},
      {"plugin:window|set_background_color", from("main", "main"), false, 0},
      {"plugin:window|set_enabled", from("main", "main"), false, 0},
      {"plugin:webview|clear_all_browsing_data", from("main", "main"), false, 0},
      {"plugin:clipboard-manager|clear", from("main", "main"), false, 0},
      {"plugin:deep-link|register", from("main", "main"), false, 0},
      {"plugin:fs|remove", from("main", "main"), false, 0},
      {"plugin:fs|mkdir", from("main", "main"), false, 0},
      {"plugin:fs|write_text_file", from("main", "main"), false, 0},
      {"plugin:shell|execute", from("main", "main"), false, 0},
      {"plugin:shell|spawn", from("main", "main"), false, 0},
      {"plugin:shell|open", from("main", "main"), false, 0},
      {"plugin:window-state|save_window_state", from("main", "main"), false, 0},
      {"plugin:window-state|restore_state", from("main", "main"), false, 0},
      {"plugin:system-info|get_system_info", from("main", "main"), false, 0},
      {"plugin:mihomo", from("main", "main"), false, 0},
      {"plugin:|", from("main", "main"), false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.command) + " from " + r.origin.window_label + "/" + r.origin.webview_label +
                 (r.origin.top_frame ? "" : " (sub-frame)") + (r.origin.own_origin ? "" : " (foreign)"));
    auto a = gate.admit(r.command, r.origin);
    // A mismatch ends the whole test here, so rows after the first wrong one are not tried; the
    // trace above tells which row it was. The error is read only when there is one.
    ASSERT_EQ(a.has_value(), r.admitted) << (a ? "" : a.error().message());
    if (!a) {
      EXPECT_NE(a.error().message().find(r.command), std::string::npos) << a.error().message();
      continue;
    }
    EXPECT_EQ(a->grants.size(), r.grants);
    // The count doubles as the route: "plugin:__channel__|fetch" is admitted with no grant and so
    // expected on the application route, in spite of its "plugin:" prefix.
    EXPECT_EQ(a->route, r.grants ? Route::Plugin : Route::Application);
  }
}

TEST(CommandGate, TableHasTheResolvedShape) {
  const GrantTables t = build_grant_tables();
  // Totals over every grant of every key; a key may hold several grants, hence 324 grants under
  // 227 keys.
  std::size_t grants = 0, with_webview = 0, scoped = 0;
  for (const auto& [key, list] : t.grants)
    for (const Grant& g : list) {
      ++grants;
      with_webview += g.webviews.size() == 1 && g.webviews[0] == "main";
      scoped += g.scope_id.has_value();
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << key;
      EXPECT_EQ(g.context, GrantContext::Local);
    }
  EXPECT_EQ(t.grants.size(), 227u);
  EXPECT_EQ(grants, 324u);
  EXPECT_EQ(with_webview, 87u);
  EXPECT_EQ(scoped, 6u);
  // With no denials in the tables, none of the refusals in PermissionTable can come from a deny
  // entry.
  EXPECT_TRUE(t.denied.empty());
  EXPECT_EQ(t.command_scopes.size(), 6u);
  ASSERT_EQ(t.global_scopes.count("fs"), 1u);
  EXPECT_EQ(t.global_scopes.at("fs").allow.size(), 34u);
  for (const auto& c : mihomo_commands()) EXPECT_EQ(t.grants.count(command_key("mihomo", c)), 1u) << c;
  EXPECT_EQ(mihomo_commands().size(), 39u);
}

TEST(CommandGate, ScopesOfAdmittedCalls) {
  const GrantTables tables = build_grant_tables();
  const CommandGate gate(tables);
  // Goes through admit first, as scopes_of takes an admitted call, not a command name. The check
  // is not a fatal one because GoogleTest's ASSERT_ macros return without a value and so do not
  // compile in a lambda that returns one.
  auto scopes = [&](const char* command) {
    auto a = gate.admit(command, from("main", "main"));
    EXPECT_TRUE(a.has_value()) << command;
    return gate.scopes_of(*a);
  };
  // `field` tells scopes_admit what the value is: "url" in the opener and http rows, "path" in the
  // fs rows. The url rows expect http and https to pass, and mailto, file, javascript and ftp to
  // be refused.
  struct Row {
    const char* command;
    const char* field;
    const char* value;
    bool admitted;
  } rows[] = {
      {"plugin:opener|open_url", "url", "https://example.org/page", true},
      {"plugin:opener|open_url", "url", "http://127.0.0.1:9090/ui", true},
      {"plugin:opener|open_url", "url", "mailto:someone@example.org", false},
      {"plugin:opener|open_url", "url", "file:///etc/passwd", false},
      {"plugin:opener|open_url", "url", "javascript:alert(1)", false},
      {"plugin:http|fetch", "url", "https://api.example.org/v2/config.php", true},
      {"plugin:http|fetch", "url", "http://127.0.0.1/", true},
      {"plugin:http|fetch", "url", "ftp://example.org/file", false},
      {"plugin:http|fetch_send", "url", "https://a/b", true},
      {"plugin:fs|read_text_file", "path", "/home/user/.config/x.yaml", true},
      {"plugin:fs|read_text_file", "path", "/etc/hosts", true},
      {"plugin:fs|write_file", "path", "/tmp/out.zip", true},
  };
  for (const Row& r : rows)
    EXPECT_EQ(scopes_admit(scopes(r.command), r.field, r.value), r.admitted) << r.command << " " << r.value;
  EXPECT_EQ(scopes("plugin:http|fetch").size(), 1u);  // only the last of its three grants names a scope
  // Admitted by one grant that names no scope, so the list is empty although the call goes
  // through.
  EXPECT_EQ(scopes("plugin:event|listen").size(), 0u);
}

TEST(CommandGate, GlobMatching) {
  // The pattern has to cover the whole text, case included: "main" refuses "main " and "Main". A
  // star takes any run of characters, even none or one with slashes; a question mark takes exactly
  // one, so "m?in" refuses "mn". For "a*b*c" on "axxbyyc" the stars take "xx" and "yy"; without
  // the closing "c" the match fails.
  struct Row {
    const char* pattern;
    const char* text;
    bool match;
  } rows[] = {
      {"main", "main", true},      {"main", "Main", false},  {"main", "main ", false}, {"main", "", false},
      {"*", "", true},             {"m*", "main", true},     {"*n", "main", true},     {"m?in", "main", true},
      {"m?in", "mn", false},       {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
      {"http://*", "https://x", false}, {"**", "/any/path", true},
  };
  for (const Row& r : rows) EXPECT_EQ(glob_match(r.pattern, r.text), r.match) << r.pattern << " ~ " << r.text;
  // Many stars against a long non-matching text stays fast (no exponential backtracking).
  EXPECT_FALSE(glob_match("*a*a*a*a*a*a*a*a*b", std::string(5000, 'a')));
}

}  // namespace
}  // namespace tolvane::platform::manifest
