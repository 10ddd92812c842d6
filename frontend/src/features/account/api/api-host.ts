// The API host the account section talks to, and the plain GET its checks make: below the client
// and the host probe, which both build on them. Credentials and tokens travel only over TLS: a host
// that is plain http (loopback excepted, where nothing leaves the machine) counts as no host at all.
import { accountStore } from "@/services/prefixed-store";

const LOOPBACK = /^(127(\.\d{1,3}){3}|localhost|\[::1\])$/i;

/** Whether an address may carry the account's credentials: https, or http on this machine only. */
export function isSecureAddress(address: string | null | undefined): boolean {
  if (!address) return false;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol === "https:") return true;
  return url.protocol === "http:" && LOOPBACK.test(url.hostname);
}

/** The stored API host when it is one the client may use, else null. */
export function storedApiHost(): string | null {
  const host = accountStore.get<string>("api_host");
  return typeof host === "string" && isSecureAddress(host) ? host : null;
}

export interface RawAnswer {
  ok: boolean;
  status: number;
  body: string;
}

/**
 * A plain GET the pages make themselves: caching off, no `Authorization`, aborted after
 * `timeoutMs` when given. Null on an abort or a network failure; the body comes back trimmed.
 */
export async function rawGet(url: string, timeoutMs?: number): Promise<RawAnswer | null> {
  const controller = new AbortController();
  const timer = timeoutMs === undefined ? undefined : setTimeout(() => controller.abort(), timeoutMs);
  try {
    const res = await fetch(url, { cache: "no-store", signal: controller.signal });
    const body = (await res.text()).trim();
    return { ok: res.status >= 200 && res.status < 300, status: res.status, body };
  } catch {
    return null;
  } finally {
    if (timer !== undefined) clearTimeout(timer);
  }
}
