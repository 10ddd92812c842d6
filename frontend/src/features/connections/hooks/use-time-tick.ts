// One clock for every relative time on the connections page: it ticks every 5000 ms while at least
// one time cell is shown, and each cell reads the time of the last tick.
import { useEffect, useSyncExternalStore } from "react";

export const TICK_MS = 5000;

const listeners = new Set<() => void>();
let now = Date.now();
let timer: ReturnType<typeof setInterval> | null = null;
let users = 0;

function subscribe(l: () => void) {
  listeners.add(l);
  return () => void listeners.delete(l);
}

export function useTimeTick(): number {
  useEffect(() => {
    if (users++ === 0) {
      now = Date.now();
      timer = setInterval(() => {
        now = Date.now();
        listeners.forEach((l) => l());
      }, TICK_MS);
    }
    return () => {
      if (--users === 0 && timer) {
        clearInterval(timer);
        timer = null;
      }
    };
  }, []);
  return useSyncExternalStore(subscribe, () => now);
}
