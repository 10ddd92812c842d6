// The connections table's columns: the known fields with their widths and alignment, the stored
// order, visibility and widths read leniently, and the column sort.
import type { ConnectionRow } from "@/services/connections-store";
import type { ConnectionAmounts, ConnectionTexts } from "@/features/connections/api/connection-texts";

export type ColumnField =
  | "host" | "download" | "upload" | "dlSpeed" | "ulSpeed" | "chains" | "rule" | "process" | "time" | "source" | "remoteDestination" | "type";

export interface ColumnDef {
  field: ColumnField;
  label: string;
  width: number;
  minWidth: number;
  align: "left" | "right";
}

export const COLUMNS: ColumnDef[] = [
  { field: "host", label: "connections.components.fields.host", width: 180, minWidth: 140, align: "left" },
  { field: "download", label: "shared.labels.downloaded", width: 76, minWidth: 60, align: "right" },
  { field: "upload", label: "shared.labels.uploaded", width: 76, minWidth: 60, align: "right" },
  { field: "dlSpeed", label: "connections.components.fields.dlSpeed", width: 76, minWidth: 60, align: "right" },
  { field: "ulSpeed", label: "connections.components.fields.ulSpeed", width: 76, minWidth: 60, align: "right" },
  { field: "chains", label: "connections.components.fields.chains", width: 280, minWidth: 160, align: "left" },
  { field: "rule", label: "connections.components.fields.rule", width: 220, minWidth: 160, align: "left" },
  { field: "process", label: "connections.components.fields.process", width: 180, minWidth: 140, align: "left" },
  { field: "time", label: "connections.components.fields.time", width: 100, minWidth: 80, align: "right" },
  { field: "source", label: "connections.components.fields.source", width: 160, minWidth: 120, align: "left" },
  { field: "remoteDestination", label: "connections.components.fields.destination", width: 160, minWidth: 120, align: "left" },
  { field: "type", label: "connections.components.fields.type", width: 120, minWidth: 80, align: "left" },
];

const BY_FIELD = new Map(COLUMNS.map((c) => [c.field, c]));
export const columnOf = (field: ColumnField) => BY_FIELD.get(field)!;

export const ORDER_KEY = "connection-table-order";
export const VISIBILITY_KEY = "connection-table-visibility";
export const WIDTHS_KEY = "connection-table-widths";

function readJson(key: string): unknown {
  try {
    const text = localStorage.getItem(key);
    return text === null ? undefined : JSON.parse(text);
  } catch {
    return null;
  }
}

// The stored order with unknown fields dropped and missing ones appended in default order.
export function normaliseOrder(stored: unknown): ColumnField[] {
  const known = Array.isArray(stored) ? stored.filter((f): f is ColumnField => typeof f === "string" && BY_FIELD.has(f as ColumnField)) : [];
  const unique = [...new Set(known)];
  return [...unique, ...COLUMNS.map((c) => c.field).filter((f) => !unique.includes(f))];
}

export function readOrder(): ColumnField[] {
  const stored = readJson(ORDER_KEY);
  if (stored !== undefined && !Array.isArray(stored)) console.warn("Failed to parse connection-table-order");
  const order = normaliseOrder(Array.isArray(stored) ? stored : []);
  if (JSON.stringify(stored) !== JSON.stringify(order)) writeJson(ORDER_KEY, order);
  return order;
}

export function readVisibility(): Partial<Record<ColumnField, boolean>> {
  const stored = readJson(VISIBILITY_KEY);
  if (stored === undefined) {
    writeJson(VISIBILITY_KEY, {});
    return {};
  }
  if (!stored || typeof stored !== "object" || Array.isArray(stored)) {
    console.warn("Failed to parse connection-table-visibility");
    return {};
  }
  return stored as Partial<Record<ColumnField, boolean>>;
}

export function readWidths(): Partial<Record<ColumnField, number>> {
  const stored = readJson(WIDTHS_KEY);
  if (stored === undefined) writeJson(WIDTHS_KEY, {});
  return stored && typeof stored === "object" && !Array.isArray(stored) ? (stored as Partial<Record<ColumnField, number>>) : {};
}

export function writeJson(key: string, value: unknown) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // The table keeps its columns for this visit.
  }
}

export function columnWidth(field: ColumnField, stored: unknown): number {
  const def = columnOf(field);
  return typeof stored === "number" && Number.isFinite(stored) ? Math.max(stored, def.minWidth) : def.width;
}

export interface ColumnSort {
  field: ColumnField;
  desc: boolean;
}

// Ascending, descending, then unsorted on the same column; another column starts ascending.
export function nextSort(current: ColumnSort | null, field: ColumnField): ColumnSort | null {
  if (!current || current.field !== field) return { field, desc: false };
  return current.desc ? null : { field, desc: true };
}

const NUMERIC: Partial<Record<ColumnField, (c: ConnectionRow, t: ConnectionTexts) => number>> = {
  download: (c) => c.download ?? 0,
  upload: (c) => c.upload ?? 0,
  dlSpeed: (c) => c.curDownload ?? 0,
  ulSpeed: (c) => c.curUpload ?? 0,
  time: (_, t) => t.startTime,
};

export function cellText(field: ColumnField, t: ConnectionTexts, a: ConnectionAmounts): string {
  switch (field) {
    case "host": return t.host;
    case "download": return a.download;
    case "upload": return a.upload;
    case "dlSpeed": return a.dlSpeed;
    case "ulSpeed": return a.ulSpeed;
    case "chains": return t.chains;
    case "rule": return t.rule;
    case "process": return t.process;
    case "source": return t.source;
    case "remoteDestination": return t.destination;
    case "type": return t.type;
    case "time": return "";
  }
}

export function sortByColumn<R extends { row: ConnectionRow; texts: ConnectionTexts; amounts: ConnectionAmounts }>(rows: R[], sort: ColumnSort | null): R[] {
  if (!sort) return rows;
  const numeric = NUMERIC[sort.field];
  const sign = sort.desc ? -1 : 1;
  return [...rows].sort((a, b) =>
    sign * (numeric
      ? numeric(a.row, a.texts) - numeric(b.row, b.texts)
      : cellText(sort.field, a.texts, a.amounts).localeCompare(cellText(sort.field, b.texts, b.amounts))));
}
