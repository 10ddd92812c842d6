// The key names of a shortcut down to the X key each one grabs, and every name the settings page's
// hotkey field gives a key (its own table, frontend/tests/unit/app-dialogs/hotkey-codes.txt) known
// here, so a captured combination never fails its save.
#include <gdk/gdkkeysyms.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/shell-desktop/desktop-tray.h"
#include "platform/shell/accelerator.h"

using namespace tolvane::platform::shell;
using tolvane::platform::shell::desktop::key_value_of;

namespace {

unsigned keysym(const std::string& text) {
  auto shortcut = parse_shortcut(text);
  if (!shortcut) {
    ADD_FAILURE() << text << ": " << shortcut.error().message();
    return 0;
  }
  return key_value_of(shortcut->key);
}

TEST(AsWrittenHotkeyNames, NamesToXKeys) {
  const std::pair<const char*, unsigned> table[] = {
      {"CTRL+BRACKETLEFT", GDK_KEY_bracketleft}, {"CTRL+BRACKETRIGHT", GDK_KEY_bracketright},
      {"CTRL+[", GDK_KEY_bracketleft}, {"CTRL+]", GDK_KEY_bracketright},
      {"CTRL+NUMPADADD", GDK_KEY_KP_Add}, {"ALT+NUMPADENTER", GDK_KEY_KP_Enter},
      {"SHIFT+NUMPADSUBTRACT", GDK_KEY_KP_Subtract}, {"CTRL+NUMPADMULTIPLY", GDK_KEY_KP_Multiply},
      {"CTRL+NUMPADDIVIDE", GDK_KEY_KP_Divide}, {"CTRL+NUMPADDECIMAL", GDK_KEY_KP_Decimal},
      {"CTRL+NUMPADEQUAL", GDK_KEY_KP_Equal}, {"CTRL+NUMPADCOMMA", GDK_KEY_KP_Separator},
      {"CTRL+NUMPAD7", GDK_KEY_KP_7}, {"CTRL+Num7", GDK_KEY_KP_7}, {"CTRL+PLUS", GDK_KEY_plus},
      {"CTRL+SHIFT+A", GDK_KEY_a}, {"CMD+9", GDK_KEY_9}, {"CTRL+ENTER", GDK_KEY_Return},
      {"CTRL+UP", GDK_KEY_Up}, {"CTRL+F24", GDK_KEY_F24}, {"CTRL+CONTEXTMENU", GDK_KEY_Menu},
      {"AUDIOVOLUMEMUTE", GDK_KEY_AudioMute}, {"MEDIAPLAYPAUSE", GDK_KEY_AudioPlay},
      {"MEDIATRACKPREVIOUS", GDK_KEY_AudioPrev}, {"ctrl + numpadadd", GDK_KEY_KP_Add},
  };
  for (const auto& [text, want] : table) EXPECT_EQ(keysym(text), want) << text;
  // The two brackets are two shortcuts.
  EXPECT_NE(parse_shortcut("CTRL+BRACKETLEFT")->id(), parse_shortcut("CTRL+BRACKETRIGHT")->id());
  // A name no keyboard has is still refused with its reason.
  EXPECT_NE(parse_shortcut("CTRL+BRACKET").error().message().find("unknown key \"BRACKET\""), std::string::npos);
}

TEST(AsWrittenHotkeyNames, EveryNameTheHotkeyFieldGivesRegisters) {
  std::ifstream file(std::string(TOLVANE_SOURCE_DIR) + "/frontend/tests/unit/app-dialogs/hotkey-codes.txt");
  ASSERT_TRUE(file) << "the hotkey field's table";
  const std::set<std::string> modifiers{"CTRL", "SHIFT", "ALT", "CMD"};
  std::set<unsigned> main_keys;
  int names = 0;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string code, name;
    fields >> code >> name;
    if (name == "-") continue;
    ++names;
    if (modifiers.contains(name)) {
      EXPECT_TRUE(parse_shortcut(name + "+A")) << code;
      continue;
    }
    const unsigned key = keysym("CTRL+SHIFT+" + name);
    EXPECT_NE(key, 0u) << code << " " << name;
    EXPECT_TRUE(main_keys.insert(key).second) << code << " " << name << " shares its X key";
  }
  EXPECT_GT(names, 120);
}

}  // namespace
