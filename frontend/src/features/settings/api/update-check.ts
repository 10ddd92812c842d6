// The page side of the update check: asks the shell's updater for an offered release, reads the
// offered version out of whatever field carries it, and keeps it only when it is newer than the
// running version (semantic-versioning precedence). The running version is the application
// manifest's, as the shell answers it. A stale offer's resource is released; the time of every
// check is stored under "last_check_update".
import { setCacheData } from "@/services/cache";
import { invoke } from "@/services/ipc";

/** The running application version, from the manifest through the shell's application command. */
export const appVersion = (): Promise<string> => invoke<string>("plugin:app|version", {});

const PLAIN_VERSION = /^\d+(?:\.\d+){1,2}(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$/;
const VERSION_PART = /v?\d+(?:\.\d+){1,2}(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?/;

export function offeredVersion(update: Record<string, unknown>, raw?: Record<string, unknown>): string | null {
  const probe = (v: unknown): string | null => {
    if (typeof v !== "string") return null;
    const t = v.replace(/^v/, "");
    if (PLAIN_VERSION.test(t)) return t;
    const m = VERSION_PART.exec(v);
    return m ? m[0].replace(/^v/, "") : null;
  };
  for (const v of [update.version, raw?.version, raw?.tag_name, raw?.name]) {
    const found = probe(v);
    if (found) return found;
  }
  return null;
}

/** Semantic-versioning precedence; build parts are ignored. */
export function compareVersions(a: string, b: string): number {
  const split = (v: string) => {
    const [core, pre] = v.split("+")[0].split(/-(.*)/s);
    return { nums: core.split(".").map((n) => Number(n)), pre: pre ?? "" };
  };
  const x = split(a);
  const y = split(b);
  for (let i = 0; i < 3; i++) {
    const d = (x.nums[i] ?? 0) - (y.nums[i] ?? 0);
    if (d !== 0) return Math.sign(d);
  }
  if (!x.pre && !y.pre) return 0;
  if (!x.pre) return 1;
  if (!y.pre) return -1;
  const xp = x.pre.split(".");
  const yp = y.pre.split(".");
  for (let i = 0; i < Math.max(xp.length, yp.length); i++) {
    if (xp[i] === undefined) return -1;
    if (yp[i] === undefined) return 1;
    const xn = /^\d+$/.test(xp[i]);
    const yn = /^\d+$/.test(yp[i]);
    if (xn && yn) {
      const d = Number(xp[i]) - Number(yp[i]);
      if (d !== 0) return Math.sign(d);
    } else if (xn !== yn) return xn ? -1 : 1;
    else if (xp[i] !== yp[i]) return xp[i] < yp[i] ? -1 : 1;
  }
  return 0;
}

export interface UpdateInfo {
  version: string;
  rid?: number;
  rawJson?: Record<string, unknown>;
  [key: string]: unknown;
}

/** Whether an offered version counts as an update for the running application version. */
export function isOfferedUpdate(offered: string, current: string): boolean {
  if (compareVersions(offered, current) > 0) return true;
  const plus = current.indexOf("+");
  return plus > 0 && /^\d+\.\d+\.\d+\+/.test(current) && offered === current.slice(0, plus);
}

/** `current` defaults to the running version, asked for only when a release is offered. */
export async function runUpdateCheck(current?: string): Promise<UpdateInfo | null> {
  try {
    const update = await invoke<UpdateInfo | null>("plugin:updater|check", {});
    if (!update) return null;
    const offered = offeredVersion(update, update.rawJson);
    if (offered && isOfferedUpdate(offered, current ?? (await appVersion()))) return { ...update, version: offered };
    if (update.rid !== undefined)
      await invoke("plugin:resources|close", { rid: update.rid }).catch((e) =>
        console.warn("[updater] failed to close stale update resource", e),
      );
    return null;
  } finally {
    const now = Date.now();
    try {
      localStorage.setItem("last_check_update", String(now));
    } catch {
      /* storage blocked */
    }
    void setCacheData(["last_check_update"], now);
  }
}

/** The stored time of the last check in milliseconds, or null when none is stored (or storage is blocked). */
export function readLastCheck(): number | null {
  try {
    const v = localStorage.getItem("last_check_update");
    if (v === null) return null;
    const n = Number.parseInt(v, 10);
    return Number.isNaN(n) ? null : n;
  } catch {
    return null;
  }
}
