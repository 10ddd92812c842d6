// The key grammar of shortcuts and menu accelerators: "Ctrl+Shift+Q", "Alt+F4", "F1".
//
// Tokens are joined by "+" and read without regard to case. With several tokens each is trimmed of
// white space; modifiers come first, then exactly one main key. A text of one token is the main key
// alone, taken whole and untrimmed. Modifier words: ALT or OPTION; CTRL or CONTROL; SHIFT; SUPER,
// CMD or COMMAND; COMMANDORCONTROL, COMMANDORCTRL, CMDORCONTROL and CMDORCTRL (all Control). The
// main key is one letter, digit or punctuation character, or a key name (KeyA, Digit1, F1 to F24,
// Home, PageDown, Num0 to Num9, CapsLock, VolumeUp, …). Two spellings of one combination ("Ctrl+Q"
// and "CTRL + q") are the same shortcut with the same id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::platform::shell {

enum Modifier : std::uint8_t {
  kAlt = 1,
  kControl = 2,
  kShift = 4,
  kSuper = 8,
};

struct Shortcut {
  std::uint8_t modifiers = 0;  // `Modifier` bits
  std::string key;             // the key's code name: "KeyQ", "Digit1", "F1", "Numpad0", "Comma", …

  // Derived from the modifiers and the key alone; never 0.
  [[nodiscard]] std::uint32_t id() const;
  // For log lines: the modifiers, the key and the id ("Control+Alt+KeyD (id 1234)").
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// The shortcut a text names, or why it names none.
[[nodiscard]] Result<Shortcut> parse_shortcut(std::string_view text);

}  // namespace tolvane::platform::shell
