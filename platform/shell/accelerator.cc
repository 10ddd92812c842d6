/*
 * Turns a shortcut text into modifier bits plus one key code name, and hashes that pair into an
 * id. The parser cuts the text at plus signs, upper-cases each token, then looks it up as a
 * modifier and, failing that, as a key. Both lookups compare against upper-case spellings, so they
 * depend on that step having run. Aliases collapse in the lookups, which is why the id is computed
 * from the resulting fields and not from the text. The first token that doesn't fit ends the parse
 * with an error quoting the whole text.
 */
#include "platform/shell/accelerator.h"

#include <array>
#include <optional>
#include <cctype>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libs/base/space.h"

namespace tolvane::platform::shell {
namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values other than EOF, and a plain char holding a UTF-8 byte
  // can be negative, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Expects an upper-cased word. An empty result is no error here: the parser then tries the word as
// a key.
std::optional<std::uint8_t> modifier_of(const std::string& word) {
  if (word == "ALT" || word == "OPTION") return kAlt;
  if (word == "CTRL" || word == "CONTROL") return kControl;
  if (word == "SHIFT") return kShift;
  if (word == "SUPER" || word == "CMD" || word == "COMMAND") return kSuper;
  if (word == "COMMANDORCONTROL" || word == "COMMANDORCTRL" || word == "CMDORCONTROL" || word == "CMDORCTRL")
    return kControl;
  return std::nullopt;
}

// Named keys other than letters, digits, function keys and the keypad digits: upper-cased spelling
// to code name. They include every name the settings page's hotkey field gives a key.
constexpr std::array<std::pair<std::string_view, std::string_view>, 76> kNamed{{
    {"BACKQUOTE", "Backquote"}, {"`", "Backquote"}, {"BACKSLASH", "Backslash"}, {"\\", "Backslash"},
    {"BRACKETLEFT", "BracketLeft"}, {"[", "BracketLeft"}, {"BRACKETRIGHT", "BracketRight"}, {"]", "BracketRight"},
    {"COMMA", "Comma"}, {",", "Comma"}, {"EQUAL", "Equal"}, {"=", "Equal"}, {"MINUS", "Minus"}, {"-", "Minus"},
    {"PERIOD", "Period"}, {".", "Period"}, {"QUOTE", "Quote"}, {"'", "Quote"}, {"SEMICOLON", "Semicolon"},
    {";", "Semicolon"}, {"SLASH", "Slash"}, {"/", "Slash"}, {"BACKSPACE", "Backspace"}, {"CAPSLOCK", "CapsLock"},
    {"ENTER", "Enter"}, {"SPACE", "Space"}, {"TAB", "Tab"}, {"DELETE", "Delete"}, {"END", "End"}, {"HOME", "Home"},
    {"INSERT", "Insert"}, {"PAGEDOWN", "PageDown"}, {"PAGEUP", "PageUp"}, {"PRINTSCREEN", "PrintScreen"},
    {"SCROLLLOCK", "ScrollLock"}, {"NUMLOCK", "NumLock"}, {"PAUSE", "Pause"}, {"ESCAPE", "Escape"}, {"ESC", "Escape"},
    {"ARROWDOWN", "ArrowDown"}, {"DOWN", "ArrowDown"}, {"ARROWLEFT", "ArrowLeft"}, {"LEFT", "ArrowLeft"},
    {"ARROWRIGHT", "ArrowRight"}, {"RIGHT", "ArrowRight"}, {"ARROWUP", "ArrowUp"}, {"UP", "ArrowUp"},
    {"AUDIOVOLUMEDOWN", "AudioVolumeDown"}, {"VOLUMEDOWN", "AudioVolumeDown"}, {"AUDIOVOLUMEUP", "AudioVolumeUp"},
    {"VOLUMEUP", "AudioVolumeUp"}, {"VOLUMEMUTE", "AudioVolumeMute"}, {"AUDIOVOLUMEMUTE", "AudioVolumeMute"},
    // The plus key: "+" itself joins the tokens.
    {"PLUS", "Plus"}, {"CONTEXTMENU", "ContextMenu"}, {"HELP", "Help"},
    {"NUMPADADD", "NumpadAdd"}, {"NUMADD", "NumpadAdd"}, {"NUMPADSUBTRACT", "NumpadSubtract"},
    {"NUMSUBTRACT", "NumpadSubtract"}, {"NUMPADMULTIPLY", "NumpadMultiply"}, {"NUMMULTIPLY", "NumpadMultiply"},
    {"NUMPADDIVIDE", "NumpadDivide"}, {"NUMDIVIDE", "NumpadDivide"}, {"NUMPADDECIMAL", "NumpadDecimal"},
    {"NUMDECIMAL", "NumpadDecimal"}, {"NUMPADENTER", "NumpadEnter"}, {"NUMENTER", "NumpadEnter"},
    {"NUMPADEQUAL", "NumpadEqual"}, {"NUMEQUAL", "NumpadEqual"}, {"NUMPADCOMMA", "NumpadComma"},
    {"NUMCOMMA", "NumpadComma"}, {"MEDIAPLAYPAUSE", "MediaPlayPause"}, {"MEDIASTOP", "MediaStop"},
    {"MEDIATRACKNEXT", "MediaTrackNext"}, {"MEDIATRACKPREVIOUS", "MediaTrackPrevious"},
}};

// Maps an upper-cased word to its code name, trying the patterned families before the table. "Q"
// and "KEYQ" both give "KeyQ", and "7" and "DIGIT7" both give "Digit7". A single punctuation
// character matches neither range and falls through to the table.
std::optional<std::string> key_of(const std::string& word) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (word.size() == 1) {
    const char c = word[0];
    if (c >= 'A' && c <= 'Z') return std::string("Key") + c;
    if (digit(c)) return std::string("Digit") + c;
  }
  if (word.size() == 4 && word.starts_with("KEY") && word[3] >= 'A' && word[3] <= 'Z') return std::string("Key") + word[3];
  if (word.size() == 6 && word.starts_with("DIGIT") && digit(word[5])) return std::string("Digit") + word[5];
  // The exact length keeps this to one digit after the prefix: "NUM5" gives "Numpad5", while
  // "NUMADD" is left for the table.
  if (word.size() == 4 && word.starts_with("NUM") && digit(word[3])) return std::string("Numpad") + word[3];
  if (word.size() == 7 && word.starts_with("NUMPAD") && digit(word[6])) return std::string("Numpad") + word[6];
  // The digit checks come before stoi, which would throw on a word such as "FX". "F12" gives 12
  // and passes; "F25" is out of range, and "F05" is turned down for its leading zero, so each
  // function key has one spelling.
  if (word.size() >= 2 && word.size() <= 3 && word[0] == 'F' && digit(word[1]) && (word.size() == 2 || digit(word[2]))) {
    const int n = std::stoi(word.substr(1));
    if (n >= 1 && n <= 24 && word[1] != '0') return "F" + std::to_string(n);
  }
  for (const auto& [spelling, name] : kNamed)
    if (word == spelling) return std::string(name);
  return std::nullopt;
}

}  // namespace

// A 32-bit FNV-1a hash over the modifier byte, then the key's bytes. Changing the order or the
// code names changes the ids. Two different shortcuts can share an id, so equality compares the
// fields instead.
std::uint32_t Shortcut::id() const {
  std::uint32_t h = 2166136261u;
  auto mix = [&h](unsigned char b) { h = (h ^ b) * 16777619u; };
  mix(modifiers);
  for (char c : key) mix(static_cast<unsigned char>(c));
  // Zero is folded into 1 to keep the promise that an id is never 0.
  return h == 0 ? 1 : h;
}

std::string Shortcut::debug_text() const {
  std::string out;
  // The order of this list fixes the order in the output, whatever order the text used:
  // "Shift+Ctrl+Q" prints as "Control+Shift+KeyQ".
  for (auto [bit, name] : {std::pair{kSuper, "Super"}, {kControl, "Control"}, {kAlt, "Alt"}, {kShift, "Shift"}})
    if (modifiers & bit) out += std::string(name) + "+";
  return fmt::format("{}{} (id {})", out, key, id());
}

Result<Shortcut> parse_shortcut(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final token is pushed too. For
  // "Alt+F4", i = 3 pushes "Alt" and i = 6, the size, pushes "F4". An empty text gives one empty
  // token and "Ctrl+" ends with one; both are refused below.
  for (std::size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == '+') tokens.push_back(text.substr(start, i - start)), start = i + 1;
  Shortcut out;
  bool have_key = false;
  for (std::string_view raw : tokens) {
    const std::string word = upper(tokens.size() == 1 ? raw : trim_ascii_space(raw));
    if (word.empty()) return fail(fmt::format("Couldn't recognize \"{}\" as a valid shortcut: empty token", text));
    if (auto m = modifier_of(word)) {
      if (have_key) return fail(fmt::format("Couldn't recognize \"{}\" as a valid shortcut: modifier after the key", text));
      // Repeated modifiers merge, so "Ctrl+Control+Q" equals "Ctrl+Q".
      out.modifiers |= *m;
      continue;
    }
    if (have_key) return fail(fmt::format("Couldn't recognize \"{}\" as a valid shortcut: more than one key", text));
    auto key = key_of(word);
    if (!key) return fail(fmt::format("Couldn't recognize \"{}\" as a valid shortcut: unknown key \"{}\"", text, raw));
    out.key = std::move(*key);
    have_key = true;
  }
  // Reached with modifiers alone, such as "Ctrl+Shift".
  if (!have_key) return fail(fmt::format("Couldn't recognize \"{}\" as a valid shortcut: no key", text));
  return out;
}

}  // namespace tolvane::platform::shell
