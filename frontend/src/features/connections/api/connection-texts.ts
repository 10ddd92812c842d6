// The texts a connection shows in the table, the list, the detail panel and the sorts, derived
// once per connection and reused while what they come from is unchanged.
import type { ConnectionRow } from "@/services/connections-store";
import { formatBytes } from "@/utils/format";

export interface ConnectionTexts {
  host: string;
  destination: string;
  source: string;
  process: string;
  chains: string;
  rule: string;
  type: string;
  startTime: number;
}

export interface ConnectionAmounts {
  download: string;
  upload: string;
  dlSpeed: string;
  ulSpeed: string;
}

export const bytesText = (n: number) => formatBytes(n).join(" ");
export const speedText = (n: number) => `${bytesText(n)}/s`;

export function connectionTexts(c: ConnectionRow): ConnectionTexts {
  const m = c.metadata;
  const start = Date.parse(c.start);
  return {
    host: `${m.host || m.destinationIP || m.remoteDestination}:${m.destinationPort}`,
    destination: `${m.destinationIP || m.remoteDestination}:${m.destinationPort}`,
    source: `${m.sourceIP}:${m.sourcePort}`,
    process: m.process || m.processPath || "",
    chains: [...c.chains].reverse().join(" / "),
    rule: c.rulePayload ? `${c.rule}(${c.rulePayload})` : c.rule,
    type: `${m.type}(${m.network})`,
    startTime: Number.isFinite(start) ? start : 0,
  };
}

export function connectionAmounts(c: ConnectionRow): ConnectionAmounts {
  return { download: bytesText(c.download), upload: bytesText(c.upload), dlSpeed: speedText(c.curDownload), ulSpeed: speedText(c.curUpload) };
}

export interface ConnectionEntry {
  row: ConnectionRow;
  texts: ConnectionTexts;
  amounts: ConnectionAmounts;
}

export const TEXT_CACHE_LIMIT = 2000;
const PRUNE_SLACK = 24;

const sameTexts = (a: ConnectionRow, b: ConnectionRow) =>
  a.metadata === b.metadata && a.chains === b.chains && a.rule === b.rule && a.rulePayload === b.rulePayload && a.start === b.start;
const sameAmounts = (a: ConnectionRow, b: ConnectionRow) =>
  a.upload === b.upload && a.download === b.download && a.curUpload === b.curUpload && a.curDownload === b.curDownload;

// Row texts by connection id: at most 2000, oldest first out; connections no longer shown are dropped
// once it holds more than the shown rows and a few.
export class ConnectionTextCache {
  private entries = new Map<string, ConnectionEntry>();

  get(c: ConnectionRow): ConnectionEntry {
    const had = this.entries.get(c.id);
    if (had && had.row === c) return had;
    const texts = had && sameTexts(had.row, c) ? had.texts : connectionTexts(c);
    const amounts = had && sameAmounts(had.row, c) ? had.amounts : connectionAmounts(c);
    const entry = { row: c, texts, amounts };
    if (had) this.entries.delete(c.id);
    this.entries.set(c.id, entry);
    if (this.entries.size > TEXT_CACHE_LIMIT) this.entries.delete(this.entries.keys().next().value as string);
    return entry;
  }

  prune(shown: readonly ConnectionRow[]) {
    if (this.entries.size <= shown.length + PRUNE_SLACK) return;
    const keep = new Set(shown.map((c) => c.id));
    for (const id of [...this.entries.keys()]) if (!keep.has(id)) this.entries.delete(id);
  }

  get size() {
    return this.entries.size;
  }
}
