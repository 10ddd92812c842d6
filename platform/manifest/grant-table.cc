/*
 * Expands a compact list of counts into the permission tables the command gate reads.
 * resolved_capabilities() says, per plugin and command, how many grants exist, how many leading
 * ones are tied to a webview and which scope id the last one carries; build_grant_tables() turns
 * that into Grant records under the command's key. It then fills the scopes, by number for
 * commands and by plugin name for fs, so the ids in the list must match those filled in at the
 * end.
 */
#include "platform/manifest/grant-table.h"

#include <string_view>

namespace tolvane::platform::manifest {

namespace {

constexpr std::string_view kMainLabel = "main";

// How the capabilities resolve for one command: the number of grants, how many of them (the first
// ones) carry the webview pattern "main", and the scope id carried by the last grant, if any.
struct CommandGrants {
  // A view, not a copy: it points at a literal or at a string of the static list in
  // mihomo_commands(), both of which live until the program ends.
  std::string_view command;
  int grants = 1;
  // Must not exceed grants. {"message", 4, 3} gives positions 0, 1 and 2 the webview pattern and
  // leaves position 3 with the window pattern alone.
  int with_webview = 0;
  std::uint64_t scope_on_last = 0;  // 0: none
};

struct PluginGrants {
  std::string_view plugin;
  std::vector<CommandGrants> commands;
};

std::vector<CommandGrants> each(std::initializer_list<std::string_view> names, int grants, int with_webview) {
  std::vector<CommandGrants> out;
  for (auto n : names) out.push_back({n, grants, with_webview, 0});
  return out;
}

std::vector<PluginGrants> resolved_capabilities() {
  std::vector<PluginGrants> p;
  p.push_back({"app", each({"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                            "shell_version", "supports_multiple_windows", "version"}, 1, 0)});
  p.push_back({"autostart", each({"disable", "enable", "is_enabled"}, 1, 1)});
  p.push_back({"clipboard-manager", each({"read_text", "write_text"}, 1, 0)});
  p.push_back({"deep-link", each({"get_current"}, 1, 1)});
  p.push_back({"dialog", {{"message", 4, 3}, {"open", 3, 1}, {"save", 2, 1}}});
  p.push_back({"event", each({"emit", "emit_to", "listen", "unlisten"}, 1, 0)});
  {
    PluginGrants fs{"fs", {}};
    for (auto n : {"exists", "fstat", "lstat", "open", "read", "read_dir", "read_file", "read_text_file",
                   "read_text_file_lines", "read_text_file_lines_next", "seek", "stat", "unwatch", "watch", "write",
                   "write_file"}) {
      const std::string_view c = n;
      // Six is the common count: stat keeps 6, open is raised to 7 and write is lowered to 1.
      int g = 6;
      if (c == "exists" || c == "open" || c == "read_file") g = 7;
      if (c == "write" || c == "write_file") g = 1;
      // No webview count and no scope id: the limits on paths come from the plugin's global scope.
      fs.commands.push_back({c, g, 0, 0});
    }
    p.push_back(fs);
  }
  p.push_back({"global-shortcut", each({"is_registered", "register", "register_all", "unregister", "unregister_all"}, 1, 0)});
  // The last number is the scope id, a different one for each command. For fetch, three grants
  // carry the webview pattern and the third also carries scope 1.
  p.push_back({"http", {{"fetch", 3, 3, 1}, {"fetch_cancel", 2, 2, 2}, {"fetch_cancel_body", 2, 2, 5},
                        {"fetch_read_body", 2, 2, 4}, {"fetch_send", 2, 2, 3}}});
  p.push_back({"image", each({"from_bytes", "from_path", "new", "rgba", "size"}, 1, 0)});
  p.push_back({"menu", each({"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                             "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                             "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                             "set_checked", "set_enabled", "set_icon", "set_text", "text"}, 1, 0)});
  {
    PluginGrants m{"mihomo", {}};
    // The reference matters: the view stored in the row has to point at the static list, and a
    // copy made for the loop would be gone after the turn.
    for (const auto& c : mihomo_commands()) m.commands.push_back({c, 1, 1, 0});
    p.push_back(m);
  }
  p.push_back({"notification", each({"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
                                     "get_active", "get_pending", "is_permission_granted", "list_channels", "notify",
                                     "permission_state", "register_action_types", "register_listener", "remove_active",
                                     "remove_listener", "request_permission", "show"}, 1, 1)});
  p.push_back({"opener", {{"open_url", 1, 0, 6}}});
  p.push_back({"path", each({"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                             "resolve_directory"}, 1, 0)});
  p.push_back({"process", each({"exit"}, 1, 0)});
  p.push_back({"resources", each({"close"}, 1, 0)});
  p.push_back({"tray", each({"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                             "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                             "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}, 1, 0)});
  p.push_back({"updater", {{"check", 3, 3}, {"download", 2, 2}, {"download_and_install", 3, 3}, {"install", 2, 2}}});
  p.push_back({"webview", each({"create_webview", "create_webview_window", "get_all_webviews",
                                "internal_toggle_devtools", "print", "webview_position", "webview_size"}, 1, 0)});
  {
    PluginGrants w{"window", {}};
    for (auto n : {"activity_name", "available_monitors", "center", "close", "create", "current_monitor",
                   "cursor_position", "get_all_windows", "hide", "inner_position", "inner_size",
                   "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
                   "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                   "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point", "outer_position",
                   "outer_size", "primary_monitor", "request_user_attention", "scale_factor", "scene_identifier",
                   "set_always_on_top", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
                   "set_cursor_position", "set_cursor_visible", "set_decorations", "set_focus", "set_fullscreen",
                   "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
                   "set_minimizable", "set_position", "set_resizable", "set_size", "set_skip_taskbar", "set_theme",
                   "set_title", "show", "start_dragging", "start_resize_dragging", "theme", "title",
                   "toggle_maximize", "unmaximize", "unminimize"}) {
      const std::string_view c = n;
      int g = 1;
      if (c == "maximize" || c == "minimize" || c == "set_maximizable" || c == "set_minimizable" ||
          c == "unmaximize" || c == "unminimize")
        g = 2;
      w.commands.push_back({c, g, c == "set_theme" ? 1 : 0, 0});
    }
    p.push_back(w);
  }
  return p;
}

// Built anew on each call, so the ids that use it hold separate copies. The inner braces make a
// one-key object; without them the two texts would become a list. Both patterns ask for a slash
// after the host part.
Scope http_scope() {
  return {{ScopeValue{{"url", "https://*/*"}}, ScopeValue{{"url", "http://*/*"}}}, {}};
}

// Lists 34 allow entries, 6 plain texts and 28 path objects, with repeats kept and no deny
// entries. Under the gate's glob rule the plain text "**" matches any path, so the narrower
// entries do not restrict it.
Scope fs_global_scope() {
  Scope s;
  for (int round = 0; round < 2; ++round)
    for (auto t : {"$APPDATA/**", "$RESOURCE/../**", "**"}) s.allow.emplace_back(t);
  auto path = [&](std::string_view p) { s.allow.push_back(ScopeValue{{"path", std::string(p)}}); };
  const char* dirs[] = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};
  for (auto d : dirs) { path(d); path(std::string(d) + "/*"); }   // scope-app
  for (auto d : dirs) { path(d); path(std::string(d) + "/**"); }  // scope-app-recursive
  path("$APPCACHE"); path("$APPCACHE/*");
  path("$APPCACHE"); path("$APPCACHE/**");
  path("$APPCONFIG"); path("$APPCONFIG/*");
  path("$APPCONFIG"); path("$APPCONFIG/**");
  return s;
}

}  // namespace

// For fs and open the key is "plugin:fs|open". Nothing is escaped, so keys stay unambiguous as
// long as plugin names contain no bar, which holds for the names listed above.
std::string command_key(std::string_view plugin, std::string_view command) {
  std::string key = "plugin:";
  key.append(plugin).append("|").append(command);
  return key;
}

// Built on the first call and kept until the program ends. Rows of the grant list hold views into
// these strings, so the result has to stay a reference to static storage.
const std::vector<std::string>& mihomo_commands() {
  static const std::vector<std::string> commands = {
      "update_controller", "update_secret", "get_version", "flush_fakeip", "flush_dns", "get_connections",
      "close_all_connections", "close_connection", "get_groups", "get_group_by_name", "delay_group",
      "get_proxy_providers", "get_proxy_provider_by_name", "update_proxy_provider", "healthcheck_proxy_provider",
      "healthcheck_node_in_provider", "get_proxies", "get_proxy_by_name", "select_node_for_group", "unfixed_proxy",
      "delay_proxy_by_name", "get_rules", "get_rule_providers", "update_rule_provider", "get_base_config",
      "reload_config", "patch_base_config", "update_geo", "restart", "upgrade_core", "upgrade_ui", "upgrade_geo",
      "ws_traffic", "ws_memory", "ws_connections", "ws_connections_count", "ws_logs", "ws_disconnect",
      "clear_all_ws_connections"};
  return commands;
}

GrantTables build_grant_tables() {
  GrantTables t;
  for (const PluginGrants& plugin : resolved_capabilities()) {
    for (const CommandGrants& c : plugin.commands) {
      auto& list = t.grants[command_key(plugin.plugin, c.command)];
      for (int i = 0; i < c.grants; ++i) {
        Grant g;
        g.windows = {std::string(kMainLabel)};
        if (i < c.with_webview) g.webviews = {std::string(kMainLabel)};
        // For fetch_send, with 2 grants and scope 3, the grant at position 1 gets the id and the
        // one at 0 stays without. The test for 0 leaves scope_id unset instead of naming an id
        // that has no entry.
        if (c.scope_on_last != 0 && i == c.grants - 1) g.scope_id = c.scope_on_last;
        list.push_back(std::move(g));
      }
    }
  }
  for (std::uint64_t id = 1; id <= 5; ++id) t.command_scopes[id] = http_scope();
  // For opener's open_url. The star follows the scheme's slashes directly, so an address without a
  // further slash matches too, unlike in http_scope().
  t.command_scopes[6] = {{ScopeValue{{"url", "http://*"}}, ScopeValue{{"url", "https://*"}}}, {}};
  t.global_scopes["fs"] = fs_global_scope();
  return t;
}

}  // namespace tolvane::platform::manifest
