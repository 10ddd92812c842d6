// Every state-changing call runs through `runMutation`: calls sharing an identifier run one after
// the other, whatever the outcome of the earlier one; afterwards the named cache keys are refreshed.
// A busy answer from the back end means nothing was applied and skips the follow-up steps.
import { useCallback, useRef } from "react";

import { revalidateKeys, type CacheKey } from "@/services/cache";
import { showNotice } from "@/services/notice";

export interface MutationOptions<T> {
  id: string;
  revalidate?: readonly CacheKey[];
  onFulfilled?: (value: T) => void;
  successNotice?: string;
  errorNotice?: boolean;
}

export interface MutationResult<T> {
  ok: boolean;
  value: T;
}

export const isBusyOutcome = (value: unknown) =>
  !!value && typeof value === "object" && (value as { status?: unknown }).status === "busy";

const chains = new Map<string, Promise<void>>();

export async function runMutation<T>(task: () => Promise<T>, options: MutationOptions<T>): Promise<MutationResult<T>> {
  const previous = chains.get(options.id);
  let settle!: () => void;
  const mine = new Promise<void>((resolve) => (settle = resolve));
  chains.set(options.id, mine);
  try {
    if (previous) await previous;
    const value = await task();
    if (isBusyOutcome(value)) return { ok: false, value };
    options.onFulfilled?.(value);
    if (options.revalidate && options.revalidate.length > 0) await revalidateKeys(options.revalidate);
    if (options.successNotice) showNotice.success(options.successNotice);
    return { ok: true, value };
  } catch (error) {
    if (options.errorNotice !== false) showNotice.error(error);
    throw error;
  } finally {
    settle();
    if (chains.get(options.id) === mine) chains.delete(options.id);
  }
}

/** Forgets every call still registered, as a freshly loaded page has none (a restart's call never settles). */
export function resetMutationChains(): void {
  chains.clear();
}

/** Ignores further calls while the previous call of the handler runs; the flag clears on settle. */
export function useLockFn<A extends unknown[], R>(fn: (...args: A) => Promise<R>): (...args: A) => Promise<R | undefined> {
  const running = useRef(false);
  const latest = useRef(fn);
  latest.current = fn;
  return useCallback(async (...args: A) => {
    if (running.current) return undefined;
    running.current = true;
    try {
      return await latest.current(...args);
    } finally {
      running.current = false;
    }
  }, []);
}
