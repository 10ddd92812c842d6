// Hotkey entries as the settings keep them ("function,KEY+KEY", the plus key written "PLUS") and the
// naming of a pressed key from its physical code.
export const HOTKEY_FUNCTIONS: [string, string][] = [
  ["open_or_close_dashboard", "settings.modals.hotkey.functions.openOrCloseDashboard"],
  ["clash_mode_rule", "settings.modals.hotkey.functions.rule"],
  ["clash_mode_global", "settings.modals.hotkey.functions.global"],
  ["clash_mode_direct", "settings.modals.hotkey.functions.direct"],
  ["toggle_system_proxy", "settings.modals.hotkey.functions.toggleSystemProxy"],
  ["toggle_tun_mode", "settings.modals.hotkey.functions.toggleTunMode"],
  ["entry_lightweight_mode", "settings.modals.hotkey.functions.entryLightweightMode"],
  ["reactivate_profiles", "settings.modals.hotkey.functions.reactivateProfiles"],
];

export type HotkeyForm = Record<string, string[]>;

/** The stored entries as function → keys; entries without a function or keys are skipped. */
export function parseHotkeys(entries: readonly unknown[] | null | undefined): HotkeyForm {
  const form: HotkeyForm = {};
  for (const entry of entries ?? []) {
    if (typeof entry !== "string") continue;
    const comma = entry.indexOf(",");
    if (comma < 0) continue;
    const func = entry.slice(0, comma).trim();
    const keys = entry.slice(comma + 1).trim();
    if (!func || !keys) continue;
    form[func] = keys.split("+").map((k) => k.trim()).filter(Boolean).map((k) => (k === "PLUS" ? "+" : k));
  }
  return form;
}

/** The entries to store, in the order of the offered functions; a function without keys is left out. */
export function hotkeyEntries(form: HotkeyForm): string[] {
  const out: string[] = [];
  for (const [func] of HOTKEY_FUNCTIONS) {
    const keys = form[func] ?? [];
    if (keys.length > 0) out.push(`${func},${keys.map((k) => (k === "+" ? "PLUS" : k)).join("+")}`);
  }
  return out;
}

// The main keys a global shortcut can take, as the dialog names them; any other key is ignored,
// so every combination the dialog builds is one the back end can register.
const MAIN_KEYS = new Set([
  ..."ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
  ...Array.from({ length: 24 }, (_, i) => `F${i + 1}`),
  ...Array.from({ length: 10 }, (_, i) => `NUMPAD${i}`),
  "BACKQUOTE", "BACKSLASH", "BRACKETLEFT", "BRACKETRIGHT", "COMMA", "EQUAL", "MINUS", "PERIOD", "QUOTE", "SEMICOLON", "SLASH",
  "BACKSPACE", "CAPSLOCK", "CONTEXTMENU", "ENTER", "SPACE", "TAB", "DELETE", "END", "HELP", "HOME", "INSERT", "PAGEDOWN",
  "PAGEUP", "UP", "DOWN", "LEFT", "RIGHT", "NUMLOCK", "NUMPADADD", "NUMPADSUBTRACT", "NUMPADMULTIPLY", "NUMPADDIVIDE",
  "NUMPADDECIMAL", "NUMPADENTER", "NUMPADEQUAL", "NUMPADCOMMA", "ESCAPE", "PRINTSCREEN", "SCROLLLOCK", "PAUSE",
  "AUDIOVOLUMEDOWN", "AUDIOVOLUMEMUTE", "AUDIOVOLUMEUP", "MEDIAPLAYPAUSE", "MEDIASTOP", "MEDIATRACKNEXT", "MEDIATRACKPREVIOUS",
  // A key that reports no physical code is named by its character.
  "+", "`", "\\", "[", "]", ",", "=", "-", ".", "'", ";", "/",
]);
const MODIFIERS = new Set(["CTRL", "SHIFT", "ALT", "CMD"]);

/**
 * The name of a key from its physical code ("KeyA" → "A", "ControlLeft" → "CTRL"); null for a key
 * no shortcut can use. Only the modifiers lose their side: the two brackets stay apart.
 */
export function keyName(code: string): string | null {
  let name = code.toUpperCase();
  if (name.startsWith("ARROW") || name.startsWith("DIGIT")) name = name.slice(5);
  else if (name.startsWith("KEY") && name.length === 4) name = name.slice(3);
  else if (/^(SHIFT|CONTROL|ALT|META|OS)(LEFT|RIGHT)$/.test(name)) name = name.replace(/(LEFT|RIGHT)$/, "");
  if (name === "CONTROL") name = "CTRL";
  else if (name === "META" || name === "OS") name = "CMD";
  return MODIFIERS.has(name) || MAIN_KEYS.has(name) ? name : null;
}
