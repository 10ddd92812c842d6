// The backup history as the dialog lists it: entries built from the back end's list items (platform
// and time read from the archive's name, else its modification time), newest first, in pages of 8.
import dayjs, { type Dayjs } from "dayjs";
import customParseFormat from "dayjs/plugin/customParseFormat";

dayjs.extend(customParseFormat);

export const HISTORY_PAGE_SIZE = 8;
const NAME_TIME = /\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}/;

export interface BackupListItem {
  filename: string;
  last_modified?: string;
  [key: string]: unknown;
}

export interface HistoryEntry {
  filename: string;
  platform: string;
  backup_time: Dayjs | null;
  display_time: string;
  sort_value: number;
}

export interface HistoryLabels {
  unknownPlatform: string;
  unknownTime: string;
}

export function historyEntry(item: BackupListItem, labels: HistoryLabels): HistoryEntry {
  const name = item.filename;
  const hyphen = name.indexOf("-");
  const platform = hyphen > 0 ? name.slice(0, hyphen) : labels.unknownPlatform;
  const stamp = NAME_TIME.exec(name)?.[0];
  const fromName = stamp ? dayjs(stamp, "YYYY-MM-DD_HH-mm-ss", true) : null;
  const modified = item.last_modified ? dayjs(item.last_modified) : null;
  const time = fromName?.isValid() ? fromName : modified?.isValid() ? modified : null;
  return {
    filename: name,
    platform,
    backup_time: time,
    display_time: time ? time.format("YYYY-MM-DD HH:mm") : labels.unknownTime,
    sort_value: time ? time.valueOf() : Number.NEGATIVE_INFINITY,
  };
}

/** The ".zip" archives of a list, newest first; equal times in descending order of file name. */
export function historyEntries(items: readonly BackupListItem[], labels: HistoryLabels): HistoryEntry[] {
  return items
    .filter((item) => typeof item.filename === "string" && item.filename.toLowerCase().endsWith(".zip"))
    .map((item) => historyEntry(item, labels))
    .sort((a, b) => {
      if (a.sort_value !== b.sort_value) return a.sort_value < b.sort_value ? 1 : -1;
      return a.filename < b.filename ? 1 : a.filename > b.filename ? -1 : 0;
    });
}

export interface HistoryPage {
  /** 1-based, clamped to the last page. */
  page: number;
  pages: number;
  entries: HistoryEntry[];
}

export function historyPage(entries: readonly HistoryEntry[], asked: number): HistoryPage {
  const pages = Math.max(1, Math.ceil(entries.length / HISTORY_PAGE_SIZE));
  const page = Math.min(Math.max(1, asked), pages);
  return { page, pages, entries: entries.slice((page - 1) * HISTORY_PAGE_SIZE, page * HISTORY_PAGE_SIZE) };
}

/** The typed backup interval once the field is left: null drops the edit (blank, not a number, or unchanged). */
export function committedInterval(text: string, shown: number): number | null {
  if (text.trim() === "") return null;
  const n = Number(text);
  if (!Number.isFinite(n)) return null;
  const hours = Math.min(168, Math.max(1, Math.round(n)));
  return hours === shown ? null : hours;
}
