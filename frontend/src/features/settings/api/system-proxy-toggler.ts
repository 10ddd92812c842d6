// The system-proxy switch as a pure coordinator: quick toggles are coalesced so that at most one
// change runs and only the newest wish is applied next; a failure puts the switch back to what was
// last applied (or to the cached value when nothing was applied yet).

/** Coalesces system-proxy toggles: while one runs only the newest wish is kept for the next round. */
export function createSystemProxyToggler(deps: {
  apply: (enable: boolean) => Promise<void>;
  afterOff: () => Promise<void>;
  setOptimistic: (enable: boolean) => void;
  refresh: () => Promise<void>;
  /** The cached value before any toggle: what a failure restores when nothing was applied yet. */
  current?: () => boolean | undefined;
}) {
  let running: Promise<void> | null = null;
  let wish: boolean | null = null;
  let applied: boolean | null = null;
  return (enable: boolean): Promise<void> => {
    if (applied === null && !running) applied = deps.current?.() ?? null;
    deps.setOptimistic(enable);
    wish = enable;
    if (running) return running;
    running = (async () => {
      try {
        while (wish !== null) {
          const next = wish;
          wish = null;
          try {
            await deps.apply(next);
            applied = next;
            if (!next) await deps.afterOff().catch(() => undefined);
          } catch (e) {
            wish = null;
            deps.setOptimistic(applied ?? !next);
            throw e;
          }
        }
      } finally {
        running = null;
        await deps.refresh();
      }
    })();
    return running;
  };
}
