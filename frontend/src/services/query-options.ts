// How the cache re-reads the core controller's records (`coreOptions`) and the OS's proxy records
// (`systemOptions`): the shared data and the pages give their queries these options, so that the
// same record is read with the same policy everywhere.
import type { CachedQueryOptions } from "@/services/cache";

export const coreOptions = {
  refetchOnWindowFocus: false,
  refetchOnReconnect: false,
  staleTime: 1500,
  retry: 3,
  retryDelay: (attempt: number) => Math.min(200 * 2 ** attempt, 3000),
} satisfies Partial<CachedQueryOptions<unknown>>;

export const systemOptions = {
  refetchOnWindowFocus: false,
  refetchOnReconnect: false,
  staleTime: 5000,
  retry: 2,
} satisfies Partial<CachedQueryOptions<unknown>>;
