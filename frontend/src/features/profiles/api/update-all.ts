// Update All: the remote profiles not already updating, through at most eight concurrent workers that
// take the next uid from a shared index. A failed item is only logged. After each success the list
// refetch goes through a throttle (at once, then once more at the end of each 2000 ms window).
export const UPDATE_ALL_WORKERS = 8;
export const REFETCH_THROTTLE_MS = 2000;

/** Calls `fn` at once, then at most once more at the end of each window for the calls made inside it. */
export function throttle(fn: () => void, windowMs: number) {
  let last = -Infinity;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const fire = () => {
    last = Date.now();
    timer = undefined;
    fn();
  };
  const call = () => {
    const wait = last + windowMs - Date.now();
    if (wait <= 0 && !timer) fire();
    else if (!timer) timer = setTimeout(fire, Math.max(wait, 0));
  };
  call.cancel = () => clearTimeout(timer);
  return call;
}

export async function updateAll(uids: string[], update: (uid: string) => Promise<unknown>, onSuccess: () => void): Promise<void> {
  let next = 0;
  const worker = async () => {
    while (next < uids.length) {
      const uid = uids[next++];
      try {
        await update(uid);
        onSuccess();
      } catch (e) {
        console.warn(`[Profiles] update of ${uid} failed:`, e);
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(UPDATE_ALL_WORKERS, uids.length) }, worker));
}
