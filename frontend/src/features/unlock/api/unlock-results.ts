// The unlock page's results: the last results kept in local storage (merged by name key, so a name
// stored with other spacing or case counts once), joined with the services the back end lists, and
// how each status is shown. Pure steps, apart from the two storage edges at the bottom.
import type { UnlockItem } from "@/services/types";

export const UNLOCK_RESULTS_KEY = "clash_zelto_unlock_results";

export const nameKey = (name: string) => name.trim().toLowerCase();

const isPending = (item: UnlockItem) => item.status === "Pending";

/** One entry per name key: a result beats "Pending", a later entry beats an earlier one of its kind;
 *  the winner takes the loser's region and check time when it has none. */
export function mergeByNameKey(items: readonly UnlockItem[]): Map<string, UnlockItem> {
  const merged = new Map<string, UnlockItem>();
  for (const item of items) {
    const key = nameKey(item.name);
    const earlier = merged.get(key);
    if (!earlier) {
      merged.set(key, item);
      continue;
    }
    const laterWins = !(isPending(item) && !isPending(earlier));
    const [winner, loser] = laterWins ? [item, earlier] : [earlier, item];
    merged.set(key, {
      ...winner,
      region: winner.region || loser.region || null,
      check_time: winner.check_time || loser.check_time || null,
    });
  }
  return merged;
}

export const sortByName = (items: readonly UnlockItem[]) => [...items].sort((a, b) => a.name.localeCompare(b.name));

/** The back end's services, each shown with its stored result when there is one (under the back end's name). */
export function joinWithStored(listed: readonly UnlockItem[], stored: Map<string, UnlockItem>): UnlockItem[] {
  return sortByName(
    listed.map((item) => {
      const kept = stored.get(nameKey(item.name));
      return kept ? { ...kept, name: item.name } : item;
    }),
  );
}

/** The shown list with one item replaced by name (exact match). */
export const replaceByName = (items: readonly UnlockItem[], next: UnlockItem) =>
  items.map((item) => (item.name === next.name ? next : item));

export type StatusColor = "default" | "success" | "error" | "warning" | "info";
export type StatusIcon = "pending" | "check" | "cancel" | "clock" | "help";

export interface StatusDisplay {
  /** A translation key, or the status text itself when `raw`. */
  label: string;
  raw: boolean;
  color: StatusColor;
  icon: StatusIcon;
  /** The card's left border: a palette colour, or the divider colour. */
  border: StatusColor | "divider";
}

const key = (label: string, color: StatusColor, icon: StatusIcon, border: StatusColor | "divider"): StatusDisplay => ({
  label: `tests.statuses.test.${label}`, raw: false, color, icon, border,
});
const raw = (label: string, color: StatusColor, icon: StatusIcon, border: StatusColor | "divider"): StatusDisplay => ({
  label, raw: true, color, icon, border,
});

/** The first row that fits decides. */
export function statusDisplay(status: string): StatusDisplay {
  if (status === "Pending") return key("pending", "default", "pending", "divider");
  if (status === "Yes") return key("yes", "success", "check", "success");
  if (status === "No") return key("no", "error", "cancel", "error");
  if (status === "Soon") return raw(status, "warning", "clock", "warning");
  if (status.includes("Failed")) {
    if (status === "Failed") return key("failed", "error", "help", "error");
    if (status === "Failed (Network Connection)") return key("failedNetwork", "error", "help", "error");
    return raw(status, "error", "help", "error");
  }
  if (status === "Completed") return key("completed", "info", "help", "info");
  if (status === "Disallowed ISP") return key("disallowedIsp", "error", "help", "divider");
  if (status === "Unsupported Country/Region") return key("unsupportedRegion", "error", "help", "divider");
  if (status === "Blocked") return raw(status, "error", "help", "divider");
  if (status === "Originals Only") return key("originalsOnly", "default", "help", "divider");
  if (status === "No (IP Banned By Disney+)") return key("noDisney", "default", "help", "divider");
  return raw(status, "default", "help", "divider");
}

const isUnlockItem = (v: unknown): v is UnlockItem =>
  !!v && typeof v === "object" && typeof (v as UnlockItem).name === "string" && typeof (v as UnlockItem).status === "string";

/** The stored results merged by name key; nothing when absent or damaged (logged). */
export function loadStoredResults(storage: Pick<Storage, "getItem"> = localStorage): Map<string, UnlockItem> {
  try {
    const text = storage.getItem(UNLOCK_RESULTS_KEY);
    if (text === null) return new Map();
    const parsed: unknown = JSON.parse(text);
    if (!Array.isArray(parsed)) throw new Error("the stored results are not a list");
    return mergeByNameKey(parsed.filter(isUnlockItem));
  } catch (e) {
    console.error("Failed to load results from storage:", e);
    return new Map();
  }
}

export function storeResults(items: readonly UnlockItem[], storage: Pick<Storage, "setItem"> = localStorage): void {
  try {
    storage.setItem(UNLOCK_RESULTS_KEY, JSON.stringify(items));
  } catch (e) {
    console.error("Failed to save results to storage:", e);
  }
}
