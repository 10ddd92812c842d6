// Desktop entries as the desktop's own tools read them: desktop-file-validate accepts what is
// written, GIO starts exactly the quoted program, and xdg-mime finds the default handler written
// into mimeapps.list beside the user's other lines.
#include "platform/desktop-entry/desktop-entry.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "libs/files/read-file.h"
#include "libs/test-support/command-output.h"
#include "libs/test-support/temp-dir.h"

namespace tolvane::platform::desktop_entry {
namespace {

namespace fs = std::filesystem;

using test_support::command_output;

std::string text_of(const fs::path& p) {
  auto t = files::read_whole_file(p, files::ReadRule{1 << 20});
  return t ? *t : "";
}

TEST(DesktopEntryExec, ArgumentsAreQuotedAsTheFormatOrders) {
  struct Case {
    const char* argument;
    const char* quoted;
  };
  const Case cases[] = {
      {"/usr/bin/tolvanevpn", "/usr/bin/tolvanevpn"},
      {"/a/100%/b", "/a/100%%/b"},
      {"/opt/my apps/tolvane<vpn>", "\"/opt/my apps/tolvane<vpn>\""},
      {"/a/$HOME/`x`/\"q\"/b\\c", "\"/a/\\$HOME/\\`x\\`/\\\"q\\\"/b\\\\c\""},
      {"/a b/100%", "\"/a b/100%%\""},
  };
  for (const auto& c : cases) EXPECT_EQ(*exec_argument(c.argument), c.quoted) << c.argument;
  EXPECT_FALSE(exec_argument("/a\nb"));
  EXPECT_EQ(escaped_value(" a\\b\n "), "\\sa\\\\b\\n\\s");
}

// A program at a path full of the format's reserved characters: the entry validates, and GIO's
// launcher runs that program (which records that it ran) and no other.
TEST(DesktopEntryExec, TheDesktopStartsExactlyTheQuotedProgram) {
  test_support::TempDir tmp("tvn-entry");
  const fs::path folder = tmp.path / "my apps $HOME `x` (1)";
  fs::create_directories(folder);
  const fs::path program = folder / "tolvane \"vpn\"";
  const fs::path ran = tmp.path / "ran";
  std::ofstream(program) << "#!/bin/sh\necho \"$0|$1\" > '" << ran.string() << "'\n";
  ::chmod(program.c_str(), 0755);
  const fs::path entry = tmp.path / "test-entry.desktop";
  std::ofstream(entry) << render_entry({{"Type", "Application"},
                                        {"Name", escaped_value("Clash Zelto")},
                                        {"Exec", escaped_value(*exec_argument(program.string()) + " %u")},
                                        {"NoDisplay", "true"}});
  EXPECT_EQ(command_output("desktop-file-validate '" + entry.string() + "'"), "");
  EXPECT_EQ(command_output("gio launch '" + entry.string() + "'"), "");
  for (int i = 0; i < 100 && !fs::exists(ran); ++i) ::usleep(50'000);
  EXPECT_EQ(text_of(ran), program.string() + "|\n");
  EXPECT_EQ(*read_entry_value(entry, "Name"), "Clash Zelto");
  EXPECT_EQ(*read_entry_value(entry, "Missing"), std::nullopt);
}

TEST(DesktopEntryMimeapps, TheDefaultIsSetBesideTheUsersOtherLines) {
  test_support::TempDir tmp("tvn-mimeapps");
  const fs::path config = tmp.path / "config", data = tmp.path / "data";
  const fs::path list = config / "mimeapps.list";
  fs::create_directories(config);
  std::ofstream(list) << "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
                         "x-scheme-handler/clash=other.desktop\ntext/html=firefox.desktop\n\n[Removed Associations]\n";
  fs::create_directories(data / "applications");
  std::ofstream(data / "applications" / "tolvanevpn.desktop")
      << render_entry({{"Type", "Application"}, {"Name", "Clash Zelto"}, {"Exec", "true %u"},
                       {"MimeType", "x-scheme-handler/clash;x-scheme-handler/clash-zelto;"}});
  ASSERT_TRUE(set_default_applications(list, {"x-scheme-handler/clash", "x-scheme-handler/clash-zelto"}, "tolvanevpn.desktop"));
  EXPECT_EQ(text_of(list),
            "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\ntext/html=firefox.desktop\n"
            "x-scheme-handler/clash=tolvanevpn.desktop\nx-scheme-handler/clash-zelto=tolvanevpn.desktop\n\n"
            "[Removed Associations]\n");
  const std::string env = "env XDG_CONFIG_HOME='" + config.string() + "' XDG_DATA_HOME='" + data.string() +
                          "' XDG_CURRENT_DESKTOP= DE= ";
  EXPECT_EQ(command_output(env + "xdg-mime query default x-scheme-handler/clash"), "tolvanevpn.desktop");
  EXPECT_EQ(command_output(env + "xdg-mime query default x-scheme-handler/clash-zelto"), "tolvanevpn.desktop");

  // A missing file gets the group alone.
  const fs::path fresh = tmp.path / "fresh" / "mimeapps.list";
  ASSERT_TRUE(set_default_applications(fresh, {"x-scheme-handler/clash"}, "tolvanevpn.desktop"));
  EXPECT_EQ(text_of(fresh), "[Default Applications]\nx-scheme-handler/clash=tolvanevpn.desktop\n");
}

}  // namespace
}  // namespace tolvane::platform::desktop_entry
