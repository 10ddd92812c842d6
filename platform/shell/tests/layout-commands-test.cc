// The shell's command table and the front end's wrappers of it: every row is reached through the one
// dispatch with its argument record decoded there, and every shell plugin command that
// frontend/src/services/cmds.ts wraps is a row of the table and passes the gate for the main window.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <boost/describe/class.hpp>

#include "platform/shell/command-args.h"
#include "platform/shell/plugins/plugin-commands.h"
#include "platform/manifest/command-gate.h"
#include "platform/manifest/grant-table.h"

namespace tolvane::platform::shell::plugins {
namespace {

const manifest::GrantTables& gate_tables() {
  static const manifest::GrantTables t = manifest::build_grant_tables();
  return t;
}

// Every command name the wrappers hand to `invoke("…")`.
std::vector<std::string> wrapper_names(const std::string& source) {
  static const std::regex call(R"re(invoke\s*(?:<[^(]*>)?\(\s*"([^"]+)")re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), call); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

// The wrapped names the back end's tables do not know: a plugin command no grant admits from the main
// window, or a command of one of the shell's own plugins that has no row.
std::vector<std::string> unknown_names(const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> shell_plugins, rows;
  for (const auto& r : plugin_command_table()) {
    shell_plugins.insert(std::string(r.plugin));
    rows.insert("plugin:" + std::string(r.plugin) + "|" + std::string(r.command));
  }
  manifest::CommandGate gate(gate_tables());
  std::vector<std::string> unknown;
  for (const auto& name : names) {
    if (!name.starts_with("plugin:")) continue;  // the program's own commands: no table of them yet
    auto admitted = gate.admit(name, manifest::CallOrigin{"main", "main", true, true});
    const bool shell_row_missing = admitted && shell_plugins.contains(admitted->plugin) && !rows.contains(name);
    if (!admitted || shell_row_missing) unknown.push_back(name);
  }
  return unknown;
}

TEST(LayoutCommands, TheFrontEndWrappersNameKnownCommands) {
  std::ifstream in(std::string(TOLVANE_SOURCE_DIR) + "/frontend/src/services/cmds.ts");
  ASSERT_TRUE(in) << "frontend/src/services/cmds.ts";
  std::stringstream text;
  text << in.rdbuf();
  const auto names = wrapper_names(text.str());
  ASSERT_GT(names.size(), 50u) << "the wrappers were found";
  EXPECT_EQ(unknown_names(names), std::vector<std::string>{});

  // The check itself fails on a wrapper whose name no table knows.
  const std::string fixture = R"ts(
export const readClipboardText = () => invoke<string>("plugin:clipboard-manager|read_text");
export const setTitle = (title: string) => invoke<void>("plugin:window|set_title", { title });
export const shout = () => invoke<void>(
  "plugin:nowhere|shout");
)ts";
  EXPECT_EQ(unknown_names(wrapper_names(fixture)),
            (std::vector<std::string>{"plugin:window|set_title", "plugin:nowhere|shout"}));
}

TEST(LayoutCommands, OneRowPerCommand) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& r : plugin_command_table()) {
    EXPECT_TRUE(seen.emplace(r.plugin, r.command).second) << r.plugin << "|" << r.command << " twice";
    EXPECT_NE(r.run, nullptr);
  }
}

struct SampleArgs {
  std::string event;
  std::optional<bool> value;
  std::vector<std::string> paths;
  std::optional<std::string> default_path;
};
BOOST_DESCRIBE_STRUCT(SampleArgs, (), (event, value, paths, default_path))

TEST(LayoutCommands, ArgumentRecordsAreDecodedWithOneFormOfRefusal) {
  struct Case {
    Json args;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {{{"event", "e"}, {"paths", {"a", "b"}}, {"defaultPath", "/tmp"}}, "e - 2 /tmp"},
      {{{"event", "e"}, {"value", true}, {"paths", Json::array()}, {"default_path", 5}}, "e true 0 -"},
      {{{"event", 1}}, "invalid args `event` for command `probe`: expected a string"},
      {Json::array(), "invalid args `event` for command `probe`: expected a string"},
      {{{"event", "e"}, {"value", "yes"}}, "invalid args `value` for command `probe`: expected a boolean"},
      {{{"event", "e"}, {"paths", {"a", 1}}}, "invalid args `paths` for command `probe`: expected a list of strings"},
      {{{"event", "e"}, {"paths", Json::array()}, {"defaultPath", false}},
       "invalid args `defaultPath` for command `probe`: expected a string"},
  };
  for (const auto& c : cases) {
    auto r = decode_args<SampleArgs>(c.args, "probe");
    std::string got = !r ? r.error().get<std::string>()
                         : r->event + " " + (r->value ? (*r->value ? "true" : "false") : "-") + " " +
                               std::to_string(r->paths.size()) + " " + r->default_path.value_or("-");
    EXPECT_EQ(got, c.outcome) << c.args.dump();
  }
}

}  // namespace
}  // namespace tolvane::platform::shell::plugins
