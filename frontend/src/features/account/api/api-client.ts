// `apiClient`: the account section's calls to the service's web API, straight from the web view.
// Every call answers the parsed {status, message, data} or null (no host, a time-out, a network
// failure, a status outside 200-299, a body that is not JSON); none rejects. Requests go out with
// caching off and, for actions, the stored authorization value exactly as the service issued it.
// A call on the stored host that gets no answer at all (a network failure, a time-out) must not
// leave the user stuck on a host that went away: the host list is probed again, and a host that
// answers is stored and the call made once more on it.
import { accountStore } from "@/services/prefixed-store";
import { isSecureAddress, storedApiHost } from "@/features/account/api/api-host";
import { replaceUnansweringHost } from "@/features/account/api/host-probe";

export { isSecureAddress, rawGet, storedApiHost, type RawAnswer } from "@/features/account/api/api-host";

export interface ApiResponse<T = Record<string, unknown>> {
  status: number;
  message: string;
  data: T;
}

export type ApiParams = Record<string, unknown>;

export const ACTION_TIMEOUT_MS = 30_000;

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

// What one request came to: an answer (null when it was not a usable one), or no answer from the host.
type Sent<T> = { answered: true; value: ApiResponse<T> | null } | { answered: false };

async function send<T>(url: string, init: RequestInit, onFailure?: (e: unknown, aborted: boolean) => void): Promise<Sent<T>> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ACTION_TIMEOUT_MS);
  try {
    const res = await fetch(url, { ...init, cache: "no-store", signal: controller.signal });
    if (res.status < 200 || res.status > 299) return { answered: true, value: null };
    const body = (await res.text()).trim();
    try {
      return { answered: true, value: JSON.parse(body) as ApiResponse<T> };
    } catch {
      return { answered: true, value: null };
    }
  } catch (e) {
    onFailure?.(e, controller.signal.aborted);
    return { answered: false };
  } finally {
    clearTimeout(timer);
  }
}

/** A call on the stored host, made once more on the host the probe stores when that one gave no answer. */
async function onStoredHost<T>(request: (host: string) => Promise<Sent<T>>): Promise<ApiResponse<T> | null> {
  const host = storedApiHost();
  if (!host) return null;
  const first = await request(host);
  if (first.answered) return first.value;
  const replaced = await replaceUnansweringHost(host);
  if (!replaced) return null;
  const again = await request(replaced);
  return again.answered ? again.value : null;
}

export const apiClient = {
  /** GET of an action on the given host, else the stored one. */
  get<T = Record<string, unknown>>(action: string, params: ApiParams = {}, host?: string): Promise<ApiResponse<T> | null> {
    const query = formEncode(params, new URLSearchParams({ _action: action }));
    const request = (base: string) => send<T>(`${base}/v2/api.php?${query}`, { method: "GET", headers: authHeaders() });
    if (host === undefined || host === "") return onStoredHost(request);
    if (!isSecureAddress(host)) return Promise.resolve(null);
    return request(host).then((sent) => (sent.answered ? sent.value : null));
  },

  /** POST of an action on the stored host, its parameters as a form body. */
  post<T = Record<string, unknown>>(action: string, params: ApiParams = {}): Promise<ApiResponse<T> | null> {
    return onStoredHost((base) =>
      send<T>(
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
      ),
    );
  },
};
