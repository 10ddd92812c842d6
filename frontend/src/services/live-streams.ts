// The traffic, memory and log hooks over `useStreamSubscription`. Each drops a frame that repeats
// the previous one within 50 ms (the back end may relay one frame twice), turns a "Websocket error"
// text into a reconnect while the last values stay shown, and ignores frames it cannot parse.
import { useCallback, useEffect, useRef, useSyncExternalStore } from "react";
import dayjs from "dayjs";

import * as cmds from "@/services/cmds";
import { isStreamError, MihomoStream } from "@/services/mihomo-stream";
import { useStreamSubscription } from "@/services/stream-subscription";
import { trafficWorkerClient } from "@/services/traffic/worker-client";
import { useTrafficGraphData } from "@/services/traffic/use-traffic-graph-data";
import type { LogEntry } from "@/services/types";

export interface TrafficFrame {
  up: number;
  down: number;
  upTotal: number;
  downTotal: number;
}

export interface MemoryFrame {
  inuse: number;
  oslimit?: number;
}

export const TRAFFIC_FALLBACK: TrafficFrame = { up: 0, down: 0, upTotal: 0, downTotal: 0 };
export const MEMORY_FALLBACK: MemoryFrame = { inuse: 0 };
const DUPLICATE_WINDOW_MS = 50;

function parseFrame(text: string): Record<string, unknown> | null {
  try {
    const value = JSON.parse(text);
    return value && typeof value === "object" && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** Drops a frame whose signature repeats the last accepted one within 50 ms. */
export function duplicateFilter(now: () => number = Date.now) {
  let last: string | null = null;
  let at = 0;
  return (signature: string): boolean => {
    const t = now();
    if (signature === last && t - at <= DUPLICATE_WINDOW_MS) return false;
    last = signature;
    at = t;
    return true;
  };
}

interface RateStream<T> {
  storageKey: string;
  keyPrefix: string;
  fallback: T;
  connect: () => Promise<MihomoStream>;
  throttleMs: number;
  /** The frame's signature for the duplicate filter, and the frame as stored. */
  signature: (f: Record<string, unknown>) => string;
  frame: (f: Record<string, unknown>) => T;
  accepted?: (frame: T) => void;
}

// The traffic and memory hooks: one JSON frame a second, the last one shown.
function useRateStream<T>(enabled: boolean, s: RateStream<T>) {
  return useStreamSubscription<T>({
    storageKey: s.storageKey,
    buildSubscriptKey: (stamp) => (enabled ? `${s.keyPrefix}${stamp}` : null),
    fallbackData: s.fallback,
    connect: s.connect,
    throttleMs: s.throttleMs,
    setupHandlers: ({ next, scheduleReconnect }) => {
      const accept = duplicateFilter();
      return {
        handleMessage: (data) => {
          if (isStreamError(data)) {
            next(s.fallback);
            scheduleReconnect();
            return;
          }
          const f = parseFrame(data);
          if (!f || !accept(s.signature(f))) return;
          const frame = s.frame(f);
          s.accepted?.(frame);
          next(null, frame);
        },
      };
    },
  });
}

const TRAFFIC_STREAM: RateStream<TrafficFrame> = {
  storageKey: "mihomo_traffic_date",
  keyPrefix: "getClashTraffic-",
  fallback: TRAFFIC_FALLBACK,
  connect: () => MihomoStream.connect_traffic(),
  throttleMs: 200,
  signature: (f) => `${f.up}:${f.down}:${f.upTotal}:${f.downTotal}`,
  frame: (f) => ({ up: num(f.up), down: num(f.down), upTotal: num(f.upTotal), downTotal: num(f.downTotal) }),
  // Every accepted frame feeds the traffic monitor's history.
  accepted: (frame) => trafficWorkerClient().appendData(frame),
};

const MEMORY_STREAM: RateStream<MemoryFrame> = {
  storageKey: "mihomo_memory_date",
  keyPrefix: "getClashMemory-",
  fallback: MEMORY_FALLBACK,
  connect: () => MihomoStream.connect_memory(),
  throttleMs: 500,
  signature: (f) => `${f.inuse}:${f.oslimit ?? ""}`,
  frame: (f) => (f.oslimit === undefined ? { inuse: num(f.inuse) } : { inuse: num(f.inuse), oslimit: num(f.oslimit) }),
};

export function useTrafficStream({ enabled = true }: { enabled?: boolean } = {}) {
  // Counts as a user of the traffic monitor, which the frames feed.
  useTrafficGraphData({ subscribe: false, enabled });
  const { response, refresh } = useRateStream(enabled, TRAFFIC_STREAM);
  return { response, refreshGetClashTraffic: refresh };
}

export function useMemoryStream({ enabled = true }: { enabled?: boolean } = {}) {
  const { response, refresh } = useRateStream(enabled, MEMORY_STREAM);
  return { response, refreshGetClashMemory: refresh };
}

// --- logs -------------------------------------------------------------------------------------------

export interface ClashLogSettings {
  enable: boolean;
  logLevel: string;
  logFilter: string;
  logOrder: string;
}

export const CLASH_LOG_KEY = "clash-log";
export const DEFAULT_CLASH_LOG: ClashLogSettings = { enable: true, logLevel: "INFO", logFilter: "all", logOrder: "asc" };
export const LOG_LIMIT = 1000;
const LOG_BATCH_MS = 50;

const ALL_TYPES = ["debug", "info", "warning", "error"];
const ALLOWED_TYPES: Record<string, string[]> = {
  DEBUG: ALL_TYPES,
  INFO: ["info", "warning", "error"],
  WARNING: ["warning", "error"],
  ERROR: ["error"],
  SILENT: [],
};

/** The log types a level lets through. */
export const allowedLogTypes = (level: string): string[] => ALLOWED_TYPES[level.toUpperCase()] ?? ALL_TYPES;

const logSettingsListeners = new Set<() => void>();
let logSettingsText: string | null | undefined;
let logSettings: ClashLogSettings = DEFAULT_CLASH_LOG;

function readLogSettings(): ClashLogSettings {
  let text: string | null = null;
  try {
    text = localStorage.getItem(CLASH_LOG_KEY);
  } catch {
    /* storage blocked */
  }
  if (text === logSettingsText) return logSettings;
  logSettingsText = text;
  let parsed: Partial<ClashLogSettings> = {};
  try {
    if (text) parsed = JSON.parse(text) ?? {};
  } catch {
    parsed = {};
  }
  logSettings = { ...DEFAULT_CLASH_LOG, ...parsed };
  return logSettings;
}

/** The logs page's settings record ("clash-log"), shared by every reader. */
export function useClashLogSettings(): [ClashLogSettings, (patch: Partial<ClashLogSettings>) => void] {
  const settings = useSyncExternalStore(
    (l) => {
      logSettingsListeners.add(l);
      return () => logSettingsListeners.delete(l);
    },
    readLogSettings,
  );
  const update = useCallback((patch: Partial<ClashLogSettings>) => setClashLogSettings(patch), []);
  return [settings, update];
}

export function setClashLogSettings(patch: Partial<ClashLogSettings>): void {
  const next = { ...readLogSettings(), ...patch };
  try {
    localStorage.setItem(CLASH_LOG_KEY, JSON.stringify(next));
  } catch {
    /* storage blocked */
  }
  logSettingsText = undefined;
  logSettingsListeners.forEach((l) => l());
}

export function useLogStream() {
  const [settings] = useClashLogSettings();
  const enabled = settings.enable === true;
  const level = String(settings.logLevel ?? "INFO").toUpperCase();
  const historyLoaded = useRef(false);
  const levelRef = useRef(level);

  const sub = useStreamSubscription<LogEntry[]>({
    storageKey: "mihomo_logs_date",
    buildSubscriptKey: (stamp) => (enabled ? `getClashLog-${stamp}` : null),
    fallbackData: [],
    connect: () => MihomoStream.connect_logs(levelRef.current),
    setupHandlers: ({ next, scheduleReconnect, isMounted }) => {
      let batch: LogEntry[] = [];
      let batchTime = "";
      let timer: ReturnType<typeof setTimeout> | null = null;
      const allowed = allowedLogTypes(levelRef.current);
      const flush = () => {
        timer = null;
        const items = batch;
        batch = [];
        if (!isMounted() || items.length === 0) return;
        next(null, (current) => [...current, ...items].slice(-LOG_LIMIT));
      };
      return {
        handleMessage: (data) => {
          if (isStreamError(data)) {
            next(new Error(data));
            scheduleReconnect();
            return;
          }
          const f = parseFrame(data);
          if (!f) return;
          const type = String(f.type ?? "");
          if (allowed.length > 0 && !allowed.includes(type)) return;
          if (timer === null) {
            batchTime = dayjs().format("MM-DD HH:mm:ss");
            timer = setTimeout(flush, LOG_BATCH_MS);
          }
          batch.push({ type, payload: String(f.payload ?? ""), time: batchTime });
          if (batch.length > LOG_LIMIT) batch = batch.slice(-LOG_LIMIT);
        },
        onConnected: () => {
          if (historyLoaded.current) return;
          historyLoaded.current = true;
          void cmds.getClashLogs().then(
            (entries) => {
              if (!isMounted()) return;
              const types = allowed.length === 0 ? [] : allowed;
              const kept = types.length === 0 ? [] : entries.filter((e) => types.includes(e.type));
              next(null, (current) => (current.length === 0 ? kept.slice(-LOG_LIMIT) : current));
            },
            (e) => console.warn("[logs] buffered core log could not be read:", e),
          );
        },
        cleanup: () => {
          if (timer !== null) clearTimeout(timer);
          timer = null;
          batch = [];
        },
      };
    },
  });

  const { refresh, setData } = sub;
  // A new level needs a new stream: a new stamp, and the history loaded again.
  useEffect(() => {
    if (levelRef.current === level) return;
    levelRef.current = level;
    historyLoaded.current = false;
    refresh();
  }, [level, refresh]);

  const refreshGetClashLog = useCallback(
    (clear?: boolean) => {
      if (clear === true) {
        setData([]);
        return;
      }
      historyLoaded.current = false;
      refresh();
    },
    [refresh, setData],
  );
  return { response: sub.response, refreshGetClashLog };
}
