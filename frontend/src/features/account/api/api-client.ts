// `apiClient`: the account section's calls to the service's web API, straight from the web view.
// Every call answers the parsed {status, message, data} or null (no host, a time-out, a network
// failure, a status outside 200-299, a body that is not JSON); none rejects. Requests go out with
// caching off and, for actions, the stored authorization value exactly as the service issued it.
// Credentials and tokens travel only over TLS: a host that is plain http (loopback excepted, where
// nothing leaves the machine) counts as no host at all.
import { accountStore } from "@/services/prefixed-store";

export interface ApiResponse<T = Record<string, unknown>> {
  status: number;
  message: string;
  data: T;
}

export type ApiParams = Record<string, unknown>;

export const ACTION_TIMEOUT_MS = 30_000;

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

/** The form encoding of the parameters: undefined values left out, every other value as its text. */
export function formEncode(params: ApiParams, into = new URLSearchParams()): URLSearchParams {
  for (const [name, value] of Object.entries(params)) {
    if (value === undefined) continue;
    into.append(name, String(value));
  }
  return into;
}

function authHeaders(): Record<string, string> {
  const auth = accountStore.get<string>("login_api_auth");
  return typeof auth === "string" && auth !== "" ? { Authorization: auth } : {};
}

async function send<T>(url: string, init: RequestInit, onFailure?: (e: unknown, aborted: boolean) => void): Promise<ApiResponse<T> | null> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ACTION_TIMEOUT_MS);
  try {
    const res = await fetch(url, { ...init, cache: "no-store", signal: controller.signal });
    if (res.status < 200 || res.status > 299) return null;
    const body = (await res.text()).trim();
    try {
      return JSON.parse(body) as ApiResponse<T>;
    } catch {
      return null;
    }
  } catch (e) {
    onFailure?.(e, controller.signal.aborted);
    return null;
  } finally {
    clearTimeout(timer);
  }
}

export const apiClient = {
  /** GET of an action on the given host, else the stored one. */
  get<T = Record<string, unknown>>(action: string, params: ApiParams = {}, host?: string): Promise<ApiResponse<T> | null> {
    const base = host !== undefined && host !== "" ? (isSecureAddress(host) ? host : null) : storedApiHost();
    if (!base) return Promise.resolve(null);
    const query = formEncode(params, new URLSearchParams({ _action: action }));
    return send<T>(`${base}/v2/api.php?${query}`, { method: "GET", headers: authHeaders() });
  },

  /** POST of an action on the stored host, its parameters as a form body. */
  post<T = Record<string, unknown>>(action: string, params: ApiParams = {}): Promise<ApiResponse<T> | null> {
    const base = storedApiHost();
    if (!base) return Promise.resolve(null);
    return send<T>(
      `${base}/v2/api.php?_action=${encodeURIComponent(action)}`,
      {
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded", ...authHeaders() },
        body: formEncode(params).toString(),
      },
      (e, aborted) => {
        const why = aborted ? "请求超时" : (e as Error)?.message || "网络错误";
        console.error("error: ", why);
      },
    );
  },
};
