const BLOCKED_CTRL_KEYS = new Set(["F", "G", "H", "J", "P", "Q", "R", "U"]);

/** Keys whose web-view defaults (reload, navigation, find, print) the window suppresses. */
export function isBlockedKey(e: Pick<KeyboardEvent, "key" | "altKey" | "ctrlKey" | "metaKey">): boolean {
  if (e.key === "F5" || e.key === "F7") return true;
  if (e.altKey && (e.key === "ArrowLeft" || e.key === "ArrowRight")) return true;
  return (e.ctrlKey || e.metaKey) && BLOCKED_CTRL_KEYS.has(e.key.toUpperCase());
}
