// The connection store and the connection count: two module stores, each fed by one stream that a
// socket keeper holds open while anybody listens. Connection snapshots are coalesced to one
// application every 500 ms and turned into an active list (in the snapshot's order, unchanged rows
// kept as the same objects so lists redraw only what changed) and a closed list of at most 500
// connections that vanished, with their last values.
import { useCallback, useSyncExternalStore } from "react";

import { isStreamError, MihomoStream } from "@/services/mihomo-stream";
import { RECONNECT_DELAY_MS } from "@/services/stream-subscription";

export const CLOSED_LIMIT = 500;
export const APPLY_INTERVAL_MS = 500;

export interface ConnectionMetadata {
  network: string;
  type: string;
  host: string;
  sourceIP: string;
  sourcePort: string;
  destinationPort: string;
  destinationIP: string;
  remoteDestination: string;
  process: string;
  processPath: string;
}

export interface ConnectionRow {
  id: string;
  metadata: ConnectionMetadata;
  upload: number;
  download: number;
  start: string;
  chains: string[];
  rule: string;
  rulePayload: string;
  curUpload: number;
  curDownload: number;
}

export interface ConnectionsState {
  uploadTotal: number;
  downloadTotal: number;
  activeConnections: ConnectionRow[];
  closedConnections: ConnectionRow[];
}

export const EMPTY_CONNECTIONS: ConnectionsState = { uploadTotal: 0, downloadTotal: 0, activeConnections: [], closedConnections: [] };

const text = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));
const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// The previous values are compared before anything new is made: a snapshot repeats most
// connections' metadata and chains, and it comes every second with thousands of them. The fields
// are read by name, which the engine does far faster than by a key from a list.
function metadataOf(raw: unknown, previous?: ConnectionMetadata): ConnectionMetadata {
  const m = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  if (
    previous && previous.network === text(m.network) && previous.type === text(m.type) && previous.host === text(m.host) &&
    previous.sourceIP === text(m.sourceIP) && previous.sourcePort === text(m.sourcePort) && previous.destinationPort === text(m.destinationPort) &&
    previous.destinationIP === text(m.destinationIP) && previous.remoteDestination === text(m.remoteDestination) &&
    previous.process === text(m.process) && previous.processPath === text(m.processPath)
  ) return previous;
  return {
    network: text(m.network), type: text(m.type), host: text(m.host), sourceIP: text(m.sourceIP), sourcePort: text(m.sourcePort),
    destinationPort: text(m.destinationPort), destinationIP: text(m.destinationIP), remoteDestination: text(m.remoteDestination),
    process: text(m.process), processPath: text(m.processPath),
  };
}

function chainsOf(raw: unknown, previous?: string[]): string[] {
  const list = Array.isArray(raw) ? raw : [];
  if (previous && previous.length === list.length) {
    let i = 0;
    while (i < list.length && previous[i] === text(list[i])) i++;
    if (i === list.length) return previous;
  }
  return list.map(text);
}

/** The rule for the closed list: the oldest closed rows make room first, then the oldest gone rows. */
export function mergeClosed(closed: ConnectionRow[], gone: ConnectionRow[], limit = CLOSED_LIMIT): ConnectionRow[] {
  const drop = Math.max(0, closed.length + gone.length - limit);
  const kept = drop >= closed.length ? [] : closed.slice(drop);
  const skip = Math.max(0, gone.length - (limit - kept.length));
  return kept.concat(gone.slice(skip));
}

// Each applied list's places by id, kept for the next frame so that it is not built again.
const indexes = new WeakMap<readonly ConnectionRow[], Map<string, number>>();
// Each applied list's connections as the snapshot gave them, place by place. A snapshot rebuilt by
// the command socket (lean-frames.ts) shares the parts of a connection that did not move with the
// snapshot before it: a row made from the same part takes what was made from it as it was.
const sources = new WeakMap<readonly ConnectionRow[], Record<string, unknown>[]>();

function indexOf(rows: readonly ConnectionRow[]): Map<string, number> {
  let index = indexes.get(rows);
  if (!index) {
    index = new Map();
    for (let i = 0; i < rows.length; i++) index.set(rows[i].id, i);
    indexes.set(rows, index);
  }
  return index;
}

/** Applies one connections frame to the state. */
export function applyConnectionsFrame(state: ConnectionsState, frame: Record<string, unknown>): ConnectionsState {
  const rows = state.activeConnections;
  const previous = indexOf(rows);
  const raw = Array.isArray(frame.connections) ? frame.connections : [];
  const seen = new Map<string, number>();
  const active: ConnectionRow[] = [];
  const given: Record<string, unknown>[] = [];
  const givenBefore = sources.get(rows);
  for (const item of raw) {
    if (!item || typeof item !== "object") continue;
    const c = item as Record<string, unknown>;
    const id = text(c.id);
    if (seen.has(id)) continue;
    const at = previous.get(id);
    const before = at === undefined ? undefined : rows[at];
    const upload = count(c.upload);
    const download = count(c.download);
    const source = before && givenBefore?.[at!];
    const metadata = before && source && source.metadata === c.metadata && c.metadata ? before.metadata : metadataOf(c.metadata, before?.metadata);
    const chains = before && source && source.chains === c.chains && c.chains ? before.chains : chainsOf(c.chains, before?.chains);
    const start = text(c.start);
    const rule = text(c.rule);
    const rulePayload = text(c.rulePayload);
    const curUpload = before ? Math.max(0, upload - before.upload) : 0;
    const curDownload = before ? Math.max(0, download - before.download) : 0;
    const unchanged =
      before &&
      before.metadata === metadata &&
      before.chains === chains &&
      before.upload === upload &&
      before.download === download &&
      before.start === start &&
      before.rule === rule &&
      before.rulePayload === rulePayload &&
      before.curUpload === curUpload &&
      before.curDownload === curDownload;
    const row = unchanged ? before : { id, metadata, upload, download, start, chains, rule, rulePayload, curUpload, curDownload };
    seen.set(id, active.length);
    given.push(c);
    active.push(row);
  }
  indexes.set(active, seen);
  sources.set(active, given);
  const gone = rows.filter((c) => !seen.has(c.id));
  return {
    uploadTotal: count(frame.uploadTotal),
    downloadTotal: count(frame.downloadTotal),
    activeConnections: active,
    closedConnections: gone.length ? mergeClosed(state.closedConnections, gone) : state.closedConnections,
  };
}

// --- socket keeper ----------------------------------------------------------------------------------

export interface SocketKeeperOptions {
  listeners: ReadonlySet<unknown>;
  open: () => Promise<MihomoStream>;
  // The frame's object when it came as one, else its text.
  onText: (frame: string | object) => void;
  label: string;
  onIdle?: () => void;
}

/** Holds one stream open while its store has listeners, reopening it a second after a failure. */
export class SocketKeeper {
  #socket: MihomoStream | null = null;
  #opening = false;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #generation = 0;

  constructor(private readonly options: SocketKeeperOptions) {}

  start(): void {
    if (this.options.listeners.size === 0 || this.#socket || this.#opening) return;
    this.#opening = true;
    const generation = ++this.#generation;
    this.options.open().then(
      (stream) => {
        this.#opening = false;
        if (generation !== this.#generation || this.options.listeners.size === 0) {
          stream.close();
          return;
        }
        this.#socket = stream;
        stream.addListener((message) => {
          if (message.type !== "Text" || this.#socket !== stream) return;
          if (message.value === undefined && isStreamError(message.data)) {
            this.#closeSocket();
            this.#retry();
            return;
          }
          this.options.onText(message.value ?? message.data);
        });
      },
      (error) => {
        this.#opening = false;
        if (generation !== this.#generation) return;
        console.warn(`[Connections] could not open the ${this.options.label} websocket:`, error);
        this.#retry();
      },
    );
  }

  #retry(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    if (this.options.listeners.size === 0) return;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.start();
    }, RECONNECT_DELAY_MS);
  }

  #closeSocket(): void {
    const socket = this.#socket;
    this.#socket = null;
    try {
      socket?.close();
    } catch (e) {
      console.warn(`Failed to close ${this.options.label} websocket`, e);
    }
  }

  stopIfIdle(): void {
    if (this.options.listeners.size > 0) return;
    this.options.onIdle?.();
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    this.#generation++;
    this.#opening = false;
    this.#closeSocket();
  }
}

// --- the two stores ---------------------------------------------------------------------------------

type Listener = () => void;

// A store's subscription: the first listener opens its stream, the last one closes it.
const subscribeKept = (listeners: Set<Listener>, keeper: SocketKeeper) => (listener: Listener) => {
  listeners.add(listener);
  keeper.start();
  return () => {
    listeners.delete(listener);
    keeper.stopIfIdle();
  };
};

function createConnectionsStore() {
  const listeners = new Set<Listener>();
  let state: ConnectionsState = EMPTY_CONNECTIONS;
  let pendingText: string | object | null = null;
  let lastApplied = -Infinity;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const tell = () => listeners.forEach((l) => l());

  const apply = () => {
    timer = null;
    const t = pendingText;
    pendingText = null;
    if (t === null || listeners.size === 0) return;
    lastApplied = Date.now();
    let frame: unknown = t;
    if (typeof t === "string") {
      try {
        frame = JSON.parse(t);
      } catch (e) {
        console.warn("[Connections] Failed to parse websocket payload", e);
        return;
      }
    }
    if (!frame || typeof frame !== "object") {
      console.warn("[Connections] Failed to parse websocket payload", t);
      return;
    }
    state = applyConnectionsFrame(state, frame as Record<string, unknown>);
    tell();
  };

  const keeper = new SocketKeeper({
    listeners,
    open: () => MihomoStream.connect_connections(),
    label: "connection",
    onText: (t) => {
      pendingText = t;
      if (timer !== null) return;
      const wait = lastApplied + APPLY_INTERVAL_MS - Date.now();
      if (wait <= 0) apply();
      else timer = setTimeout(apply, wait);
    },
    onIdle: () => {
      pendingText = null;
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
  });

  return {
    subscribe: subscribeKept(listeners, keeper),
    get: () => state,
    clearClosed() {
      if (state.closedConnections.length === 0) return;
      state = { ...state, closedConnections: [] };
      tell();
    },
    reset() {
      listeners.clear();
      keeper.stopIfIdle();
      state = EMPTY_CONNECTIONS;
      lastApplied = -Infinity;
    },
  };
}

export interface ConnectionsCountState {
  activeConnectionCount: number;
}

function createCountStore() {
  const listeners = new Set<Listener>();
  let state: ConnectionsCountState = { activeConnectionCount: 0 };
  const keeper = new SocketKeeper({
    listeners,
    open: () => MihomoStream.connect_connections_count(),
    label: "connections count",
    onText: (t) => {
      let parsed: unknown = t;
      if (typeof t === "string") {
        try {
          parsed = JSON.parse(t);
        } catch (e) {
          console.warn("[Connections] Failed to parse connections count payload", e);
          return;
        }
      }
      const n = count((parsed as { count?: unknown } | null)?.count);
      if (n === state.activeConnectionCount) return;
      state = { activeConnectionCount: n };
      listeners.forEach((l) => l());
    },
  });
  return {
    subscribe: subscribeKept(listeners, keeper),
    get: () => state,
    reset() {
      listeners.clear();
      keeper.stopIfIdle();
      state = { activeConnectionCount: 0 };
    },
  };
}

const connections = createConnectionsStore();
const counts = createCountStore();

const noSubscription = () => () => {};

export function useConnectionsStream({ enabled = true }: { enabled?: boolean } = {}) {
  const data = useSyncExternalStore(enabled ? connections.subscribe : noSubscription, connections.get);
  const clearClosedConnections = useCallback(() => connections.clearClosed(), []);
  return { response: { data }, clearClosedConnections };
}

export function useConnectionsCount({ enabled = true }: { enabled?: boolean } = {}) {
  const data = useSyncExternalStore(enabled ? counts.subscribe : noSubscription, counts.get);
  return { response: { data } };
}

/** Empties both stores and closes their streams; for tests. */
export function resetConnectionStores(): void {
  connections.reset();
  counts.reset();
}
