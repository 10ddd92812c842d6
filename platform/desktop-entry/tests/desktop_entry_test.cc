// Desktop entries as the desktop's own tools read them: desktop-file-validate accepts what is
// written, GIO starts exactly the quoted program, and xdg-mime finds the default handler written
// into mimeapps.list beside the user's other lines.
#include "platform/desktop-entry/desktop-entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "libs/files/read-file.h"
#include "platform/desktop-entry/icon-theme.h"
#include "platform/desktop-entry/login-start.h"
#include "libs/test-support/command-output.h"
#include "libs/test-support/scoped-env.h"
#include "libs/test-support/temp-dir.h"
#include "libs/test-support/test-user.h"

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
  // The client the user had stays the next choice for its type.
  const std::string once =
      "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\ntext/html=firefox.desktop\n"
      "x-scheme-handler/clash=tolvanevpn.desktop;other.desktop\nx-scheme-handler/clash-zelto=tolvanevpn.desktop\n\n"
      "[Removed Associations]\n";
  EXPECT_EQ(text_of(list), once);
  ASSERT_TRUE(set_default_applications(list, {"x-scheme-handler/clash", "x-scheme-handler/clash-zelto"}, "tolvanevpn.desktop"));
  EXPECT_EQ(text_of(list), once);
  const std::string env = "env XDG_CONFIG_HOME='" + config.string() + "' XDG_DATA_HOME='" + data.string() +
                          "' XDG_CURRENT_DESKTOP= DE= ";
  EXPECT_EQ(command_output(env + "xdg-mime query default x-scheme-handler/clash"), "tolvanevpn.desktop");
  EXPECT_EQ(command_output(env + "xdg-mime query default x-scheme-handler/clash-zelto"), "tolvanevpn.desktop");

  // A missing file gets the group alone.
  const fs::path fresh = tmp.path / "fresh" / "mimeapps.list";
  ASSERT_TRUE(set_default_applications(fresh, {"x-scheme-handler/clash"}, "tolvanevpn.desktop"));
  EXPECT_EQ(text_of(fresh), "[Default Applications]\nx-scheme-handler/clash=tolvanevpn.desktop\n");
}

// The folders of a desktop of this test's own: the user's data and configuration folders, and no
// system folders, so GIO and xdg-mime see only what the test wrote.
class DesktopKeptAssociations : public ::testing::Test {
 protected:
  DesktopKeptAssociations() {
    fs::create_directories(apps);
    fs::create_directories(config);
  }
  void entry(const std::string& id, const std::string& types) {
    std::ofstream(apps / id) << render_entry({{"Type", "Application"}, {"Name", id}, {"Exec", "true %u"},
                                              {"NoDisplay", "true"}, {"MimeType", types}});
  }
  std::string desktop(const std::string& command) {
    return command_output("env XDG_CONFIG_HOME='" + config.string() + "' XDG_DATA_HOME='" + data.string() +
                          "' XDG_DATA_DIRS=/nonexistent XDG_CONFIG_DIRS=/nonexistent XDG_CURRENT_DESKTOP= DE= " + command);
  }
  const std::vector<std::string> types{"x-scheme-handler/clash", "x-scheme-handler/clash-zelto"};
  test_support::TempDir tmp{"tvn-associations"};
  const fs::path data = tmp.path / "data", config = tmp.path / "config", apps = data / "applications";
  const fs::path cache = apps / "mimeinfo.cache";
};

// The cache comes out as update-desktop-database writes it for the same folder: here the user's cache
// for another client and their other programs, brought up to date after the program's entry joins.
// GIO then lists the program as registered for both types, and the other client still.
TEST_F(DesktopKeptAssociations, TheMimeCacheIsTheToolsOwn) {
  entry("other-client.desktop", "x-scheme-handler/clash;text/plain;");
  entry("zed.desktop", "text/plain;application/zip;");
  ASSERT_EQ(desktop("update-desktop-database '" + apps.string() + "'"), "");
  entry("tolvanevpn.desktop", "x-scheme-handler/clash;x-scheme-handler/clash-zelto;");
  const std::string users = text_of(cache);
  ASSERT_NE(users.find("x-scheme-handler/clash=other-client.desktop;"), std::string::npos) << users;

  ASSERT_TRUE(update_mime_cache(cache, types, "tolvanevpn.desktop"));
  const std::string ours = text_of(cache);
  EXPECT_EQ(ours,
            "[MIME Cache]\napplication/zip=zed.desktop;\ntext/plain=other-client.desktop;zed.desktop;\n"
            "x-scheme-handler/clash=other-client.desktop;tolvanevpn.desktop;\n"
            "x-scheme-handler/clash-zelto=tolvanevpn.desktop;\n");
  ASSERT_EQ(desktop("update-desktop-database '" + apps.string() + "'"), "");
  EXPECT_EQ(text_of(cache), ours) << "the tool writes the same cache";

  const std::string gio = desktop("gio mime x-scheme-handler/clash-zelto");
  EXPECT_NE(gio.find("Registered applications:\n\ttolvanevpn.desktop"), std::string::npos) << gio;
  EXPECT_NE(desktop("gio mime x-scheme-handler/clash").find("\tother-client.desktop"), std::string::npos);
}

// The program's id moves as its entry's types do and nothing else does: a type it no longer has
// loses it (and goes when no id is left), lines of other groups and other ids stay, a second run
// writes nothing, and a cache too large to be the user's own is refused untouched.
TEST_F(DesktopKeptAssociations, OnlyTheProgramsIdMoves) {
  std::ofstream(cache) << "[MIME Cache]\ntext/plain=tolvanevpn.desktop;\nimage/png=viewer.desktop; tolvanevpn.desktop ;\n"
                          "x-scheme-handler/clash=a.desktop;\n\n[Other Group]\nkey=value\n";
  ASSERT_TRUE(update_mime_cache(cache, types, "tolvanevpn.desktop"));
  const std::string once = text_of(cache);
  EXPECT_EQ(once,
            "[MIME Cache]\nimage/png=viewer.desktop;\nx-scheme-handler/clash=a.desktop;tolvanevpn.desktop;\n"
            "x-scheme-handler/clash-zelto=tolvanevpn.desktop;\n\n[Other Group]\nkey=value\n");
  struct stat before {};
  ASSERT_EQ(::stat(cache.c_str(), &before), 0);
  ASSERT_TRUE(update_mime_cache(cache, types, "tolvanevpn.desktop"));
  struct stat after {};
  ASSERT_EQ(::stat(cache.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged cache is not written again";

  const std::string huge = "[MIME Cache]\n" + std::string(kMimeCacheMaxBytes, 'x');
  std::ofstream(cache, std::ios::trunc) << huge;
  EXPECT_FALSE(update_mime_cache(cache, types, "tolvanevpn.desktop"));
  EXPECT_EQ(fs::file_size(cache), huge.size());
}

// Association files kept elsewhere (a dotfile linked into place) are written where the link points:
// the link stays the user's.
TEST_F(DesktopKeptAssociations, ALinkedFileStaysALink) {
  const fs::path kept = tmp.path / "dotfiles" / "mimeapps.list";
  fs::create_directories(kept.parent_path());
  std::ofstream(kept) << "[Default Applications]\ntext/html=firefox.desktop\n";
  fs::create_symlink(kept, config / "mimeapps.list");
  ASSERT_TRUE(set_default_applications(config / "mimeapps.list", types, "tolvanevpn.desktop"));
  EXPECT_TRUE(fs::is_symlink(config / "mimeapps.list"));
  EXPECT_EQ(text_of(kept),
            "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/clash=tolvanevpn.desktop\n"
            "x-scheme-handler/clash-zelto=tolvanevpn.desktop\n");
}

// A file of the user's is written as the desktop's own writers write it: through a link (which
// stays), with its mode and owner, not at all when it holds the text already, and never when the
// user made it read-only.
class DesktopEdgeFiles : public DesktopKeptAssociations {};

TEST_F(DesktopEdgeFiles, AUsersFileKeepsItsLinkModeAndOwner) {
  const auto user = test_support::test_user();
  struct Case {
    const char* name;
    bool linked;
    unsigned mode;
    bool others;  // owned by the test user while this process writes it
    bool refused;
  } cases[] = {
      {"a link to a dotfile", true, 0600, false, false},
      {"a file of mode 0644", false, 0644, false, false},
      {"another user's file", false, 0640, true, false},
      {"a read-only file", false, 0444, false, true},
      {"a read-only file behind a link", true, 0400, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.others && (!user || ::geteuid() != 0 || user->uid == 0)) continue;  // only root can give a file away
    const fs::path at = config / "kioslaverc", file = c.linked ? tmp.path / "dotfiles" / "kioslaverc" : at;
    fs::remove(at);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc) << "[General]\nkey=1\n";
    if (c.linked) fs::create_symlink(file, at);
    fs::permissions(file, fs::perms(c.mode));
    if (c.others) {
      ASSERT_EQ(::chown(file.c_str(), user->uid, user->gid), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    ASSERT_TRUE(update_users_file(at, "[General]\nkey=1\n", 0600));
    struct stat same {};
    ASSERT_EQ(::stat(file.c_str(), &same), 0);
    EXPECT_EQ(same.st_ino, before.st_ino) << "the text it holds already is not written";

    Status written = update_users_file(at, "[General]\nkey=2\n", 0600);
    EXPECT_EQ(fs::is_symlink(at), c.linked);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (c.refused) {
      ASSERT_FALSE(written);
      EXPECT_TRUE(written.error().is(ErrorKind::Unavailable));
      EXPECT_EQ(written.error().full(), "\"" + at.string() + "\" is read-only, so it was left as it is; make it writable (chmod u+w) for the change");
      EXPECT_EQ(text_of(file), "[General]\nkey=1\n");
      EXPECT_EQ(after.st_ino, before.st_ino);
    } else {
      ASSERT_TRUE(written) << written.error().full();
      EXPECT_EQ(text_of(file), "[General]\nkey=2\n");
    }
  }
  fs::remove(config / "kioslaverc");
  EXPECT_TRUE(update_users_file(config / "kioslaverc", "new\n", 0600));
  struct stat fresh {};
  ASSERT_EQ(::stat((config / "kioslaverc").c_str(), &fresh), 0);
  EXPECT_EQ(fresh.st_mode & 07777, 0600u) << "a new file takes the mode asked for";
}

// The icon lands where the theme's lookup finds it by the name an entry gives; only a plain program
// file name names an icon, and an unchanged icon is not written again.
TEST_F(DesktopKeptAssociations, TheIconIsInTheUsersTheme) {
  struct Case {
    const char* program;
    std::optional<std::string> name;
  };
  const Case cases[] = {{"/opt/tolvane/tolvanevpn", "tolvanevpn"},
                        {"/usr/bin/tolvane_vpn-2", "tolvane_vpn-2"},
                        {"/opt/my apps/tolvane vpn", std::nullopt},
                        {"/opt/a/tolvane.sh", std::nullopt},
                        {"/", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(icon_name_of(c.program), c.name) << c.program;

  test_support::ScopedEnv data_home("XDG_DATA_HOME", data.string());
  const std::string png = "\x89PNG fake", svg = "<svg/>";
  ASSERT_TRUE(install_theme_icons("tolvanevpn", {{"32x32", "png", png}, {"scalable", "svg", svg}}));
  const fs::path theme = data / "icons" / "hicolor";
  EXPECT_EQ(text_of(theme / "32x32" / "apps" / "tolvanevpn.png"), png);
  EXPECT_EQ(text_of(theme / "scalable" / "apps" / "tolvanevpn.svg"), svg);
  struct stat before {};
  ASSERT_EQ(::stat((theme / "32x32" / "apps" / "tolvanevpn.png").c_str(), &before), 0);
  ASSERT_TRUE(install_theme_icons("tolvanevpn", {{"32x32", "png", png}}));
  struct stat after {};
  ASSERT_EQ(::stat((theme / "32x32" / "apps" / "tolvanevpn.png").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(install_theme_icons("../x", {{"32x32", "png", png}}));
  EXPECT_FALSE(install_theme_icons("tolvanevpn", {{"../..", "png", png}}));
}

// A login start is the writer's alone: it validates, names the program's icon, is found and removed
// as the writer's, and an entry of that file name that another program wrote is neither replaced nor
// removed.
TEST_F(DesktopKeptAssociations, ALoginStartIsItsWritersAlone) {
  const LoginStart start{config / "autostart" / "TolvaneVPN.desktop", "X-Tolvane-Autostart", "TolvaneVPN"};
  EXPECT_EQ(login_start_exists(start), false);
  ASSERT_TRUE(write_login_start(start, "/opt/tolvane/tolvanevpn"));
  EXPECT_EQ(text_of(start.file), "[Desktop Entry]\nType=Application\nName=TolvaneVPN\nExec=/opt/tolvane/tolvanevpn\n"
                                 "Icon=tolvanevpn\nTerminal=false\nX-GNOME-Autostart-enabled=true\n"
                                 "X-Tolvane-Autostart=TolvaneVPN\n");
  EXPECT_EQ(desktop("desktop-file-validate '" + start.file.string() + "'"), "");
  EXPECT_EQ(login_start_exists(start), true);
  EXPECT_EQ(remove_login_start(start), true);
  EXPECT_FALSE(fs::exists(start.file));
  EXPECT_EQ(remove_login_start(start), false);

  std::ofstream(start.file) << "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n";
  EXPECT_FALSE(write_login_start(start, "/opt/tolvane/tolvanevpn"));
  EXPECT_EQ(login_start_exists(start), false);
  EXPECT_EQ(remove_login_start(start), false);
  EXPECT_EQ(text_of(start.file), "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n");
}

}  // namespace
}  // namespace tolvane::platform::desktop_entry
