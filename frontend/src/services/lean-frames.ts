// Connection snapshots in two halves, for the command socket's worker. A stream of connections repeats
// thousands of records a second in which only the two byte counters move; parsing its text on the
// window's thread took a frame on its own. The worker parses each channel message and, for a
// snapshot, sends on only what moved since the channel's last snapshot (`createFrameReducer`); the
// window rebuilds the very message the program sent from that and its own copy of the last
// snapshot (`createFrameExpander`), sharing every record part that did not move. What is new goes as JSON text: the
// window's parser keeps one copy of each repeated short text, where a structured clone would make
// thousands. The window asks for a whole snapshot again if it is ever sent a place it does not hold.

type Json = unknown;
type JsonObject = Record<string, Json>;

/** What the worker hands the window for one socket message. */
export type ReducedMessage = ReducedFrame | { kind: "repeat"; id: number };
type ReducedFrame = { kind: "text"; text: string; ended?: number; remember?: boolean } | LeanSnapshot;

/** A channel message whose frame is a connections snapshot, without what the window already holds. */
export interface LeanSnapshot {
  kind: "lean";
  channel: number;
  index: number;
  /** The snapshot's fields other than its list, as JSON text. */
  head: string;
  /** Each record's place in the channel's last snapshot, or -1 where it comes in `fresh`. */
  from: Int32Array;
  /** Each record's upload and download, where it comes from the last snapshot. */
  amounts: Float64Array;
  /** JSON text of the list: each record that comes anew, 0 in the places of the others. */
  fresh: string;
}

const isObject = (v: Json): v is JsonObject => typeof v === "object" && v !== null && !Array.isArray(v);

// A record the worker may send by its place for the next snapshot: an object with a text id not seen before in
// this snapshot and two numeric counters.
function keptRecord(c: Json, seen: Set<string>): c is JsonObject & { id: string; upload: number; download: number } {
  if (!isObject(c) || typeof c.id !== "string" || typeof c.upload !== "number" || typeof c.download !== "number") return false;
  if (seen.has(c.id)) return false;
  seen.add(c.id);
  return true;
}

// Equal as JSON values, with keys in the same order, so that the rebuilt message is the same text.
function sameJson(a: Json, b: Json): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  return !Array.isArray(b) && sameFields(a as JsonObject, b as JsonObject, false);
}

// The same keys in the same order with the same values, the counters' values left out when asked.
function sameFields(a: JsonObject, b: JsonObject, butCounters: boolean): boolean {
  const ka = Object.keys(a), kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  for (let i = 0; i < ka.length; i++) {
    const k = ka[i];
    if (k !== kb[i]) return false;
    if (butCounters && (k === "upload" || k === "download")) continue;
    if (!sameJson(a[k], b[k])) return false;
  }
  return true;
}

// A stream whose page has closed it gets no end frame, so each side keeps the last snapshot of only a
// few channels, the most recently fed; a channel fed again after it was dropped starts afresh.
const HELD_CHANNELS = 4;

function hold<T>(held: Map<number, T>, channel: number, value: T): void {
  held.delete(channel);
  held.set(channel, value);
  if (held.size > HELD_CHANNELS) held.delete(held.keys().next().value as number);
}

// The channel message's parts when its frame is a snapshot: exactly {frame: {index, message}, id, kind}
// in the program's order, the message an object with a list of connections.
function snapshotParts(m: Json): { channel: number; index: number; message: JsonObject & { connections: Json[] } } | null {
  if (!isObject(m) || m.kind !== "channel" || typeof m.id !== "number") return null;
  const keys = Object.keys(m);
  if (keys.length !== 3 || keys[0] !== "frame" || keys[1] !== "id" || keys[2] !== "kind") return null;
  const f = m.frame;
  if (!isObject(f) || typeof f.index !== "number") return null;
  const fk = Object.keys(f);
  if (fk.length !== 2 || fk[0] !== "index" || fk[1] !== "message") return null;
  const message = f.message;
  if (!isObject(message) || !Array.isArray(message.connections)) return null;
  return { channel: m.id, index: f.index, message: message as JsonObject & { connections: Json[] } };
}

const CHANNEL_PREFIX = '{"frame":';

/** The worker's half: the last snapshot of each channel, and what each message becomes. */
export function createFrameReducer() {
  const held = new Map<number, Map<string, { record: JsonObject; at: number }>>();
  return {
    reduce(text: string): ReducedFrame {
      // Answers and events go on as text; only channel messages are read here.
      if (!text.startsWith(CHANNEL_PREFIX)) return { kind: "text", text };
      let m: Json;
      try {
        m = JSON.parse(text);
      } catch {
        return { kind: "text", text };
      }
      const parts = snapshotParts(m);
      if (!parts) {
        if (isObject(m) && typeof m.id === "number" && isObject(m.frame) && m.frame.end === true) {
          held.delete(m.id);
          return { kind: "text", text, ended: m.id };
        }
        return { kind: "text", text };
      }
      try {
        const before = held.get(parts.channel);
        const list = parts.message.connections;
        const next = new Map<string, { record: JsonObject; at: number }>();
        const seen = new Set<string>();
        const from = new Int32Array(list.length).fill(-1);
        const amounts = new Float64Array(list.length * 2);
        const fresh: Json[] = new Array(list.length);
        for (let i = 0; i < list.length; i++) {
          const c = list[i];
          fresh[i] = c;
          if (!keptRecord(c, seen)) continue;
          next.set(c.id, { record: c, at: i });
          const prior = before?.get(c.id);
          if (prior && sameFields(prior.record, c, true)) {
            fresh[i] = 0;
            from[i] = prior.at;
            amounts[2 * i] = c.upload;
            amounts[2 * i + 1] = c.download;
          }
        }
        const { connections: _list, ...head } = parts.message;
        const lean: LeanSnapshot = {
          kind: "lean", channel: parts.channel, index: parts.index, head: JSON.stringify(head), from, amounts, fresh: JSON.stringify(fresh),
        };
        hold(held, parts.channel, next);
        return lean;
      } catch {
        // Too deep to compare: the window parses it as it stands, and the channel starts afresh.
        held.delete(parts.channel);
        return { kind: "text", text };
      }
    },
    /** The window lost the channel's records: its next snapshot goes whole. */
    forget(channel: number) {
      held.delete(channel);
    },
  };
}

/** The window's half: the last snapshot of each channel, and each message rebuilt from its lean form. */
export function createFrameExpander() {
  const held = new Map<number, Json[]>();
  return {
    /** The channel message the program sent, or null when it names a place not held here. */
    expand(lean: LeanSnapshot): JsonObject | null {
      const before = held.get(lean.channel);
      const list = JSON.parse(lean.fresh) as Json[];
      for (let i = 0; i < list.length; i++) {
        const at = lean.from[i];
        if (at < 0) continue;
        const prior = before?.[at];
        if (!isObject(prior)) {
          held.delete(lean.channel);
          return null;
        }
        // The same keys in the same order, the counters replaced in place.
        const copy: JsonObject = { ...prior };
        copy.upload = lean.amounts[2 * i];
        copy.download = lean.amounts[2 * i + 1];
        list[i] = copy;
      }
      hold(held, lean.channel, list);
      const head = JSON.parse(lean.head) as JsonObject;
      return { frame: { index: lean.index, message: { ...head, connections: list } }, id: lean.channel, kind: "channel" };
    },
    forget(channel: number) {
      held.delete(channel);
    },
  };
}

// Commands the window asks again and again whose answer mostly comes back the same: the proxy view
// of thousands of nodes every 15 s. Such an answer, the same text as the command's last one, is not
// parsed again: the window is told to answer with what it made of the last one.
const REPEATING = new Set(["get_proxy_view"]);
const INVOKE = /^\{"kind":"invoke","id":(\d+),"command":"([^"\\]*)"/;
const ANSWER = /^\{"id":(\d+),"kind":"answer","ok":(true|false),"value":/;

/** The worker's memory of the last answer to each repeating command, and what an answer becomes. */
export function createAnswerMemory() {
  const asked = new Map<number, string>();
  const last = new Map<string, string>();
  return {
    /** Reads a call going out: the ones whose answer may repeat are noted. */
    sent(text: string) {
      const m = INVOKE.exec(text);
      if (m && REPEATING.has(m[2])) asked.set(Number(m[1]), m[2]);
    },
    /** An answer to a noted call, or null for every other message. */
    answer(text: string): ReducedMessage | null {
      if (asked.size === 0) return null;
      const m = ANSWER.exec(text);
      if (!m) return null;
      const id = Number(m[1]);
      const command = asked.get(id);
      if (command === undefined) return null;
      asked.delete(id);
      if (m[2] !== "true") {
        last.delete(command);
        return { kind: "text", text };
      }
      const value = text.slice(m[0].length);
      if (last.get(command) === value) return { kind: "repeat", id };
      last.set(command, value);
      return { kind: "text", text, remember: true };
    },
  };
}
