// The shell's command table: one row per command with its handler, and its argument records decoded with one
// form of refusal. The front end's wrappers are held against this table, the page's and the core controller's
// by src/main/tests/frontend_wrappers_test.cc.
#include <gtest/gtest.h>

#include <set>

#include <boost/describe/class.hpp>

#include "platform/shell/command-args.h"
#include "platform/shell/plugins/plugin-commands.h"

namespace tolvane::platform::shell::plugins {
namespace {

// The key is the pair of plugin and command, so two plugins may share a command name; emplace
// reports false for a repeated pair, and the message names it.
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
// Makes the members enumerable at compile time; a field added to the struct must be added to this
// list too, or code that walks the description will not see it.
BOOST_DESCRIBE_STRUCT(SampleArgs, (), (event, value, paths, default_path))

TEST(LayoutCommands, ArgumentRecordsAreDecodedWithOneFormOfRefusal) {
  struct Case {
    Json args;
    std::string outcome;
  };
  // Optional fields may be absent, but a present one of the wrong type is refused. Keys are camel
  // case: in the second row "default_path" with 5 is ignored, so the path stays unset, while
  // "defaultPath" with false is refused. Arguments that are no object at all are refused like a
  // wrongly typed first field.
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
    // Flattens a record to event, value, number of paths and default path, with "-" for an unset
    // optional, so "e - 2 /tmp" means no value and two paths.
    std::string got = !r ? r.error().get<std::string>()
                         : r->event + " " + (r->value ? (*r->value ? "true" : "false") : "-") + " " +
                               std::to_string(r->paths.size()) + " " + r->default_path.value_or("-");
    EXPECT_EQ(got, c.outcome) << c.args.dump();
  }
}

}  // namespace
}  // namespace tolvane::platform::shell::plugins
