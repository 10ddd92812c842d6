// Which connections the page shows and in what order: the search box's matcher on host,
// destination IP and process, and the list view's three orders.
import type { SearchMatcher } from "@/components/base";
import type { ConnectionRow } from "@/services/connections-store";

export type ListOrder = "default" | "uploadSpeed" | "downloadSpeed";
export const LIST_ORDERS: ListOrder[] = ["default", "uploadSpeed", "downloadSpeed"];
export const SPEED_CHIP_FLOOR = 100;

const startOf = (c: ConnectionRow) => {
  const t = Date.parse(c.start);
  return Number.isFinite(t) ? t : 0;
};

export function orderRows(rows: readonly ConnectionRow[], order: ListOrder): ConnectionRow[] {
  const key = order === "uploadSpeed" ? (c: ConnectionRow) => c.curUpload ?? 0
    : order === "downloadSpeed" ? (c: ConnectionRow) => c.curDownload ?? 0 : startOf;
  return [...rows].sort((a, b) => key(b) - key(a));
}

// Table view keeps the store's order until a filter is typed; the list view always sorts.
export function shownRows(rows: readonly ConnectionRow[], filterText: string, match: SearchMatcher, order: ListOrder, table: boolean): readonly ConnectionRow[] {
  const filtering = filterText !== "";
  const kept = filtering
    ? rows.filter((c) => match(c.metadata.host ?? "") || match(c.metadata.destinationIP ?? "") || match(c.metadata.process ?? ""))
    : rows;
  return table && !filtering ? kept : orderRows(kept, order);
}

export const showsSpeed = (c: ConnectionRow) => (c.curUpload ?? 0) >= SPEED_CHIP_FLOOR || (c.curDownload ?? 0) >= SPEED_CHIP_FLOOR;

// The table's drawn rows for a scroll offset and viewport height: those in view plus 6 each side.
export const TABLE_ROW_HEIGHT = 40;
const TABLE_OVERSCAN = 6;
export function tableWindow(scrollTop: number, height: number, count: number): [number, number] {
  const t = Math.max(0, scrollTop - TABLE_ROW_HEIGHT);
  const first = Math.min(count, Math.max(0, Math.floor(t / TABLE_ROW_HEIGHT) - TABLE_OVERSCAN));
  const last = Math.min(count, Math.ceil((t + height) / TABLE_ROW_HEIGHT) + TABLE_OVERSCAN);
  return [first, last];
}
