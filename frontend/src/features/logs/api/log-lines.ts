// The logs page's pure rules: which entries a level filter and the search keep, in which order,
// and how a shown text splits into highlighted and plain pieces.
import type { SearchMatcher } from "@/components/base";
import type { LogEntry } from "@/services/types";

export const LOG_FILTERS = [
  ["all", "shared.filters.logLevels.all"],
  ["debug", "shared.filters.logLevels.debug"],
  ["info", "shared.filters.logLevels.info"],
  ["warn", "shared.filters.logLevels.warn"],
  ["err", "shared.filters.logLevels.error"],
] as const;

export function shownLogs(entries: LogEntry[], filter: string, match: SearchMatcher, order: string): LogEntry[] {
  const kept = entries.filter(
    (e) => (filter === "all" || e.type.includes(filter)) && match(`${e.time} ${e.type} ${e.payload}`),
  );
  return order === "desc" ? kept.reverse() : kept;
}

export function logTypeColour(type: string): string | undefined {
  const t = type.toLowerCase();
  if (t === "error" || t === "err") return "error.main";
  if (t === "warning" || t === "warn") return "warning.main";
  if (t === "info" || t === "inf") return "info.main";
  return undefined;
}

export interface TextPiece {
  text: string;
  hit: boolean;
}

// Splits a text at the pattern's matches; empty matches are skipped, and any failure leaves it plain.
export function highlightPieces(text: string, pattern: RegExp | null): TextPiece[] {
  if (!pattern) return [{ text, hit: false }];
  try {
    const pieces: TextPiece[] = [];
    let last = 0;
    for (const m of text.matchAll(pattern)) {
      if (m[0] === "" || m.index === undefined) continue;
      if (m.index > last) pieces.push({ text: text.slice(last, m.index), hit: false });
      pieces.push({ text: m[0], hit: true });
      last = m.index + m[0].length;
    }
    if (last < text.length) pieces.push({ text: text.slice(last), hit: false });
    return pieces;
  } catch {
    return [{ text, hit: false }];
  }
}
