// The keyed data cache of the window. Every piece of back-end data has one key (a list whose first
// element names the command that fills it), so components showing the same data share one request
// and one copy, and refreshing a key refreshes every view of it.
import { useCallback } from "react";
import useSWR, { mutate as swrMutate, type SWRConfiguration } from "swr";

export type CacheKey = readonly [string, ...unknown[]];

export const CACHE_DEFAULTS: SWRConfiguration = {
  dedupingInterval: 2000,
  errorRetryCount: 3,
  errorRetryInterval: 5000,
  revalidateOnFocus: false,
};

export interface CachedQueryOptions<T> {
  queryKey: CacheKey;
  queryFn: () => Promise<T>;
  enabled?: boolean;
  initialData?: T | (() => T);
  placeholderData?: T | (() => T);
  retry?: false | number;
  retryDelay?: number | ((attempt: number) => number);
  refetchInterval?: number | false;
  refetchIntervalInBackground?: boolean;
  revalidateOnMount?: boolean;
  refetchOnWindowFocus?: boolean;
  refetchOnReconnect?: boolean;
  staleTime?: number;
}

export interface CachedQuery<T> {
  data: T | undefined;
  error: unknown;
  isFetching: boolean;
  isPending: boolean;
  isLoading: boolean;
  refetch: () => Promise<{ data: T | undefined }>;
  mutate: (data?: T | ((current: T | undefined) => T | undefined), revalidate?: boolean) => Promise<T | undefined>;
}

const FOREVER = 2 ** 31 - 1;

const resolveValue = <T,>(v: T | (() => T) | undefined): T | undefined =>
  typeof v === "function" ? (v as () => T)() : v;

export function queryConfig<T>(o: CachedQueryOptions<T>): SWRConfiguration<T> {
  const config: SWRConfiguration<T> = {};
  if (o.staleTime !== undefined) config.dedupingInterval = Number.isFinite(o.staleTime) ? o.staleTime : FOREVER;
  if (o.retry !== undefined || o.retryDelay !== undefined) {
    const count = o.retry === false ? 0 : (o.retry ?? 3);
    const delay = o.retryDelay;
    const interval = typeof delay === "number" ? delay : (CACHE_DEFAULTS.errorRetryInterval as number);
    config.errorRetryCount = count;
    config.onErrorRetry = (_err, _key, _cfg, revalidate, { retryCount }) => {
      if (retryCount > count) return;
      const wait = typeof delay === "function" ? delay(Math.max(retryCount - 1, 0)) : interval;
      setTimeout(() => void revalidate({ retryCount, dedupe: true }), wait);
    };
  }
  if (o.refetchInterval) config.refreshInterval = o.refetchInterval;
  config.refreshWhenHidden = o.refetchIntervalInBackground ?? false;
  if (o.revalidateOnMount !== undefined) config.revalidateOnMount = o.revalidateOnMount;
  if (o.refetchOnWindowFocus !== undefined) config.revalidateOnFocus = o.refetchOnWindowFocus;
  if (o.refetchOnReconnect !== undefined) config.revalidateOnReconnect = o.refetchOnReconnect;
  const seed = o.initialData !== undefined ? o.initialData : o.placeholderData;
  if (seed !== undefined) config.fallbackData = resolveValue(seed);
  if (o.placeholderData !== undefined) config.keepPreviousData = true;
  return config;
}

export function useCachedQuery<T>(options: CachedQueryOptions<T>): CachedQuery<T> {
  const enabled = options.enabled ?? true;
  const { data, error, isValidating, isLoading, mutate } = useSWR<T>(
    enabled ? options.queryKey : null,
    options.queryFn,
    queryConfig(options),
  );
  const refetch = useCallback(async () => ({ data: await mutate() }), [mutate]);
  const localMutate = useCallback(
    (next?: T | ((current: T | undefined) => T | undefined), revalidate?: boolean) =>
      next === undefined ? mutate() : mutate(next as any, { revalidate: revalidate ?? false }),
    [mutate],
  );
  return {
    data,
    error,
    isFetching: isValidating,
    // Pending until the first answer only: a failed key's retries keep showing the failure, so a
    // page's error state (and its buttons) does not flip to the loading state and back under the user.
    isPending: data === undefined && isLoading && error === undefined,
    isLoading,
    refetch,
    mutate: localMutate,
  };
}

export function setCacheData<T>(key: CacheKey, data: T | ((current: T | undefined) => T | undefined)) {
  return swrMutate<T>(key, data as any, { revalidate: false });
}

export function revalidateKey(key: CacheKey) {
  return swrMutate(key);
}

export async function revalidateKeys(keys: readonly CacheKey[]): Promise<void> {
  await Promise.all(keys.map((k) => revalidateKey(k)));
}

export function clearCacheData(key: CacheKey) {
  return swrMutate(key, undefined, { revalidate: false });
}

export async function fetchIntoCache<T>(key: CacheKey, fetcher: () => Promise<T>): Promise<T> {
  const value = await fetcher();
  await swrMutate<T>(key, value, { revalidate: false });
  return value;
}

let debugEnabled: boolean | null = null;

declare global {
  interface Window {
    __ZELTO_ENABLE_DEBUG_LOGS__?: unknown;
  }
}

export function isDebugEnabled(): boolean {
  if (debugEnabled !== null) return debugEnabled;
  let on = false;
  if (typeof window !== "undefined" && typeof window.__ZELTO_ENABLE_DEBUG_LOGS__ === "boolean") {
    on = window.__ZELTO_ENABLE_DEBUG_LOGS__;
  } else {
    try {
      const v = localStorage.getItem("ZELTO_DEBUG_LOGS");
      if (v !== null) on = ["1", "true", "yes"].includes(v.trim().toLowerCase());
    } catch {
      on = false;
    }
  }
  debugEnabled = on;
  return on;
}

export function debugLog(...args: unknown[]): void {
  if (isDebugEnabled()) console.debug(...args);
}
