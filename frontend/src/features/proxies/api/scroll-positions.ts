// Where the proxies list was scrolled to, by list key ("rule:normal"), in the local-storage record
// "proxy-scroll-positions"; saving is throttled to every 500 ms, first and last call of each burst.
const KEY = "proxy-scroll-positions";
export const SAVE_INTERVAL_MS = 500;

function read(): Record<string, number> {
  try {
    const parsed = JSON.parse(localStorage.getItem(KEY) ?? "{}");
    return parsed && typeof parsed === "object" ? parsed : {};
  } catch {
    return {};
  }
}

export const savedScroll = (listKey: string): number => {
  const v = read()[listKey];
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
};

export function saveScroll(listKey: string, offset: number) {
  try {
    localStorage.setItem(KEY, JSON.stringify({ ...read(), [listKey]: offset }));
  } catch {
    // Losing the position only costs the restore.
  }
}

// Calls `run` at once, then at most once per interval with the latest arguments.
export function throttle<A extends unknown[]>(run: (...args: A) => void, interval = SAVE_INTERVAL_MS) {
  let last = -Infinity;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let pending: A | null = null;
  const fire = () => {
    timer = undefined;
    last = Date.now();
    if (pending) {
      const args = pending;
      pending = null;
      run(...args);
    }
  };
  const call = (...args: A) => {
    pending = args;
    const wait = last + interval - Date.now();
    if (wait <= 0 && !timer) fire();
    else if (!timer) timer = setTimeout(fire, Math.max(0, wait));
  };
  call.cancel = () => {
    clearTimeout(timer);
    timer = undefined;
    pending = null;
  };
  return call;
}
