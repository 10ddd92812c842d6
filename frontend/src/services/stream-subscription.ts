// `useStreamSubscription`: one shared socket per subscription key for the traffic, memory and log
// hooks. Every hook mounted with the same key shares one `MihomoStream` and one stored value; the
// first mounted hook is the active owner that handles the stream's messages, and when it goes the
// next one takes over. A broken stream is opened again after a second, for as long as it is wanted.
// A new key (a new generation stamp) means a new socket: that is how a hook starts over.
import { useCallback, useEffect, useMemo, useRef, useSyncExternalStore } from "react";

import { clearCacheData, setCacheData, useCachedQuery, type CacheKey } from "@/services/cache";
import type { MihomoStream } from "@/services/mihomo-stream";

export const RECONNECT_DELAY_MS = 1000;

export type NextFn<T> = (error: unknown, value?: T | ((current: T) => T | null | undefined) | null) => void;

export interface StreamHandlerContext<T> {
  next: NextFn<T>;
  scheduleReconnect: () => void;
  isMounted: () => boolean;
}

export interface StreamHandlers {
  handleMessage: (data: string) => void;
  onConnected?: (stream: MihomoStream) => void;
  cleanup?: () => void;
}

export interface StreamSubscriptionOptions<T> {
  storageKey: string;
  buildSubscriptKey: (stamp: number) => string | null;
  fallbackData: T;
  connect: () => Promise<MihomoStream>;
  throttleMs?: number;
  setupHandlers: (context: StreamHandlerContext<T>) => StreamHandlers;
}

export interface StreamSubscription<T> {
  response: { data: T };
  refresh: () => void;
  setData: (value: T) => void;
}

// --- generation stamps ----------------------------------------------------------------------------

const PAGE_START = Date.now();
const stampListeners = new Map<string, Set<() => void>>();
const stamps = new Map<string, number>();

function readStamp(storageKey: string): number {
  const known = stamps.get(storageKey);
  if (known !== undefined) return known;
  let stamp = NaN;
  try {
    stamp = Number(localStorage.getItem(storageKey) ?? NaN);
  } catch {
    /* storage blocked */
  }
  if (!Number.isFinite(stamp)) {
    stamp = PAGE_START;
    try {
      localStorage.setItem(storageKey, String(stamp));
    } catch {
      /* storage blocked */
    }
  }
  stamps.set(storageKey, stamp);
  return stamp;
}

function writeStamp(storageKey: string, stamp: number): void {
  stamps.set(storageKey, stamp);
  try {
    localStorage.setItem(storageKey, String(stamp));
  } catch {
    /* storage blocked */
  }
  stampListeners.get(storageKey)?.forEach((l) => l());
}

function subscribeStamp(storageKey: string, listener: () => void): () => void {
  let set = stampListeners.get(storageKey);
  if (!set) stampListeners.set(storageKey, (set = new Set()));
  set.add(listener);
  return () => set!.delete(listener);
}

// --- shared entries -------------------------------------------------------------------------------

interface Owner {
  handlers: StreamHandlers;
  mounted: boolean;
}

interface Entry {
  refs: number;
  socket: MihomoStream | null;
  unlistenSocket: (() => void) | null;
  timer: ReturnType<typeof setTimeout> | null;
  connecting: boolean;
  owners: Owner[];
  active: Owner | null;
  closed: boolean;
  connect: () => Promise<MihomoStream>;
}

const entries = new Map<string, Entry>();
const values = new Map<string, unknown>();

export const cacheKeyOf = (subscriptKey: string): CacheKey => [`$sub$${subscriptKey}`];

function cancelTimer(entry: Entry) {
  if (entry.timer !== null) clearTimeout(entry.timer);
  entry.timer = null;
}

function dropSocket(entry: Entry) {
  entry.unlistenSocket?.();
  entry.unlistenSocket = null;
  const socket = entry.socket;
  entry.socket = null;
  socket?.close();
}

function connectEntry(entry: Entry) {
  if (entry.closed || entry.connecting || entry.socket) return;
  entry.connecting = true;
  entry.connect().then(
    (stream) => {
      entry.connecting = false;
      if (entry.closed) {
        stream.close();
        return;
      }
      entry.active?.handlers.onConnected?.(stream);
      entry.unlistenSocket = stream.addListener((message) => {
        if (message.type !== "Text" || entry.socket !== stream) return;
        entry.active?.handlers.handleMessage(message.data);
      });
      entry.socket = stream;
      cancelTimer(entry);
    },
    (error) => {
      entry.connecting = false;
      console.warn("[stream] could not open the stream:", error);
      if (entry.closed || entry.socket) return;
      cancelTimer(entry);
      entry.timer = setTimeout(() => {
        entry.timer = null;
        connectEntry(entry);
      }, RECONNECT_DELAY_MS);
    },
  );
}

function scheduleReconnect(entry: Entry) {
  cancelTimer(entry);
  dropSocket(entry);
  if (entry.closed) return;
  entry.timer = setTimeout(() => {
    entry.timer = null;
    connectEntry(entry);
  }, RECONNECT_DELAY_MS);
}

function releaseOwner(key: string, entry: Entry, owner: Owner) {
  owner.mounted = false;
  entry.owners = entry.owners.filter((o) => o !== owner);
  try {
    owner.handlers.cleanup?.();
  } catch (e) {
    console.warn("[stream] cleanup failed:", e);
  }
  if (entry.active === owner) {
    entry.active = entry.owners.find((o) => o.mounted) ?? null;
    if (entry.active && entry.socket) entry.active.handlers.onConnected?.(entry.socket);
  }
  entry.refs--;
  if (entry.refs > 0) return;
  entry.closed = true;
  cancelTimer(entry);
  if (entries.get(key) === entry) entries.delete(key);
  dropSocket(entry);
}

/** Forgets every stored value and closes every entry; for tests. */
export function resetStreamSubscriptions(): void {
  for (const [key, entry] of [...entries]) {
    entry.closed = true;
    cancelTimer(entry);
    dropSocket(entry);
    entries.delete(key);
  }
  values.clear();
  stamps.clear();
}

// --- the hook ---------------------------------------------------------------------------------------

export function useStreamSubscription<T>(options: StreamSubscriptionOptions<T>): StreamSubscription<T> {
  const { storageKey, buildSubscriptKey, fallbackData, throttleMs = 0 } = options;
  const stamp = useSyncExternalStore(
    useCallback((l: () => void) => subscribeStamp(storageKey, l), [storageKey]),
    () => readStamp(storageKey),
  );
  const subscriptKey = buildSubscriptKey(stamp);
  // While disabled, the hook keeps showing the last value of the key it had.
  const lastKey = useRef<string | null>(subscriptKey);
  if (subscriptKey !== null) lastKey.current = subscriptKey;
  const shownKey = subscriptKey ?? lastKey.current;

  const latest = useRef(options);
  latest.current = options;

  const cacheKey = useMemo(() => cacheKeyOf(shownKey ?? ""), [shownKey]);
  const { data } = useCachedQuery<T>({
    queryKey: cacheKey,
    queryFn: async () => (shownKey !== null && values.has(shownKey) ? (values.get(shownKey) as T) : latest.current.fallbackData),
    enabled: shownKey !== null,
    initialData: shownKey !== null && values.has(shownKey) ? (values.get(shownKey) as T) : fallbackData,
    revalidateOnMount: false,
    staleTime: Infinity,
    retry: false,
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
  });

  const store = useCallback((key: string, value: T) => {
    values.set(key, value);
    void setCacheData<T>(cacheKeyOf(key), value);
  }, []);

  useEffect(() => {
    if (subscriptKey === null) return;
    const key = subscriptKey;
    let entry = entries.get(key);
    if (!entry) {
      entry = {
        refs: 0, socket: null, unlistenSocket: null, timer: null, connecting: false, owners: [], active: null, closed: false,
        connect: () => latest.current.connect(),
      };
      entries.set(key, entry);
    }
    const shared = entry;
    let mounted = true;

    const next: NextFn<T> = (error, value) => {
      if (error || value === undefined) return;
      const fallback = latest.current.fallbackData;
      let result: T | null | undefined;
      if (typeof value === "function") {
        const current = values.has(key) ? (values.get(key) as T) : fallback;
        result = (value as (c: T) => T | null | undefined)(current);
      } else result = value;
      store(key, result === null || result === undefined ? fallback : result);
    };

    // Throttle: the first value of a quiet spell is stored at once; inside the window the last one
    // wins and is stored when the window closes.
    let windowTimer: ReturnType<typeof setTimeout> | null = null;
    let pending: { value: Parameters<NextFn<T>>[1] } | null = null;
    const throttled: NextFn<T> =
      throttleMs > 0
        ? (error, value) => {
            if (error) return next(error, value);
            if (windowTimer === null) {
              next(null, value);
              windowTimer = setTimeout(() => {
                windowTimer = null;
                const held = pending;
                pending = null;
                if (held && mounted) next(null, held.value);
              }, throttleMs);
            } else pending = { value };
          }
        : next;

    const handlers = latest.current.setupHandlers({
      next: throttled,
      scheduleReconnect: () => scheduleReconnect(shared),
      isMounted: () => mounted,
    });
    const owner: Owner = {
      mounted: true,
      handlers: {
        ...handlers,
        cleanup: () => {
          if (windowTimer !== null) clearTimeout(windowTimer);
          windowTimer = null;
          pending = null;
          handlers.cleanup?.();
        },
      },
    };
    shared.refs++;
    shared.owners.push(owner);
    if (!shared.active) shared.active = owner;
    connectEntry(shared);
    return () => {
      mounted = false;
      releaseOwner(key, shared, owner);
    };
  }, [subscriptKey, throttleMs, store]);

  const refresh = useCallback(() => {
    const key = lastKey.current;
    if (key !== null) {
      values.delete(key);
      void clearCacheData(cacheKeyOf(key));
    }
    let now = Date.now();
    if (now <= readStamp(storageKey)) now = readStamp(storageKey) + 1;
    writeStamp(storageKey, now);
  }, [storageKey]);

  const setData = useCallback(
    (value: T) => {
      const key = lastKey.current;
      if (key !== null) store(key, value);
    },
    [store],
  );

  return { response: { data: data ?? fallbackData }, refresh, setData };
}
