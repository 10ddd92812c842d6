// The front end's wrappers against the tables they call. Every command name the page hands to the bridge is a
// row of the table that answers it: the page's command table for a plain name, the core controller's plugin for
// "plugin:mihomo|…", and for any other plugin a grant that admits it from the main window (and a row, where the
// shell itself answers that plugin). A misspelt name otherwise fails only once a user reaches it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core-controller/client/mihomo-commands.h"
#include "platform/manifest/command-gate.h"
#include "platform/manifest/grant-table.h"
#include "platform/shell/plugins/plugin-commands.h"
#include "src/cmd/command-table.h"

namespace tolvane::main {
namespace {

namespace fs = std::filesystem;

// One name as a wrapper spells it, with where it stands.
struct Wrapped {
  std::string name;
  std::string where;
};

const std::string kGeneric = R"((?:<[^(]*>)?)";

// Helpers that put a plugin's prefix before the name they are given, as
// `const call = <T>(command: string, …) => invoke<T>(`plugin:mihomo|${command}`, args)`, and the helpers that
// hand their first parameter on to one of those: the name → the prefix each adds.
std::map<std::string, std::string> prefixed_helpers(const std::string& text) {
  std::map<std::string, std::string> helpers;
  const std::regex direct(R"((\w+)\s*[:=]\s*)" + kGeneric + R"(\s*\(\s*(\w+)[^)]*\)\s*=>\s*invoke\s*)" + kGeneric +
                          R"(\(\s*`(plugin:[\w-]+\|)\$\{(\w+)\}`)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), direct); it != std::sregex_iterator(); ++it)
    if ((*it)[2] == (*it)[4]) helpers[(*it)[1]] = (*it)[3];
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [helper, prefix] : std::map(helpers)) {
      const std::regex forward(R"((\w+)\s*[:=]\s*)" + kGeneric + R"(\s*\(\s*(\w+)[^)]*\)\s*=>\s*(?:\w+\.)?)" + helper +
                               R"(\s*)" + kGeneric + R"(\(\s*(\w+)\b)");
      for (auto it = std::sregex_iterator(text.begin(), text.end(), forward); it != std::sregex_iterator(); ++it)
        if ((*it)[2] == (*it)[3] && helpers.emplace((*it)[1], prefix).second) grew = true;
    }
  }
  return helpers;
}

int line_of(const std::string& text, std::size_t at) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// Every command name a source hands to `invoke` or to one of its prefixed helpers as a literal.
std::vector<Wrapped> wrapped_names(const std::string& text, const std::string& file) {
  std::vector<Wrapped> out;
  auto collect = [&](const std::regex& call, const std::string& prefix) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it)
      out.push_back({prefix + (*it)[1].str(), file + ":" + std::to_string(line_of(text, it->position()))});
  };
  if (text.find("invoke") == std::string::npos) return out;
  collect(std::regex(R"(\binvoke\s*)" + kGeneric + R"(\(\s*["'`]([^"'`$]+)["'`])"), "");
  if (text.find("|${") == std::string::npos) return out;
  for (const auto& [helper, prefix] : prefixed_helpers(text))
    collect(std::regex(R"((?:\b|\.))" + helper + R"(\s*)" + kGeneric + R"(\(\s*["'`]([^"'`$]+)["'`])"), prefix);
  return out;
}

// The wrapped names no table knows, as "name (where)".
std::vector<std::string> unknown_names(const std::vector<Wrapped>& wrapped) {
  std::set<std::string, std::less<>> commands, mihomo, shell_plugins, shell_rows;
  for (const auto& r : cmd::command_table()) commands.insert(std::string(r.name));
  for (const auto& r : core_controller::mihomo_command_table()) mihomo.insert("plugin:mihomo|" + std::string(r.name));
  for (const auto& r : platform::shell::plugins::plugin_command_table()) {
    shell_plugins.insert(std::string(r.plugin));
    shell_rows.insert("plugin:" + std::string(r.plugin) + "|" + std::string(r.command));
  }
  const auto tables = platform::manifest::build_grant_tables();
  platform::manifest::CommandGate gate(tables);
  std::vector<std::string> unknown;
  for (const auto& w : wrapped) {
    bool known = false;
    if (!w.name.starts_with("plugin:")) {
      known = commands.contains(w.name);
    } else if (w.name.starts_with("plugin:mihomo|")) {
      known = mihomo.contains(w.name);
    } else {
      auto admitted = gate.admit(w.name, platform::manifest::CallOrigin{"main", "main", true, true});
      known = admitted && (!shell_plugins.contains(admitted->plugin) || shell_rows.contains(w.name));
    }
    if (!known) unknown.push_back(w.name + " (" + w.where + ")");
  }
  return unknown;
}

bool is_wrapper_source(const fs::path& p) {
  const auto name = p.filename().string();
  const bool script = name.ends_with(".ts") || name.ends_with(".tsx");
  const bool test = name.find(".test.") != std::string::npos || name.find(".spec.") != std::string::npos;
  return script && !test && name != "stub.ts";
}

TEST(FrontendWrappers, EveryWrappedNameIsARowOfTheTableItCalls) {
  const fs::path src = fs::path(TOLVANE_SOURCE_DIR) / "frontend" / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  std::vector<Wrapped> wrapped;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file() || !is_wrapper_source(entry.path())) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    auto found = wrapped_names(text.str(), fs::relative(entry.path(), TOLVANE_SOURCE_DIR).string());
    wrapped.insert(wrapped.end(), found.begin(), found.end());
  }
  // The wrappers of each table were found at all: a wrapper written in a shape the reader misses shows here.
  std::size_t app = 0, mihomo = 0, window = 0;
  for (const auto& w : wrapped) {
    app += !w.name.starts_with("plugin:");
    mihomo += w.name.starts_with("plugin:mihomo|");
    window += w.name.starts_with("plugin:window|");
  }
  EXPECT_GE(app, 80u);
  EXPECT_GE(mihomo, 20u);
  EXPECT_GE(window, 5u);
  EXPECT_EQ(unknown_names(wrapped), std::vector<std::string>{});
}

TEST(FrontendWrappers, AMisspeltNameOfEachTableFails) {
  const std::string pages = R"ts(
import { invoke } from "@/services/ipc";
export const profiles = () => invoke<unknown>("get_profiles");
export const profile = () => invoke<unknown>(
  "get_profil");
export const clip = () => invoke<string>("plugin:clipboard-manager|read_text");
export const shout = () => invoke("plugin:nowhere|shout");
)ts";
  const std::string core = R"ts(
const call = <T = void>(command: string, args: Record<string, unknown> = {}) => invoke<T>(`plugin:mihomo|${command}`, args);
const stream = (command: string, onMessage: unknown) => call<number>(command, { onMessage });
export const version = () => call("get_version");
export const versoin = () => call("get_versoin");
export const traffic = (h: unknown) => stream("ws_traffic", h);
export const trafic = (h: unknown) => stream("ws_trafic", h);
)ts";
  const std::string window = R"ts(
export const win = {
  call: <T,>(op: string, args: Record<string, unknown> = {}) => invoke<T>(`plugin:window|${op}`, { label: "main", ...args }),
  isVisible: () => win.call<boolean>("is_visible"),
  isVisibel: () => win.call<boolean>("is_visibel"),
};
)ts";
  EXPECT_EQ(unknown_names(wrapped_names(pages, "pages.ts")),
            (std::vector<std::string>{"get_profil (pages.ts:4)", "plugin:nowhere|shout (pages.ts:7)"}));
  EXPECT_EQ(unknown_names(wrapped_names(core, "core.ts")),
            (std::vector<std::string>{"plugin:mihomo|get_versoin (core.ts:5)", "plugin:mihomo|ws_trafic (core.ts:7)"}));
  EXPECT_EQ(unknown_names(wrapped_names(window, "window.ts")),
            (std::vector<std::string>{"plugin:window|is_visibel (window.ts:5)"}));
}

}  // namespace
}  // namespace tolvane::main
