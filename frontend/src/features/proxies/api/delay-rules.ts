// How a delay value reads: its class, its text, its colour and its place in a sorted list.
export const DEFAULT_DELAY_TIMEOUT = 10000;
export const DELAY_TESTING = -2;
export const DELAY_ERROR = 1000000;
const ERROR_THRESHOLD = 100000;

export type DelayClass = "testing" | "untested" | "error" | "timeout" | "measured";

export function delayClass(delay: number, timeout = DEFAULT_DELAY_TIMEOUT): DelayClass {
  if (delay === DELAY_TESTING) return "testing";
  if (!Number.isFinite(delay) || delay < 0) return "untested";
  if (delay > ERROR_THRESHOLD) return "error";
  if (delay === 0 || delay >= timeout) return "timeout";
  return "measured";
}

export function formatDelay(delay: number, timeout = DEFAULT_DELAY_TIMEOUT): string {
  switch (delayClass(delay, timeout)) {
    case "testing": return "testing";
    case "untested": return "-";
    case "error": return "Error";
    case "timeout": return "Timeout";
    default: return `${delay}`;
  }
}

export function formatDelayColor(delay: number, timeout = DEFAULT_DELAY_TIMEOUT): string {
  switch (delayClass(delay, timeout)) {
    case "error":
    case "timeout": return "error.main";
    case "measured": return delay >= 400 ? "warning.main" : delay >= 250 ? "primary.main" : "success.main";
    default: return "";
  }
}

const CLASS_ORDER: Record<DelayClass, number> = { measured: 0, timeout: 1, error: 2, testing: 3, untested: 4 };

export function compareDelay(a: number, b: number, timeout = DEFAULT_DELAY_TIMEOUT): number {
  const ca = delayClass(a, timeout);
  const cb = delayClass(b, timeout);
  if (ca !== cb) return CLASS_ORDER[ca] - CLASS_ORDER[cb];
  return ca === "measured" ? a - b : 0;
}

// A test URL the core can use: http or https with a host name.
export function isValidTestUrl(url: string): boolean {
  if (!/^https?:\/\//i.test(url)) return false;
  try {
    const parsed = new URL(url);
    return (parsed.protocol === "http:" || parsed.protocol === "https:") && parsed.hostname !== "";
  } catch {
    return false;
  }
}
