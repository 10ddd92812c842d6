// The stand-in "schtasks" as a process: its three command lines over a fresh store, its refusals
// of definitions the real scheduler would refuse, and the definition check on its own.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "libs/runtime/task.h"
#include "libs/test-support/temp-dir.h"
#include "platform/process/process.h"
#include "platform/task-scheduler/definition.h"
#include "platform/task-scheduler/task-store.h"

namespace tolvane::platform::task_scheduler {
namespace {

namespace fs = std::filesystem;

std::string utf16_with_bom(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

constexpr std::string_view kGoodTask =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "  <Principals><Principal id=\"Author\"><RunLevel>LeastPrivilege</RunLevel></Principal></Principals>\n"
    "  <Actions Context=\"Author\"><Exec><Command>/usr/bin/tolvanevpn</Command></Exec></Actions>\n"
    "</Task>\n";

class OsIntegrationSchtasksStandIn : public ::testing::Test {
 protected:
  test_support::TempDir dir{"tvn-schtasks"};
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  std::shared_ptr<runtime::Runtime> previous = runtime::install_shared(rt);
  ~OsIntegrationSchtasksStandIn() override {
    runtime::install_shared(previous);
    rt->shutdown();
  }

  fs::path write(std::string_view name, std::string_view bytes) {
    fs::path p = dir.path / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  process::Output tool(std::vector<std::string> args) {
    process::Command c;
    c.program = (fs::path(TOLVANE_BINARY_DIR) / "bin" / "schtasks").string();
    c.args = std::move(args);
    c.env = {{"TOLVANE_SCHTASKS_STORE", (dir.path / "store" / "TaskScheduler.json").string()}};
    auto out = runtime::block_on(*rt, process::output(c));
    EXPECT_TRUE(out) << out.error().full();
    return out ? *out : process::Output{};
  }
};

TEST_F(OsIntegrationSchtasksStandIn, QueryCreateDeleteOverAFreshStore) {
  auto query = tool({"/Query", "/TN", "Clash Zelto"});
  EXPECT_EQ(query.status.code, 1);
  ASSERT_FALSE(query.stderr_lines.empty());
  EXPECT_TRUE(query.stderr_lines[0].starts_with("ERROR: "));

  auto xml = write("task.xml", utf16_with_bom(kGoodTask));
  auto create = tool({"/Create", "/TN", "Clash Zelto", "/XML", xml.string(), "/F"});
  EXPECT_EQ(create.status.code, 0);
  EXPECT_EQ(tool({"/Query", "/TN", "clash zelto"}).status.code, 0) << "task names compare without case";

  TaskStore store(dir.path / "store" / "TaskScheduler.json");
  auto found = store.find("Clash Zelto");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->run_level, "LeastPrivilege");
  EXPECT_EQ((*found)->definition, utf16_with_bom(kGoodTask));

  EXPECT_EQ(tool({"/Delete", "/TN", "Clash Zelto", "/F"}).status.code, 0);
  auto again = tool({"/Delete", "/TN", "Clash Zelto", "/F"});
  EXPECT_EQ(again.status.code, 1);
  ASSERT_FALSE(again.stderr_lines.empty());
  EXPECT_TRUE(again.stderr_lines[0].starts_with("ERROR: "));
}

TEST_F(OsIntegrationSchtasksStandIn, RefusesDefinitionsTheSchedulerWouldNotRead) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::string other_namespace(kGoodTask);
  other_namespace.replace(other_namespace.find("mit/task"), 8, "mit/other");
  std::vector<Case> cases = {
      {"ascii", std::string(kGoodTask)},
      {"no root Task", utf16_with_bom("<?xml version=\"1.0\"?>\n<Job xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\"/>\n")},
      {"other namespace", utf16_with_bom(other_namespace)},
      {"not markup", utf16_with_bom("<Task")},
  };
  for (const auto& c : cases) {
    auto xml = write("bad.xml", c.bytes);
    auto out = tool({"/Create", "/TN", "Clash Zelto", "/XML", xml.string(), "/F"});
    EXPECT_EQ(out.status.code, 1) << c.name;
    ASSERT_FALSE(out.stderr_lines.empty()) << c.name;
    EXPECT_TRUE(out.stderr_lines[0].starts_with("ERROR: ")) << c.name;
  }
  EXPECT_EQ(tool({"/Query", "/TN", "Clash Zelto"}).status.code, 1) << "nothing was stored";
}

TEST(OsIntegrationTaskDefinition, ReadsTheRunLevelAndCommand) {
  auto info = check_definition(utf16_with_bom(kGoodTask));
  ASSERT_TRUE(info) << info.error().full();
  EXPECT_EQ(info->run_level, "LeastPrivilege");
  EXPECT_EQ(info->command, "/usr/bin/tolvanevpn");
  // A character outside the basic plane arrives as a surrogate pair.
  auto pair = utf16le_to_utf8(std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6));
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair, "\xF0\x9F\x98\x80");
  EXPECT_FALSE(utf16le_to_utf8(std::string("\xFF\xFE\x00\xDE", 4)));
}

}  // namespace
}  // namespace tolvane::platform::task_scheduler
