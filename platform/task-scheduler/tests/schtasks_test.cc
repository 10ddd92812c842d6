// The stand-in "schtasks" as a process: its three command lines over a fresh store, its refusals
// of definitions the real scheduler would refuse, and the definition check on its own.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "libs/runtime/task.h"
#include "libs/test-support/command-output.h"
#include "libs/test-support/fifo.h"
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

// The program's user task as the program writes it: a logon trigger and a program path that needs
// quoting in a desktop entry.
constexpr std::string_view kLogonTask =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "  <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>alice</UserId></LogonTrigger></Triggers>\n"
    "  <Principals><Principal id=\"Author\"><RunLevel>LeastPrivilege</RunLevel></Principal></Principals>\n"
    "  <Actions Context=\"Author\"><Exec><Command>/opt/my apps/tolvane&lt;vpn&gt;</Command></Exec></Actions>\n"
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
    c.env = {{"TOLVANE_SCHTASKS_STORE", (dir.path / "store" / "TaskScheduler.json").string()},
             {"XDG_CONFIG_HOME", (dir.path / "config").string()}};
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

// A logon task is a login start: creating it writes one valid autostart entry with the task's name
// and command, querying reads it (so removing the entry in the desktop's settings removes the task),
// deleting removes it. A task without a logon trigger starts nothing.
TEST_F(OsIntegrationSchtasksStandIn, ALogonTaskIsTheDesktopsLoginStart) {
  const fs::path autostart = dir.path / "config" / "autostart";
  const fs::path entry = autostart / "tolvane-task-clash-zelto.desktop";
  auto xml = write("logon.xml", utf16_with_bom(kLogonTask));
  ASSERT_EQ(tool({"/Create", "/TN", "Clash Zelto", "/XML", xml.string(), "/F"}).status.code, 0);
  ASSERT_TRUE(fs::is_regular_file(entry));
  EXPECT_EQ(std::distance(fs::directory_iterator(autostart), fs::directory_iterator()), 1);
  std::ifstream in(entry);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nName=Clash Zelto\nExec=\"/opt/my apps/tolvane<vpn>\"\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\nX-Tolvane-Task=Clash Zelto\n");
  EXPECT_EQ(test_support::command_output("desktop-file-validate '" + entry.string() + "'"), "");
  EXPECT_EQ(tool({"/Query", "/TN", "Clash Zelto"}).status.code, 0);

  fs::remove(entry);
  EXPECT_EQ(tool({"/Query", "/TN", "Clash Zelto"}).status.code, 1) << "the entry removed from outside";
  ASSERT_EQ(tool({"/Create", "/TN", "Clash Zelto", "/XML", xml.string(), "/F"}).status.code, 0);
  ASSERT_EQ(tool({"/Delete", "/TN", "Clash Zelto", "/F"}).status.code, 0);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(tool({"/Query", "/TN", "Clash Zelto"}).status.code, 1);

  // Another program's entry of the same file name is neither replaced nor removed.
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n";
  EXPECT_EQ(tool({"/Create", "/TN", "Clash Zelto", "/XML", xml.string(), "/F"}).status.code, 1);
  EXPECT_EQ(tool({"/Delete", "/TN", "Clash Zelto", "/F"}).status.code, 1);
  EXPECT_TRUE(fs::exists(entry));
  fs::remove(entry);

  auto plain = write("task.xml", utf16_with_bom(kGoodTask));
  ASSERT_EQ(tool({"/Create", "/TN", "Other", "/XML", plain.string(), "/F"}).status.code, 0);
  EXPECT_FALSE(fs::exists(autostart / "tolvane-task-other.desktop"));
  EXPECT_EQ(tool({"/Query", "/TN", "Other"}).status.code, 0);
}

// A task that starts a program of a plain file name gets that program's icon: the entry names the
// icon the program installs into the user's theme, and stays valid.
class DesktopKeptSchtasks : public OsIntegrationSchtasksStandIn {};

TEST_F(DesktopKeptSchtasks, ALoginStartNamesTheProgramsIcon) {
  std::string task(kLogonTask);
  task.replace(task.find("/opt/my apps/tolvane&lt;vpn&gt;"), std::string_view("/opt/my apps/tolvane&lt;vpn&gt;").size(),
               "/opt/tolvane/tolvanevpn");
  auto xml = write("logon.xml", utf16_with_bom(task));
  ASSERT_EQ(tool({"/Create", "/TN", "Clash Zelto", "/XML", xml.string(), "/F"}).status.code, 0);
  const fs::path entry = dir.path / "config" / "autostart" / "tolvane-task-clash-zelto.desktop";
  std::ifstream in(entry);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nName=Clash Zelto\nExec=/opt/tolvane/tolvanevpn\nIcon=tolvanevpn\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\nX-Tolvane-Task=Clash Zelto\n");
  EXPECT_EQ(test_support::command_output("desktop-file-validate '" + entry.string() + "'"), "");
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

// A FIFO as the store or as the definition file: the tool answers its error line at once, and the
// store itself answers an error, not a thrown read failure.
TEST_F(OsIntegrationSchtasksStandIn, AuditAFifoIsRefusedAtOnce) {
  const fs::path store = dir.path / "store" / "TaskScheduler.json";
  test_support::make_fifo(store);
  auto query = test_support::read_without_waiting(store, [&] { return tool({"/Query", "/TN", "Clash Zelto"}); });
  EXPECT_EQ(query.status.code, 1);
  ASSERT_FALSE(query.stderr_lines.empty());
  EXPECT_NE(query.stderr_lines[0].find("is not a regular file"), std::string::npos) << query.stderr_lines[0];
  auto listed = test_support::read_without_waiting(store, [&] { return TaskStore(store).list(); });
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().full().find("failed to read the task store"), std::string::npos) << listed.error().full();
  fs::remove(store);

  const fs::path xml = dir.path / "task.xml";
  test_support::make_fifo(xml);
  auto create = test_support::read_without_waiting(xml, [&] {
    return tool({"/Create", "/TN", "Clash Zelto", "/XML", xml.string(), "/F"});
  });
  EXPECT_EQ(create.status.code, 1);
  ASSERT_FALSE(create.stderr_lines.empty());
  EXPECT_NE(create.stderr_lines[0].find("is not a regular file"), std::string::npos) << create.stderr_lines[0];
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
